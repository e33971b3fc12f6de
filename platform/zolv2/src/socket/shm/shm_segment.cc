#include "socket/shm/shm_segment.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

static_assert((kShmRingBytes & (kShmRingBytes - 1)) == 0, "a ring's size is a power of two");
static_assert(kShmRingBytes <= (std::size_t{1} << 31), "positions wrap at 2^32");

ShmRingView RingOfSegment(unsigned char* base, ShmDirection direction) {
  const auto index = static_cast<std::size_t>(direction);
  ShmRingView view;
  // The segment's bytes are shared words the other process also writes; they are lock-free
  // atomics of a layout both ends build from the same constants.
  view.control = reinterpret_cast<ShmRingControl*>(base + index * sizeof(ShmRingControl));
  view.data = base + kShmControlBytes + index * kShmRingBytes;
  view.capacity = kShmRingBytes;
  return view;
}

std::atomic<std::uint32_t>* WakeWordOfSegment(unsigned char* base, int index) {
  ShmRingControl& ring =
      *RingOfSegment(base, index < 2 ? ShmDirection::kToServer : ShmDirection::kToClient).control;
  return index % 2 == 0 ? &ring.readerSleeping : &ring.writerSleeping;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
