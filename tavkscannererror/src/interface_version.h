// The two copies of the interface version that the library holds from load to unload: the
// client's, compared in Connect, and the server's, sent in the root reply.
//
// Owned by the library (made at load, destroyed at unload); thread-safe: both are constant
// strings, only read after load.
#ifndef TAVKSCANNERERROR_SRC_INTERFACE_VERSION_H_
#define TAVKSCANNERERROR_SRC_INTERFACE_VERSION_H_

#include <string>

namespace qel {
namespace iface {
namespace tavkscannererror {

const std::string& ClientInterfaceVersion();
const std::string& ServerInterfaceVersion();

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_SRC_INTERFACE_VERSION_H_
