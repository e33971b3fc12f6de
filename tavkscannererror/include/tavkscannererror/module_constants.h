// The module's identity and wire constants, identical in the client and the server build.
#ifndef TAVKSCANNERERROR_MODULE_CONSTANTS_H_
#define TAVKSCANNERERROR_MODULE_CONSTANTS_H_

#include "tavkscannererror/version.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

// Name of the module on a connection; first entry of the module list.
inline constexpr char ModuleName[] = "tavkscannererror";
// Module argument of every trace and fatal report, and the runtime's registration key.
inline constexpr char LogTag[] = "TAVKSCANNERERROR";
// The modules a connection of this module speaks: this one, then its dependencies in order.
inline constexpr const char* ModuleList[] = {"tavkscannererror", "tavk", "quenvalistrom"};
// Object name of the root object and of every Server stub.
inline constexpr char RootObjectName[] = "Server";
// The interface version; the client compares the server's copy with its own.
inline constexpr char InterfaceVersionText[] = TAVKSCANNERERROR_INTERFACE_VERSION;
// Fingerprint of this interface definition, handed to the runtime at registration.
inline constexpr char ProtocolChecksum[] = "5A3C9E17B2D04F6889A1C3E5F7092B4D";
// Error code of every fatal report of the module.
inline constexpr int ModuleError = 11504;

// Method numbers.
inline constexpr int MethodConnect = 0;
inline constexpr int MethodRelease = 1;
inline constexpr int MethodGet = 2;

// Request sizes: object id (4), module id (1), method number (4), arguments.
inline constexpr int RequestHeaderSize = 9;
inline constexpr int ReleaseRequestSize = RequestHeaderSize + 4;

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_MODULE_CONSTANTS_H_
