// The client end of a local socket connection: a Transport whose calls travel as frames.
//
// Owned by std::unique_ptr by its ClientConnection. Thread-safe: any number of threads call
// at once. A connection is one or more sockets to the same server connection, its lanes
// (docs/wire.md): a calling thread takes a free lane, writes its request on it and reads its
// own reply from it, so callers share no reader, no list of waiting calls and, while each
// finds a free lane, no lock. Connect makes the first lane; a caller that finds every lane
// busy joins another with the ticket of the server's welcome, up to kMaxLanesPerConnection,
// and at the most lanes (or when the server offers none) waits for one to come free.
//
// Every wait of a call ends by the calling thread's call deadline (zolv2/call_error.h): the
// wait for a lane, a join, the reply, each byte of it. What no caller can do, the process's
// one liveness thread (liveness.h) does for every connection: it pings a server while a call
// has waited a whole ping interval, loses the connection when no answer comes within the
// liveness bound, and reads the late replies of calls whose deadline passed before it gives
// their lanes back.
//
// The code is cut by job: this file's .cc makes and ends a connection; lane_pool.cc takes,
// joins and gives back lanes; transport_call.cc makes one call within its deadline;
// liveness.cc is the liveness thread.
#ifndef ZOLV2_SRC_SOCKET_TRANSPORT_H_
#define ZOLV2_SRC_SOCKET_TRANSPORT_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/transport.h"
#include "core/mutex.h"
#include "socket/client/socket_channel.h"
#include "socket/frame/frame_codec.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ClientShmLane;
class Liveness;

class SocketTransport : public Transport {
 public:
  using Clock = SocketChannel::Clock;

  // A call that has waited this long has its server pinged: short enough that a stopped
  // server is found soon, long enough that calls of a few milliseconds are never pinged.
  static constexpr int kPingIntervalMs = 1000;
  // A server that answers no ping within this is lost. Its I/O side answers at once, whatever
  // its implementation does, so only a stopped or broken process misses it; with the interval
  // before the ping this makes the liveness bound of about 10 s. Also the most a frame that has
  // begun may take to come whole, and the most the join of the socket for pings may take.
  static constexpr int kPongDeadlineMs = 8000;
  // A lane join that failed is tried again after this, not at once by every caller.
  static constexpr int kJoinBackOffMs = 1000;

  // Connects to the endpoint at `path` and makes the handshake for `logTag` with `modules`,
  // both within the calling thread's call deadline. Throws ConnectError naming `address` (what
  // the caller asked for) and the path when no server answers in time or the server refuses.
  static std::unique_ptr<SocketTransport> Connect(const std::string& logTag,
                                                  const std::string& address,
                                                  const std::string& path,
                                                  const std::vector<std::string>& modules);

  struct Welcomed {
    bool offered = false;  // the server offers lanes, with `ticket`
    LaneTicket ticket;
    bool runtimeFrames = false;  // the server knows pings and error replies
    bool sharedMemory = false;   // and shared-memory lanes (docs/wire.md)
  };
  // Over a channel whose handshake is done; further lanes join at `path`; `where` names the
  // server in messages.
  SocketTransport(std::unique_ptr<SocketChannel> channel, std::string path, std::string where,
                  const Welcomed& welcomed);
  // Closes; no call may be running.
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  // Throws DeadlineError when the call deadline passes first (or passed on an earlier call
  // and the server has not been heard from since), RemoteCallError when the server's
  // implementation failed on the request.
  std::shared_ptr<ByteStream> Call(const ByteStream& request, bool wait) override;
  void Close() override;

  // Sockets of this connection so far that carry calls.
  int LaneCountForTesting() const;
  // Lanes of this connection whose calls go through a shared-memory segment.
  int SharedMemoryLaneCountForTesting() const;
  // The segment of the first lane that has one (null for none), for tests that look into it;
  // no call may be running.
  unsigned char* SegmentOfALaneForTesting();
  // Pings sent so far.
  int PingCountForTesting() const { return pings_sent_.load(); }
  // Shortens the ping interval and the pong deadline of transports made from now on (zero:
  // back to the constants), so that tests of a dead server are fast.
  static void SetLivenessForTesting(std::chrono::milliseconds pingInterval,
                                    std::chrono::milliseconds pongDeadline);

