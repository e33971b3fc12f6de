// The runtime's side of the call settings in zolv2/call_error.h and zolv2/endpoint.h: what
// the connections write back after each call.
//
// Owns nothing; any thread may call. The flag is the calling thread's own.
#ifndef ZOLV2_SRC_CORE_CALL_SETTINGS_H_
#define ZOLV2_SRC_CORE_CALL_SETTINGS_H_

#include <cstddef>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Most bytes of the text a RemoteCallError carries from a server: enough for a message, far
// less than a reply may hold, so that a failing server cannot fill its client's reports.
constexpr unsigned kMaxCallErrorText = 1024;

// Records how the calling thread's last waiting call ended (LastCallLostConnection).
void NoteCallLostConnection(bool lost);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_CALL_SETTINGS_H_
