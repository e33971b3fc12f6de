// One accepted connection on the server side of the local socket transport, as a state
// machine driven by the listener's readiness loop: the peer check and the handshake, then its
// requests handed to the listener's thread pool, and the replies through its output queue.
//
// Owned by std::shared_ptr by its listener's table of sessions, and by each task of the pool
// that runs one of its requests. Threads:
// - the readiness loop's thread (the only thread that reads this socket) does everything but
//   run the module's code: it reads and assembles frames as bytes come, a bounded turn at a
//   time, answers the handshake and pings, writes what waits once the socket is writable, keeps
//   the deadlines, and ends the session. It never waits on the peer.
// - a pool thread runs one request (the root request on the pool's runtime thread, or any
//   free one) and queues its reply (written at once as far as the kernel takes it). After a
//   serial request it may wait a little (ThreadPool::kLaneWaitMs) for the loop to hand it the
//   caller's next one on this socket.
// Calls say which of them may make them; the loop-only ones check it in debug builds.
//
// A client may join further sockets to its connection ("lanes", docs/wire.md): each is a
// session of its own, with its own budgets, that serves the requests it reads with the
// connection of the session that made the hello (the first). The first session closes the
// connection and ends its lanes; a lane that ends takes nothing else with it.
#ifndef ZOLV2_SRC_SOCKET_SESSION_H_
#define ZOLV2_SRC_SOCKET_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/report_limiter.h"
#include "os/socket_os.h"
#include "socket/frame/frame_codec.h"
#include "socket/server/byte_budget.h"
#include "socket/server/connection_lanes.h"
#include "socket/server/frame_reader.h"
#include "socket/server/output_queue.h"
#include "socket/server/readiness_loop.h"
#include "socket/server/thread_pool.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ServerConnection;
class ServerShmLane;
class SocketSession;

// What a session needs of its listener. Outlives the session's work. Thread-safe: the sessions
// of a listener are served by several readiness loops.
class SessionHost {
 public:
  virtual ThreadPool& Pool() = 0;
  // The lanes of the connection whose first socket has `key`, while it serves; null otherwise.
  virtual std::shared_ptr<ConnectionLanes> FindConnection(std::uint64_t key) = 0;
  // The first socket of `key` serves a connection that offers `lanes`, until it closes.
  virtual void ConnectionOpened(std::uint64_t key, std::shared_ptr<ConnectionLanes> lanes) = 0;
  virtual void ConnectionClosed(std::uint64_t key) = 0;
  // `session` has ended: it leaves the listener's table. On its loop's thread.
  virtual void SessionEnded(const SocketSession& session) = 0;
  // A reply found the listener's budget of queued output spent, or found room again.
  // Thread-safe; reported once per burst.
  virtual void OutputOverBudget() = 0;
  virtual void OutputFits() = 0;

 protected:
  ~SessionHost() = default;
};

