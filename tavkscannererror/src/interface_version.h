// The two copies of the interface version that the library holds from load to unload: the
// client's, compared in Connect, and the server's, sent in the root reply.
//
// Made at load and never destroyed, so that a root request served while the library unloads
// (the connector withdraws its registration late in unload) still reads a live string.
// Thread-safe: both are constant strings, only read after load.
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
