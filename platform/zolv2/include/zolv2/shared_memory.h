/// \file
/// Whether this process's connections offer shared-memory lanes.
///
/// Process-wide; any thread may set it. A client reads it when it connects, a server when it
/// welcomes a client.
#ifndef ZOLV2_SHARED_MEMORY_H_
#define ZOLV2_SHARED_MEMORY_H_

#include "zolv2/export.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

/// Whether connections made or accepted from now on offer shared-memory lanes: a lane whose
/// calls go through memory both processes map, beside its socket, when both ends offer it
/// (docs/wire.md). A connection keeps what it agreed on. The environment variable
/// ZOLV2_SHM_LANES (`0` off, `1` on) gives the initial value; the default is off.
ZOLV2_EXPORT void SetSharedMemoryLanes(bool on);

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SHARED_MEMORY_H_
