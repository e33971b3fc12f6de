// Reports of the local socket transport: a peer's malformed frame, a refused peer, a lost
// connection that should not have been lost. Each goes through the diagnostics library as a
// fatal report of the runtime (which does not end the process); the transport then goes on.
//
// Thread-safe.
#ifndef ZOLV2_SRC_SOCKET_REPORT_H_
#define ZOLV2_SRC_SOCKET_REPORT_H_

#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Error code of the runtime's reports about the socket wire.
constexpr int kSocketProblem = 11102;

void ReportSocketProblem(const char* file, int line, const char* function, const std::string& text);

// The text of the exception being handled (what() when it is a std::exception); called from a
// catch block only. May throw std::bad_alloc itself: its callers have a fallback without text.
std::string CurrentExceptionText();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_REPORT_H_