 private:
  friend class Liveness;

  enum class LaneState { kEmpty, kJoining, kReady };
  // One socket of the connection. On a cache line of its own: the callers of different lanes
  // write nothing in common.
  struct alignas(64) Lane {
    std::atomic<bool> busy{false};
    // kReady once `channel` is set, before any caller takes the lane.
    std::atomic<LaneState> state{LaneState::kEmpty};
    std::unique_ptr<SocketChannel> channel;
    // Written by the caller that holds the lane; read by the liveness thread, which sees from
    // it whether the same call is still waiting.
    std::atomic<std::uint32_t> next_tag{1};
    // The tag of a call whose deadline passed: its reply is still to come, and the lane stays
    // busy until the liveness thread has read it. Zero for none.
    std::atomic<std::uint32_t> late_tag{0};
    // The lane's shared-memory segment, once the server took it (transport_shm.cc); the
    // holder's alone, as are the two below.
    std::unique_ptr<ClientShmLane> shm;
    // No segment is offered on this lane before this (an offer was refused or failed).
    Clock::time_point next_offer{};
    // The tag of a call through the segment whose deadline passed: the next holder takes its
    // answer before it sends anything. Zero for none.
    std::uint32_t ring_late_tag = 0;
    // For the liveness thread, which gives an idle lane's segment back: whether the lane has
    // one, and when its last call through it ended (steady clock, in its ticks).
    std::atomic<bool> has_shm{false};
    std::atomic<Clock::rep> last_ring_call{0};
  };

  // The hand-off between callers and the liveness thread, one protocol: a caller makes its
  // call visible with a sequentially consistent write (the exchange that takes a lane's busy
  // flag, or the store of kReady on a lane it joined) and then reads `watched_`; the liveness
  // thread, before it stops looking at the connection, clears `watched_` and then reads every
  // lane's state and busy flag, all sequentially consistent. In the one order of those
  // operations one of the two comes second and sees the other's write: either the liveness
  // thread sees the call, or the caller sees that nobody looks and asks (Liveness::Watch).
  void EnsureWatched();

  // kLateInRing: the deadline passed on a lane's segment; the lane is given back, and its
  // next holder takes the late answer first.
  enum class Outcome { kReply, kNothing, kFailed, kLate, kLateInRing };

  // lane_pool.cc. A free lane, taken; null once the connection is lost, or with `*late` set
  // when `deadline` passed first.
  Lane* TakeLane(Clock::time_point deadline, bool* late);
  // With `ordered`, busy flags are read only by the exchange that takes them, which is what
  // orders a waiting caller's look against the give-back (a relaxed look is not).
  Lane* TryTakeFreeLane(bool ordered);
  // Joins a further lane, taken, when there may be one; null otherwise (`*late` when the
  // deadline passed in the join). The slot is given back on every path, a throw included.
  Lane* OpenLane(Clock::time_point deadline, bool* late);
  // How a lane's join went: welcomed, or else `*problem` says why not (and `*late` when the
  // deadline ended it).
  bool JoinLane(Lane& lane, Clock::time_point deadline, std::string* problem, bool* late);
  void GiveBack(Lane& lane);

