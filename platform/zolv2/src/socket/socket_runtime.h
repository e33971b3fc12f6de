// The local socket road of the default runtime: reaching a server in another process, and
// making this process's registered servers reachable by others.
//
// Thread-safe. Called by the default runtime only.
#ifndef ZOLV2_SRC_SOCKET_RUNTIME_H_
#define ZOLV2_SRC_SOCKET_RUNTIME_H_

#include <memory>
#include <string>
#include <vector>

#include "zolv2/connection_handler.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// A connection to the server of `logTag` listening at `address` (empty: the tag's default
// endpoint). Never empty: throws ConnectError naming the address when none is reached.
std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& logTag,
                                                     const std::string& address,
                                                     const std::vector<std::string>& modules);

// Starts (or keeps) listening at the default endpoint of `logTag`; connections made there
// are served by ServerConnection objects for that tag. Throws ConnectError when the endpoint
// cannot be taken (a live server holds it).
void StartListening(const std::string& logTag);

// Stops listening for `logTag` and closes its open connections (their stubs go).
void StopListening(const std::string& logTag);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_RUNTIME_H_
