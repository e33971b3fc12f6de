#include "core/report.h"

#include <cstring>
#include <exception>

#include "wib/wib.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

std::string FunctionName(const char* pretty) {
  // "R ns::Class::Function(args)", with templates and lambdas ("...::Function()::<lambda()>"):
  // the name ends at the first parenthesis outside angle brackets and starts after the last
  // space before it that is outside angle brackets too.
  const std::size_t size = std::strlen(pretty);
  std::size_t start = 0;
  std::size_t end = size;
  int depth = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = pretty[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      end = i;
      break;
    }
  }
  if (start >= end) start = 0;
  return std::string(pretty + start, end - start);
}

void Report(int code, const char* file, int line, const char* pretty_function,
            const std::string& text) noexcept {
  try {
    wib_sds_log(file, line, FunctionName(pretty_function).c_str(), "ZOLV2",
                wib_sds_fatal(1, code, text.c_str()));
  } catch (...) {
    // No memory for the function name: the caller goes on without the report.
  }
}

bool TraceOn() noexcept { return trace_enabled(kRuntimeTraceLevel) != 0; }

void Trace(const char* file, int line, const char* pretty_function,
           const std::string& text) noexcept {
  try {
    wib_trc_log(file, line, FunctionName(pretty_function).c_str(), "ZOLV2",
                wib_trc_msg(text.c_str()));
  } catch (...) {
    // No memory for the function name: the trace is dropped.
  }
}

void ReportCurrentException(int code, const char* file, int line, const char* pretty_function,
                            const std::string& context) noexcept {
  try {
    Report(code, file, line, pretty_function, context + ": " + CurrentExceptionText());
  } catch (...) {
    // No memory for the text: the caller goes on without the report.
  }
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
