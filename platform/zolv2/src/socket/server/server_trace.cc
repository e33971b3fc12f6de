#include "socket/server/server_trace.h"

#include "core/report.h"
#include "wib/wib.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

bool ServerTraceOn() { return trace_enabled(kServerTraceLevel) != 0; }

void ServerTrace(const char* file, int line, const char* pretty_function,
                 const std::string& text) noexcept {
  try {
    wib_trc_log(file, line, FunctionName(pretty_function).c_str(), "ZOLV2",
                wib_trc_msg(text.c_str()));
  } catch (...) {
    // No memory for the function's name: the line is dropped.
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
