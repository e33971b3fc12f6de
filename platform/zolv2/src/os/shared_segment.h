// The opaque SharedSegment of os/shm_os.h: one mapping of a segment and, in the process that
// made it, the OS object it is handed over as (Linux: the memfd's descriptor; Windows: the
// section's handle), and on Windows the events its waiters sleep on (in both processes). Each
// OS defines the destructor, which unmaps the view and closes those objects; the rest is
// shared (shared_segment.cc).
//
// Owned by a SharedSegmentPtr. Nothing of it changes after it is made, so any thread may read
// it; its memory is the rings' to touch (socket/shm/).
#ifndef ZOLV2_SRC_OS_SHARED_SEGMENT_H_
#define ZOLV2_SRC_OS_SHARED_SEGMENT_H_

#include <cstddef>
#include <cstdint>

#include "os/shm_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SharedSegment {
 public:
  // A descriptor or a handle, as an integer; kNone in the process that took the segment (the
  // mapping alone keeps the memory there).
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  SharedSegment(Native native, unsigned char* base, std::size_t size)
      : native_(native), base_(base), size_(size) {}
#ifdef _WIN32
  // With the events of its wake words, owned from now on (the words are bound to them).
  SharedSegment(Native native, unsigned char* base, std::size_t size,
                const Native (&events)[kSegmentEvents]);
  Native event(int index) const { return events_[index]; }
#endif
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  Native native() const { return native_; }
  unsigned char* base() const { return base_; }
  std::size_t size() const { return size_; }

 private:
  const Native native_;
  unsigned char* const base_;
  const std::size_t size_;
#ifdef _WIN32
  Native events_[kSegmentEvents] = {};
#endif
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_SHARED_SEGMENT_H_
