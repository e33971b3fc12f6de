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

// Reports the exception being handled as "<context>: <its text>"; called from a catch block
// only. Never throws: with no memory for the text, the report is dropped.
void ReportCurrentException(const char* file, int line, const char* function,
                            const std::string& context) noexcept;

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_REPORT_H_
