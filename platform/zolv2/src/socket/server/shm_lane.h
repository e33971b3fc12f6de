// The server's end of one socket's shared-memory lane (docs/wire.md, "A shared-memory lane"):
// the segment the client handed over, mapped, and the channel over its rings, with who serves
// it now. No thread sits on an idle lane: while nobody serves it, the request ring's flag says
// "asleep on the socket", the client's next request comes with a `ring` frame on the socket,
// and the readiness loop, which reads the socket, hands the lane to a pool thread. That thread
// takes requests from the ring while they come within ThreadPool::kLaneWaitMs of each other,
// then parks the lane again and lets it go.
//
// Made by the session's loop thread when it takes an offer; owned by the session (until the
// segment is given back or the session ends) and by the pool task that serves it. Ringed is the
// loop's; the channel's receiving and sending, and GiveBack, are the serving thread's (one at a
// time: Ringed hands it over); Close (through the channel) any thread's.
#ifndef ZOLV2_SRC_SOCKET_SERVER_SHM_LANE_H_
#define ZOLV2_SRC_SOCKET_SERVER_SHM_LANE_H_

#include <atomic>

#include "os/shm_os.h"
#include "socket/shm/shm_channel.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ServerShmLane {
 public:
  // Requests a thread serves from one lane before the lane takes its turn in the pool's queue
  // with the other connections' tasks (a fresh task). Many, since the turn costs a thread's
  // wake-up: at 2 µs a call, 256 hold a thread for about half a millisecond.
  static constexpr int kRequestsPerTurn = 256;

  // Over `segment` (kShmSegmentBytes, mapped), which holds a place of the process's budget of
  // segments, given back as the lane goes. The request ring's flag is set to "asleep on the
  // socket": the loop holds the lane.
  explicit ServerShmLane(SharedSegmentPtr segment);
  ~ServerShmLane();
  ServerShmLane(const ServerShmLane&) = delete;
  ServerShmLane& operator=(const ServerShmLane&) = delete;

  ShmChannel& channel() { return channel_; }

  // The loop read a `ring` frame: true when nobody serves the lane now, and the caller hands
  // it to a pool thread; false when a thread serves it (it looks once more before it goes).
  bool Ringed();
  // The serving thread parked the lane and found the ring empty: true when it may go; false
  // when a `ring` came meanwhile, and it serves on.
  bool GiveBack();

 private:
  enum State : int { kIdle, kServing, kServingRinged };

  const SharedSegmentPtr segment_;
  ShmChannel channel_;
  std::atomic<int> state_{kIdle};
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SERVER_SHM_LANE_H_
