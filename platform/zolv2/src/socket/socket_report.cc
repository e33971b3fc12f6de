#include "socket/socket_report.h"

#include "core/exception_text.h"
#include "wib/wib.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void ReportSocketProblem(const char* file, int line, const char* function,
                         const std::string& text) {
  wib_sds_log(file, line, function, "ZOLV2", wib_sds_fatal(1, kSocketProblem, text.c_str()));
}

void ReportCurrentException(const char* file, int line, const char* function,
                            const std::string& context) noexcept {
  try {
    ReportSocketProblem(file, line, function, context + ": " + CurrentExceptionText());
  } catch (...) {
    // No memory for the text: the caller goes on without the report.
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
