/*
 * Logs a text as a fatal report under the given source position, and turns a caught exception into
 * text.
 */
#include "socket_report.h"

#include <exception>

#include "wib/wib.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void ReportSocketProblem(const char* file, int line, const char* function,
                         const std::string& text) {
  wib_sds_log(file, line, function, "ZOLV2", wib_sds_fatal(1, kSocketProblem, text.c_str()));
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception the caller is handling to recover its type; with none in hand, this
    // calls std::terminate.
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
