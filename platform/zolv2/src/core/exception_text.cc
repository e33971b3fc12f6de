#include "core/exception_text.h"

#include <exception>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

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
