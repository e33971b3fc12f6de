/// \file
/// Thrown by the runtime when a connection cannot be opened: no server registered or listening,
/// refused, or failed on the way. The text names the log tag and address.
#ifndef ZOLV2_CONNECT_ERROR_H_
#define ZOLV2_CONNECT_ERROR_H_

#include <stdexcept>
#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {

/// No connection could be opened, or a server's endpoint could not be had; what() says why,
/// with the log tag and address.
class ConnectError : public std::runtime_error {
 public:
  /// An error whose what() is `what`.
  explicit ConnectError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_CONNECT_ERROR_H_
