#include "zolv2/version.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

// ZOLV2_VERSION comes from the build: the project's version, the one the SONAME follows.
const char* Version() { return ZOLV2_VERSION; }

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
