/// \file
/// Where this process's servers listen and its clients connect, when a program chooses.
///
/// Process-wide; any thread may set and read it. A server takes it when it starts listening,
/// a client when it connects, so a change reaches the next of each.
#ifndef ZOLV2_ENDPOINT_H_
#define ZOLV2_ENDPOINT_H_

#include <string>

#include "zolv2/export.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

/// Sets the endpoint of every log tag: on Linux the path of a Unix socket (its directory must
/// be owner-only, as the default's), on Windows the path of an endpoint file (it holds the port
/// and the token a client shows), absolute: a relative one is refused where it is taken (a
/// server's RegisterServer and a client's Connect throw ConnectError), since it would follow
/// each process's working directory. Empty means each tag's default endpoint (DefaultEndpoint).
/// The environment variable ZOLV2_ENDPOINT gives the initial value. An address given to
/// Connect itself still wins over this.
ZOLV2_EXPORT void SetEndpoint(const std::string& address);
/// The endpoint set by SetEndpoint (or ZOLV2_ENDPOINT); empty when each tag uses its default.
ZOLV2_EXPORT std::string GetEndpoint();

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_ENDPOINT_H_
