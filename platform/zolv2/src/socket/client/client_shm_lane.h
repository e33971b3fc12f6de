// The client's end of one lane's shared-memory segment (docs/wire.md, "A shared-memory lane"):
// the segment it made and handed to the server, mapped, and the channel over its rings.
//
// Owned by its lane of the SocketTransport (Lane::shm), made once the server took the offer.
// Only the caller that holds the lane touches it, one at a time; nothing of it is shared with
// the liveness thread (a caller that waits for a reply waits on the lane's socket after its
// spin, so the socket's shutdown reaches it).
#ifndef ZOLV2_SRC_SOCKET_CLIENT_CLIENT_SHM_LANE_H_
#define ZOLV2_SRC_SOCKET_CLIENT_CLIENT_SHM_LANE_H_

#include "os/shm_os.h"
#include "socket/shm/shm_channel.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ClientShmLane {
 public:
  // Over `segment`, which holds a place of the process's budget of segments (shm_budget.h),
  // given back as the lane goes.
  explicit ClientShmLane(SharedSegmentPtr segment);
  ~ClientShmLane();
  ClientShmLane(const ClientShmLane&) = delete;
  ClientShmLane& operator=(const ClientShmLane&) = delete;

  ShmChannel& channel() { return channel_; }
  const SharedSegment& segment() const { return *segment_; }
  // The segment's memory, for tests that play a hostile server.
  unsigned char* BaseForTesting() { return SegmentBase(*segment_); }

 private:
  const SharedSegmentPtr segment_;
  ShmChannel channel_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_CLIENT_CLIENT_SHM_LANE_H_
