#include "socket_report.h"

#include "wib/wib.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void ReportSocketProblem(const char* file, int line, const char* function,
                         const std::string& text) {
  wib_sds_log(file, line, function, "ZOLV2", wib_sds_fatal(1, kSocketProblem, text.c_str()));
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
