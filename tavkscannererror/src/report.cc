/*
 * Forwards the caller's file, report number and function to the wib logging calls, so call sites
 * supply only what differs.
 */
#include "report.h"

#include "tavkscannererror/module_constants.h"
#include "wib/wib.h"

namespace qel {
namespace iface {
namespace tavkscannererror {
namespace detail {

void Trace(const char* file, int line, const char* function) {
  if (trace_enabled(2) != 0) {
    wib_trc_log(file, line, function, LogTag, wib_trc_msg(""));
  }
}

void ReportFatal(const char* file, int line, const char* function, const std::string& text) {
  // The pointer from c_str() stays valid here, as text outlives both nested calls.
  wib_sds_log(file, line, function, LogTag, wib_sds_fatal(1, ModuleError, text.c_str()));
}

}  // namespace detail
}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel
