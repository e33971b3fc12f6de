/// \file
/// IErrorServer: the base module's error server. Clients report errors to it; it answers how
/// many reports it has taken so far.
///
/// Implementations are owned by std::shared_ptr; a remote one is reached through a proxy.
/// Implementations must be thread-safe: the runtime may call Report from several threads.
#ifndef TAVK_IERROR_SERVER_H_
#define TAVK_IERROR_SERVER_H_

#include <string>

namespace qel {
namespace iface {
namespace tavk {

/// The error server that IServer::get() hands out: a local implementation, or a proxy of a
/// remote one. Owned by std::shared_ptr; a proxy may be shared by threads.
struct IErrorServer {
  /// Takes one report and returns the number of reports taken so far, this one included.
  virtual int Report(int code, std::string text) = 0;
  virtual ~IErrorServer() = default;
};

}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_IERROR_SERVER_H_
