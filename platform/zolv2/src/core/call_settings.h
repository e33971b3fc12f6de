// The runtime's side of the call settings in zolv2/call_error.h and zolv2/endpoint.h: what
// the connections write back after each call.
//
// Owns nothing; any thread may call. The flag is the calling thread's own.
#ifndef ZOLV2_SRC_CORE_CALL_SETTINGS_H_
#define ZOLV2_SRC_CORE_CALL_SETTINGS_H_

#include <chrono>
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

// When a call the calling thread begins now must end: now plus its deadline in force
// (GetCallDeadline), or time_point::max() for none.
std::chrono::steady_clock::time_point CallDeadlineFromNow();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_CALL_SETTINGS_H_