class SocketSession final : public ReadinessLoop::Handler,
                            public std::enable_shared_from_this<SocketSession> {
 public:
  using Clock = ReadinessLoop::Clock;

  // A socket's turn of the readiness loop: at most this many frames taken, or this many bytes
  // received, then the loop serves the next ready socket and comes back to this one next turn.
  // One client that sends as fast as it can thus holds the loop no longer than a turn at a time.
  static constexpr int kFramesPerTurn = 16;
  static constexpr std::size_t kBytesPerTurn = 64 * 1024;
  // With many busy sockets, a turn is shared out: each takes this many frames over the busy
  // sockets of its loop (at least one), so that a round of them stays short, and a new client,
  // whose every step of its handshake waits for the round to come back, is not held for
  // 16 frames of each.
  static constexpr int kFramesPerRound = 64;
  // A socket's first frames, served ahead of busy sockets that a wait reports with them: a new
  // client's handshake, root request and first calls.
  static constexpr int kUrgentFrames = 8;

  // What the session's peer may make it hold; the listener's budgets (socket_listener.h).
  struct Limits {
    int maxRequests = 1;  // requests of this connection that run at once
    // From accept to the end of the hello, the peer check included.
    std::chrono::milliseconds helloDeadline{kHandshakeTimeoutMs};
    // From accept to the end of the peer check (Windows: the token), within the hello's.
    std::chrono::milliseconds peerCheckDeadline{kHandshakeTimeoutMs};
    // From the first byte of a frame to its last (zero: no limit).
    std::chrono::milliseconds frameDeadline{0};
    // How long a queued byte may wait to be written (zero: no limit).
    std::chrono::milliseconds replyDeadline{0};
    // Queued output past which this socket is not read until it drains.
    std::size_t outputBytes = 0;
    ByteBudget* inputBudget = nullptr;   // frames still arriving, all sessions; outlives them
    ByteBudget* outputBudget = nullptr;  // queued output, all sessions; outlives them
    // Requests read and waiting for a pool thread, all sessions; outlives them.
    ByteBudget* waitingBudget = nullptr;
    // Holds back the reports a peer can trigger; null for none. Outlives the session.
    ReportLimiter* reports = nullptr;
    // Whether the welcome offers lanes.
    bool offerLanes = true;
  };

  // Serves the client of `logTag` on `socket`, accepted just now, within `limits`, on `loop`
  // for its whole life; `key` names it in the listener. `host` and `loop` outlive the
  // session's work.
  SocketSession(std::string logTag, SocketPtr socket, std::uint64_t key, const Limits& limits,
                SessionHost* host, ReadinessLoop* loop);
  ~SocketSession();
  SocketSession(const SocketSession&) = delete;
  SocketSession& operator=(const SocketSession&) = delete;

  std::uint64_t key() const { return key_; }

  // Loop's thread only: starts serving (the peer check first).
  void Begin();
  // Loop's thread only: ends the session once; `problem`, when not empty, is reported. The
  // socket is shut down, the connection closed (its stubs go, on a pool thread); requests
  // under way finish, their replies are not sent.
  void End(const std::string& problem);
  // Any thread: ends the session on its loop's thread (at once when on it), without a report.
  void EndOnLoop(std::string problem);
  ReadinessLoop& loop() const { return loop_; }

  void OnReady(const ReadyEvent& event) override;
  void OnReadyAgain() override;
  void OnTimer(Clock::time_point now) override;
  // In its handshake or at its first few frames (kUrgentFrames).
  bool Urgent() const override;

  // Called inside each handshake step with the frame read (null: none), where a deadline or
  // another session's end once raced the step.
  static void SetHandshakeStepHookForTesting(void (*hook)());

 private:
  // Where the session is. Only kHello and kServing read frames; the others say why not.
  enum class Phase {
    kPeerCheck,  // the peer's credentials, or the token it sends first
    kHello,      // waiting for the hello or the join
    kServing,    // taking requests (within the budgets, MayTakeFrame)
    kSerial,     // a serial request runs: nothing more comes before its reply
    kDraining,   // the peer ended its sending: the requests it sent are answered, then the end
    kEnded,
  };
  bool Handshaking() const { return phase_ == Phase::kPeerCheck || phase_ == Phase::kHello; }

  // Runs `step` of the loop's thread; an exception out of it ends the session.
  void Guarded(void (SocketSession::*step)());
  void Ready();
  void TimerDue();
  // Reads and takes frames while it may, for one turn; then watches the socket for what it
  // waits for. What the turn answers goes out in one write at its end.
  void ReadAvailable();
  void ReadTurn();
  // The turn is over with bytes maybe left: the loop comes back next turn.
  void TurnOver();
  bool CheckPeer();
  // Whether the loop may take another frame off this socket now: the phase, the output budget
  // and the requests running allow it.
  bool MayTakeFrame();
  // Reading stopped at the most requests at once: the request that ends next resumes it (or,
  // when one ended meanwhile, the next turn does).
  void ResumeWhenARequestEnds();
  // The reader's header check: whether a frame of this kind may come now, from its header.
  // On the thread that reads the socket; looks only at what the handshake set for good.
  bool AdmitsFrame(const FrameHeader& header, std::string* problem) const;
  // Takes one whole frame: the handshake, or where each kind of frame goes once served.
  void OnFrame(const FrameHeader& header, std::shared_ptr<ByteStream> payload);
  void OnHandshakeFrame(const FrameHeader& header, const ByteStream& payload);
  void OnRequest(const FrameHeader& header, std::shared_ptr<ByteStream> request);
  // A ping of a client that knows the runtime frames: the pong goes out at once, from the
  // loop's thread, whatever the implementation is doing.
  void OnPing(const FrameHeader& header);
  // The peer ended its sending (between frames: requests sent are still answered).
  void PeerEndedSending();
  // Ends the session once the peer ended its sending and nothing is left to answer.
  void FinishIfDone();
  // Writes on what waits, as the socket became writable.
  void Flush();
  void UpdateInterest();
  void UpdateTimer();
  // A pool thread queued output the loop must write on, or ended a request the loop waits for.
  void OnOutputQueued();
  void OnRequestDone();
  void OnSerialDone();
  // The socket became readable while its serial request runs: the caller's next request, once
  // the reply is out; else a hang-up, or a caller that did not wait.
  void OnSerialReadable();
  // The socket is watched for reading while its serial request runs (see serial_state_).
  bool WatchedDuringSerial() const;

  // Pool threads: run requests and queue their replies.
  void RunRequest(const FrameHeader& header, std::shared_ptr<ByteStream> request);
  void RunSerial(const FrameHeader& header, std::shared_ptr<ByteStream> request);
  // What `request` holds while it waits for a pool thread, task and all: taken from the
  // listener's budget before it is posted, given back as a thread takes it.
  static std::size_t WaitingBytes(const ByteStream& request);
  void StopWaiting(const ByteStream& request);
  // Runs `request` on the connection and queues its reply (into `lane`'s ring when it came
  // from there); false when the socket is done for.
  bool Answer(const FrameHeader& header, std::shared_ptr<ByteStream> request, bool* sent,
              ServerShmLane* lane = nullptr);
  // The reply of Answer: queued on the socket, or with `lane` into its ring (a `ring` frame
  // after it when the client waits on the socket; a reply too long for the ring on the socket).
  bool Respond(ServerShmLane* lane, FrameKind kind, std::uint32_t tag,
               std::shared_ptr<ByteStream> payload, bool* sent);
  // Queues a frame from any thread and follows up on what the queue said.
  bool Queue(FrameKind kind, std::uint32_t tag, std::shared_ptr<ByteStream> payload, bool* sent);
  // Follows up on what the queue said of a push, or of the end of a turn: watches for
  // writability when something waits, ends the session when it is broken or over budget.
  bool FollowUp(OutputQueue::Pushed pushed, bool* sent);
  // Runs `task` on the loop's thread (at once when already there).
  void OnLoop(void (SocketSession::*task)());

  // shm_lane.cc, the shared-memory lane. The loop's thread: its frames, the offer, its end,
  // and descriptors that came unasked.
  void OnLaneFrame(const FrameHeader& header, const ByteStream& payload);
  void TakeOffer(const ByteStream& payload);
  void RefuseOffer(const std::string& reason);
  void DropLane();
  void DropUnexpectedDescriptors();
  // A pool thread: serves the ring's requests while they come, then gives the lane back.
  void ServeLane(const std::shared_ptr<ServerShmLane>& lane);
  // Hands `lane` to a pool thread (any thread of ours).
  void PostLane(const std::shared_ptr<ServerShmLane>& lane);
  // False when the session is done for.
  bool ServeLaneFrame(ServerShmLane& lane, const FrameHeader& header,
                      std::shared_ptr<ByteStream> payload);

  bool FinishHello(const ByteStream& payload);
  bool FinishJoin(const ByteStream& payload);
  void Welcome(const std::vector<unsigned char>& payload);
  // Closes the connection, unless this is a lane, and ends the lanes joined to it.
  void CloseConnection();
  void Refuse(const std::string& reason);
  void ReportPeerProblem(const std::string& text);

  const std::string log_tag_;
  const std::uint64_t key_;
  const Limits limits_;
  const Clock::time_point hello_deadline_;
  const Clock::time_point peer_check_deadline_;
  SessionHost* const host_;  // not ours
  ReadinessLoop& loop_;      // not ours
  const SocketPtr socket_;
  OutputQueue output_;

  // Set by the handshake (on the loop's thread) before the first request goes to the pool,
  // never changed after: read by pool threads without a lock. Set together: a lane's
  // connection is the first session's, which the lane must never close.
  struct Served {
    std::shared_ptr<ServerConnection> connection;
    bool isLane = false;
    // The hello was marked (a lane: its connection's): the client knows the runtime frames
    // (runtime_frames.h), pings and error replies.
    bool runtimeFrames = false;
    // The welcome said "RTF2" (a lane: its connection's): the client may offer a segment, and
    // this socket's reads take the descriptors that come with its bytes.
    bool sharedMemory = false;
  };
  Served served_;

  // The loop's thread only: the state of the session, in one place.
  FrameReader reader_;
  Phase phase_ = Phase::kPeerCheck;
  bool hung_up_ = false;      // the readiness set told a hang-up while the socket was not read
  bool ready_again_ = false;  // the loop comes back to this socket next turn (TurnOver)
  bool root_asked_ = false;   // a root request came on this socket before
  int frames_taken_ = 0;      // up to kUrgentFrames
  unsigned interest_ = kWatchNone;
  std::string peer_waiting_;  // what the peer check said while it waited for bytes
  ReadyEvent ready_;          // the event Ready serves
  Clock::time_point now_;     // when the timer TimerDue serves came due
  Clock::time_point frame_started_ = Clock::time_point::max();
  Clock::time_point timer_ = Clock::time_point::max();
  // The first session of a connection: its lanes once the welcome offered them.
  std::shared_ptr<ConnectionLanes> lanes_;
  // This socket's shared-memory lane, once the client's segment was taken.
  std::shared_ptr<ServerShmLane> shm_lane_;

  // Where a serial request is, told between its pool thread and the loop without a posted
  // task: the socket stays watched for reading while the request runs, and the readiness of
  // the caller's next request, once the reply is out, resumes the reading. A posted task (one
  // more wake-up of the loop) is left for when the loop saw the socket readable first.
  enum SerialState : int {
    kSerialRunning,    // set by the loop as it hands the request over
    kSerialReplied,    // the pool thread is done: the loop reads on when the socket is ready
    kSerialReadySeen,  // the loop saw it readable first, and stopped watching it for reading:
                       // the pool thread posts OnSerialDone when done
  };
  std::atomic<int> serial_state_{kSerialRunning};

  // Set by End; pool threads skip the replies of an ended session.
  std::atomic<bool> ended_{false};
  Mutex mutex_;
  int running_ GUARDED_BY(mutex_) = 0;  // requests under way, serial ones not counted
  // The loop waits for a request to end (it stopped reading at the most requests at once, or
  // the peer ended its sending): the one that ends next tells it.
  bool waiting_ GUARDED_BY(mutex_) = false;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SESSION_H_
