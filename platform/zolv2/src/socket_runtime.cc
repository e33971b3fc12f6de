// Placeholder until the local socket transport is built in: no other process is reachable
// and nothing listens.
#include "socket_runtime.h"

#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& logTag,
                                                     const std::string& address,
                                                     const std::vector<std::string>& /*modules*/) {
  throw ConnectError("zolv2: no server of " + logTag + " reachable at " +
                     (address.empty() ? std::string("the default endpoint") : address));
}

void StartListening(const std::string& /*logTag*/) {}

void StopListening(const std::string& /*logTag*/) {}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
