// An offer's segment on Linux: the memfd that came with the offer's frame.
#include "socket/server/offered_segment.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

OfferedSegment::OfferedSegment(FrameReader& reader, const Socket&)
    : descriptor_(reader.TakeDescriptor()) {}

OfferedSegment::~OfferedSegment() { CloseReceivedDescriptor(descriptor_); }

std::string OfferedSegment::Missing() const {
  return descriptor_ == kNoDescriptor ? "no segment came with the offer" : std::string();
}

SharedSegmentPtr OfferedSegment::Map(const SegmentOffer&, std::size_t size, std::string* error) {
  const std::intptr_t descriptor = descriptor_;
  descriptor_ = kNoDescriptor;
  // Closes the descriptor, mapped or not.
  return MapReceivedSegment(descriptor, size, error);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
