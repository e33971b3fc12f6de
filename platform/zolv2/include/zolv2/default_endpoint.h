// Where the local socket runtime listens for a log tag when no address is given: for servers
// that tell their users where they are, and for clients that name the endpoint explicitly.
#ifndef ZOLV2_DEFAULT_ENDPOINT_H_
#define ZOLV2_DEFAULT_ENDPOINT_H_

#include <string>

#include "zolv2/export.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

// The default endpoint of `logTag`: on Linux the socket path in the user's private runtime
// directory, on Windows the endpoint file in the user's profile. Makes nothing; throws
// ConnectError when the directory is unsafe or the tag cannot name a file.
ZOLV2_EXPORT std::string DefaultEndpoint(const std::string& logTag);

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_DEFAULT_ENDPOINT_H_
