// Whether this process offers shared-memory lanes (zolv2/shared_memory.h): what the client's
// hello and the server's welcome say, read as each connection is made.
//
// Process-wide; any thread may call.
#ifndef ZOLV2_SRC_SOCKET_SHM_SHM_SWITCH_H_
#define ZOLV2_SRC_SOCKET_SHM_SHM_SWITCH_H_

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Whether lanes are on now: the switch.
bool SharedMemoryLanesOn();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SHM_SHM_SWITCH_H_
