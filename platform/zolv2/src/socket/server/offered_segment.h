// What an offer of a shared-memory segment brings beside its payload, held from the offer's
// frame until the segment is mapped or the offer refused. On Linux it is the descriptor that
// came with the frame's first byte, closed unless it is mapped. On Windows nothing is held: the
// offer names the section and the events by their values in the client's process, and they are
// duplicated out of it only as the segment is mapped, after the user check.
//
// Made, used and dropped by the session's loop thread, for one offer.
#ifndef ZOLV2_SRC_SOCKET_SERVER_OFFERED_SEGMENT_H_
#define ZOLV2_SRC_SOCKET_SERVER_OFFERED_SEGMENT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/shm_os.h"
#include "socket/frame/frame_codec.h"
#include "socket/server/frame_reader.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class OfferedSegment {
 public:
  // Takes what came with the offer just read from `reader`, on `socket`.
  OfferedSegment(FrameReader& reader, const Socket& socket);
  ~OfferedSegment();
  OfferedSegment(const OfferedSegment&) = delete;
  OfferedSegment& operator=(const OfferedSegment&) = delete;

  // Why no segment came with the offer; empty when one did.
  std::string Missing() const;
  // The segment `offer` describes, checked and mapped (`size` bytes), or null with `error`
  // set; what came is given up either way.
  SharedSegmentPtr Map(const SegmentOffer& offer, std::size_t size, std::string* error);

 private:
#ifdef _WIN32
  const Socket& socket_;
#else
  std::intptr_t descriptor_;
#endif
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SERVER_OFFERED_SEGMENT_H_
