// An offer's segment on Windows: a section and events named in the offer by their values in
// the client's process, duplicated out of it. Which process that is the kernel tells where it
// can (the owner of the far end of this very connection); the pid the offer claims is used
// only where it cannot, and it can name only this user's processes, which the user check
// admits anyway.
#include <string>

#include "socket/server/offered_segment.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

OfferedSegment::OfferedSegment(FrameReader&, const Socket& socket) : socket_(socket) {}

OfferedSegment::~OfferedSegment() = default;

std::string OfferedSegment::Missing() const { return std::string(); }

SharedSegmentPtr OfferedSegment::Map(const SegmentOffer& offer, std::size_t size,
                                     std::string* error) {
  std::uint32_t pid = PeerProcessOf(socket_);
  if (pid == 0) {
    pid = offer.handles.pid;
  } else if (pid != offer.handles.pid) {
    *error = "segment refused: the offer names process " + std::to_string(offer.handles.pid) +
             ", the connection is process " + std::to_string(pid) + "'s";
    return nullptr;
  }
  return TakeSegmentFrom(pid, offer.handles, size, error);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
