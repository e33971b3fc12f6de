// The module's two kinds of diagnostics: an entry-point trace and a fatal report, both under
// the module's log tag. Report lines are the module's fixed report numbers, not source lines.
#ifndef TAVKSCANNERERROR_SRC_REPORT_H_
#define TAVKSCANNERERROR_SRC_REPORT_H_

#include <string>

namespace qel {
namespace iface {
namespace tavkscannererror {
namespace detail {

// Traces at level 2; the message is made only when tracing at that level is on.
void Trace(const char* file, int line, const char* function);

// A fatal report with the module's error code; control comes back to the caller.
void ReportFatal(const char* file, int line, const char* function, const std::string& text);

}  // namespace detail
}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_SRC_REPORT_H_