  // transport_call.cc. One request (and with `wait` its reply, in `*reply` or `*failure`) on
  // a lane the caller holds, by `deadline`.
  Outcome CallOn(Lane& lane, const ByteStream& request, bool wait, Clock::time_point deadline,
                 std::shared_ptr<ByteStream>* reply, std::string* failure);
  // Reads the next frame of `lane`'s socket by `deadline` into the arguments; false when the
  // read threw (the connection is then lost, with a report). `spin` as SocketChannel::ReadFrame.
  bool ReadOnLane(Lane& lane, Clock::time_point deadline, FrameHeader* header,
                  std::shared_ptr<ByteStream>* payload, std::string* problem,
                  SocketChannel::ReadStatus* status, bool spin = true);
  // Loses the connection after a read that brought no frame: a shutdown of ours is no news.
  void LoseAfterRead(SocketChannel::ReadStatus status, const std::string& problem);
  // What an answer to the call of `tag` means: the reply, the failure's text, nothing; a frame
  // that answers no waiting call loses the connection.
  Outcome Judge(const FrameHeader& header, std::shared_ptr<ByteStream> payload, std::uint32_t tag,
                std::shared_ptr<ByteStream>* reply, std::string* failure);
  // transport_shm.cc. Offers a segment on a lane that has none, when the call's deadline
  // leaves room for the answer's wait: false when the connection was lost.
  bool OfferSegment(Lane& lane, Clock::time_point deadline);
  // CallOn through the lane's segment, for the call of `tag`.
  Outcome CallThroughRing(Lane& lane, const ByteStream& request, bool wait, std::uint32_t tag,
                          Clock::time_point deadline, std::shared_ptr<ByteStream>* reply,
                          std::string* failure);
  // The liveness thread: gives back the segments of lanes that carried no call through them
  // for ShmIdleMs (frame 17; each lane taken as a caller takes it, a busy one left for later).
  // When to look again for the segments left, or time_point::max() for none.
  Clock::time_point GiveBackIdleSegments(Clock::time_point now);
  // Waits for the answer of `tag`: in the ring (a spin first), else on the socket for the
  // server's `ring` frame, an answer too long for the ring, or the socket's end.
  Outcome AwaitRingAnswer(Lane& lane, std::uint32_t tag, Clock::time_point deadline,
                          std::shared_ptr<ByteStream>* reply, std::string* failure);
  // A call's deadline passed: every later call (a release too) fails at once until the server is
  // heard from, and the server is pinged now. The text for the caller's DeadlineError.
  std::string Overdue(const std::string& what);
  // Any frame came from the server: it lives.
  void HeardFrom();

  // The connection is over: every lane is shut down and every waiting caller woken. True for
  // the caller that lost it first.
  bool Lose();
  // Loses the connection and reports `why` (once, by the one that lost it), on the calling
  // thread: a caller's (the liveness thread reports through the report thread).
  void LoseReporting(const std::string& why);
  // The text of the report of a connection lost for `why`.
  std::string LostText(const std::string& why) const;

  const std::string path_;
  const std::string where_;  // "server of <tag> at "<address>"", for messages
  const LaneTicket ticket_;
  // The server offered lanes: it takes serial requests (frame_codec.h).
  const FrameKind request_kind_;
  const bool runtime_frames_;  // the server knows pings and error replies
  const bool shared_memory_;   // and shared-memory lanes: its welcome said "RTF2"
  const bool can_ping_;        // the server knows pings and offers lanes (the ping socket joins)
  const std::chrono::milliseconds ping_interval_;
  const std::chrono::milliseconds pong_deadline_;
  const std::uint64_t liveness_id_;  // this connection's name for the liveness thread
  std::array<Lane, kMaxLanesPerConnection> lanes_;
  std::atomic<int> lane_count_{1};  // slots in use (a joining one included)
  std::atomic<bool> lost_{false};
  std::atomic<int> pings_sent_{0};
  // A call's deadline passed and the server has sent nothing since.
  std::atomic<bool> overdue_{false};
  // The liveness thread looks at this connection (see EnsureWatched).
  std::atomic<bool> watched_{false};

  // Held for short steps only: the choice of a slot to join, and the shutdown of every
  // socket (so that Lose reaches a join in progress).
  Mutex open_mutex_;
  bool may_open_ GUARDED_BY(open_mutex_);  // the server offers lanes
  Clock::time_point next_join_ GUARDED_BY(open_mutex_);

  // Callers that wait for a lane to come free, woken by the caller that gives one back.
  std::atomic<int> waiting_{0};
  Mutex wait_mutex_;
  std::condition_variable_any lane_freed_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_TRANSPORT_H_
