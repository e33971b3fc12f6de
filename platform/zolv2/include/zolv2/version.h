/// \file
/// The runtime's version, as the library loaded says it.
///
/// A plain function; any thread may call it at any time.
#ifndef ZOLV2_VERSION_H_
#define ZOLV2_VERSION_H_

#include "zolv2/export.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

/// The version of the runtime library loaded, "MAJOR.MINOR.PATCH" (e.g. "18.0.0"): it may be
/// newer than the headers a program was built with, never of another major version. The text
/// lives as long as the library.
ZOLV2_EXPORT const char* Version();

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_VERSION_H_
