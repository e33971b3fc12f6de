// The text of the exception being handled, for the runtime's reports: what() of a
// std::exception, a fixed text for anything else. Called from a catch block only.
//
// A plain function; thread-safe. May throw std::bad_alloc itself.
#ifndef ZOLV2_SRC_EXCEPTION_TEXT_H_
#define ZOLV2_SRC_EXCEPTION_TEXT_H_

#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

std::string CurrentExceptionText();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_EXCEPTION_TEXT_H_
