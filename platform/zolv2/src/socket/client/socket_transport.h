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
// One thread of the transport, its watcher, looks after what no caller can: it pings the
// server while a call has waited a whole ping interval (on a socket of its own, which carries
// nothing else, one more than the lanes), loses the connection when no answer comes within the
// liveness bound, and reads the late replies of calls whose deadline passed before it gives their
// lanes back. It is started by the connection's first call that waits for a reply, so a
// connection nothing was called on yet costs no thread, and a thread that cannot be started
// costs the calls their pings, not the connection.
#ifndef ZOLV2_SRC_SOCKET_TRANSPORT_H_
#define ZOLV2_SRC_SOCKET_TRANSPORT_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/transport.h"
#include "core/mutex.h"
#include "socket/client/socket_channel.h"
#include "socket/frame/frame_codec.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SocketTransport : public Transport {
 public:
  // A call that has waited this long has its server pinged: short enough that a stopped
  // server is found soon, long enough that calls of a few milliseconds are never pinged.
  static constexpr int kPingIntervalMs = 1000;
  // A server that answers no ping within this is lost. Its I/O side answers at once, whatever
  // its implementation does, so only a stopped or broken process misses it; with the interval
  // before the ping this makes the liveness bound of about 10 s.
  static constexpr int kPongDeadlineMs = 8000;
  // A lane join that failed is tried again after this, not at once by every caller.
  static constexpr int kJoinBackOffMs = 1000;

  // Connects to the endpoint at `path` and makes the handshake for `logTag` with `modules`.
  // Throws ConnectError naming `address` (what the caller asked for) and the path when no
  // server answers or the server refuses, or when the watcher cannot be started.
  static std::unique_ptr<SocketTransport> Connect(const std::string& logTag,
                                                  const std::string& address,
                                                  const std::string& path,
                                                  const std::vector<std::string>& modules);

  struct Welcomed {
    bool offered = false;  // the server offers lanes, with `ticket`
    LaneTicket ticket;
    bool runtimeFrames = false;  // the server knows pings and error replies
  };
  // Over a channel whose handshake is done; further lanes join at `path`. Throws
  // std::system_error when the watcher cannot be started.
  SocketTransport(std::unique_ptr<SocketChannel> channel, std::string path,
                  const Welcomed& welcomed);
  // Closes; no call may be running.
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  // Throws DeadlineError when the call deadline passes first, RemoteCallError when the
  // server's implementation failed on the request.
  std::shared_ptr<ByteStream> Call(const ByteStream& request, bool wait) override;
  void Close() override;

  // Sockets of this connection so far that carry calls.
  int LaneCountForTesting() const;
  // Pings sent so far.
  int PingCountForTesting() const { return pings_sent_.load(); }
  // Shortens the ping interval and the pong deadline of transports made from now on (zero:
  // back to the constants), so that tests of a dead server are fast.
  static void SetLivenessForTesting(std::chrono::milliseconds pingInterval,
                                    std::chrono::milliseconds pongDeadline);

 private:
  enum class LaneState { kEmpty, kJoining, kReady };
  // One socket of the connection. On a cache line of its own: the callers of different lanes
  // write nothing in common.
  struct alignas(64) Lane {
    std::atomic<bool> busy{false};
    // kReady (stored with release once `channel` is set) before any caller takes the lane.
    std::atomic<LaneState> state{LaneState::kEmpty};
    std::unique_ptr<SocketChannel> channel;
    // Written by the caller that holds the lane; read by the watcher, which sees from it
    // whether the same call is still waiting.
    std::atomic<std::uint32_t> next_tag{1};
    // The tag of a call whose deadline passed: its reply is still to come, and the lane stays
    // busy until the watcher has read it. Zero for none.
    std::atomic<std::uint32_t> late_tag{0};
  };

  enum class Outcome { kReply, kNothing, kFailed, kLate };
  // A free lane, taken; null once the connection is lost.
  Lane* TakeLane();
  // With `ordered`, busy flags are read only by the exchange that takes them, which is what
  // orders a waiting caller's look against the give-back (a relaxed look is not).
  Lane* TryTakeFreeLane(bool ordered);
  // Joins a further lane, taken, when there may be one; null otherwise.
  Lane* OpenLane();
  // How a join went: welcomed, turned down by a server that answered (a refusal, or a close
  // at its connection cap), silent (no answer within the handshake's deadline), or failed
  // otherwise (the server not reached, the connection lost meanwhile).
  enum class Joined { kWelcomed, kTurnedDown, kSilent, kFailed };
  // Joins a socket to this connection: it is made `lane`'s channel, or the watcher's with
  // null, before its handshake, so that Lose reaches it while the handshake waits. When it is
  // not welcomed, `*problem` says why.
  Joined Join(Lane* lane, std::string* problem);
  void WakeWatcher();
  // Starts the watcher unless it runs; a thread that cannot be started is reported, and the
  // call goes on without pings (the next call tries again).
  void StartWatcher();
  void GiveBack(Lane& lane);
  // One request (and with `wait` its reply, in `*reply` or `*failure`) on a lane the caller
  // holds.
  Outcome CallOn(Lane& lane, const ByteStream& request, bool wait,
                 std::shared_ptr<ByteStream>* reply, std::string* failure);
  // The connection is over: every lane is shut down and every waiting caller woken. True for
  // the caller that lost it first.
  bool Lose();

  // The watcher's loop, and its steps.
  void Watch();
  // Whether some lane holds a call that was already waiting at the last look (`seen`), and
  // whether any lane is busy at all.
  bool FindStalledCall(std::array<std::uint32_t, kMaxLanesPerConnection>* seen, bool* anyBusy);
  // Reads the late replies that have come, giving their lanes back; true while any is owed.
  bool ReadLateReplies();
  // Pings on the watcher's own socket; false, with `*silence` saying what did not come, when
  // the server did not answer in time.
  bool Ping(std::string* silence);

  const std::string path_;
  const LaneTicket ticket_;
  // The server offered lanes: it takes serial requests (frame_codec.h).
  const FrameKind request_kind_;
  const bool runtime_frames_;  // the server knows pings and error replies
  const bool can_ping_;  // the server knows pings and offers lanes (the watcher's socket joins)
  const std::chrono::milliseconds ping_interval_;
  const std::chrono::milliseconds pong_deadline_;
  std::array<Lane, kMaxLanesPerConnection> lanes_;
  std::atomic<int> lane_count_{1};  // slots in use (a joining one included)
  std::atomic<bool> lost_{false};
  std::atomic<int> pings_sent_{0};
  std::uint32_t ping_tag_ = 0;  // by the watcher

  // Held for short steps only: the choice of a slot to join, and the shutdown of every
  // socket (so that Lose reaches a join in progress and the watcher's socket).
  Mutex open_mutex_;
  bool may_open_ GUARDED_BY(open_mutex_);  // the server offers lanes
  std::chrono::steady_clock::time_point next_join_ GUARDED_BY(open_mutex_);
  std::unique_ptr<SocketChannel> control_ GUARDED_BY(open_mutex_);

  // Callers that wait for a lane to come free, woken by the caller that gives one back.
  std::atomic<int> waiting_{0};
  Mutex wait_mutex_;
  std::condition_variable_any lane_freed_;

  // The watcher sleeps here until a call begins (when it found no lane busy) or a deadline
  // leaves a late lane; `parked_` says it waits for a call.
  Mutex watch_mutex_;
  std::condition_variable_any watch_wake_;
  std::atomic<bool> parked_{false};
  bool wake_ GUARDED_BY(watch_mutex_) = false;
  // Set once the watcher runs; it is started after every member above is made.
  std::atomic<bool> watching_{false};
  std::thread watcher_ GUARDED_BY(watch_mutex_);
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_TRANSPORT_H_
