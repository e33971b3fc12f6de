#include "socket/shm/shm_switch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "zolv2/shared_memory.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace {

// Off until the figures of the lanes hold on this platform (docs/performance.md).
constexpr bool kLanesByDefault = false;

bool FromEnvironment() {
  const char* value = std::getenv("ZOLV2_SHM_LANES");
  if (value == nullptr) return kLanesByDefault;
  if (std::strcmp(value, "0") == 0) return false;
  if (std::strcmp(value, "1") == 0) return true;
  return kLanesByDefault;
}

std::atomic<bool>& Switch() {
  static std::atomic<bool> on{FromEnvironment()};
  return on;
}

}  // namespace

void SetSharedMemoryLanes(bool on) { Switch().store(on); }

namespace detail {

bool SharedMemoryLanesOn() { return Switch().load(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
