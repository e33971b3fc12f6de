// The server end of the local socket transport for one log tag: the endpoint, its readiness
// loops, which accept the connections as well, and one session per connected client.
//
// Owned by std::shared_ptr by the socket runtime's table of listeners (and, while it joins the
// threads after a Stop made on one of them, by a thread of its own). Start and Stop are called
// by the socket runtime; Stop is thread-safe and may be called from one of the listener's own
// threads (a stub that unregisters its server): a thread started for it then joins the others.
//
// Threads: readiness loops (readiness_loop.h), one per processor
// the process may use (at most kMaxLoops; ZOLV2_SERVER_LOOPS or Limits::loops choose another
// number), each the thread that reads and writes the sockets given to it at accept, for their
// whole life, answers handshakes and keeps their deadlines, never waiting on a peer; and one
// thread pool (thread_pool.h) that runs the requests and the module's code, so that a slow one
// holds up neither the next request of its connection, nor other clients, nor the runtime's
// own work. The lanes of one connection may be served by different loops. The first loop also
// watches the listening socket: it accepts a few clients a turn, like any socket's turn, and
// gives each to the loops in turn. What clients may make a
// listener hold (connections, time, bytes in frames still arriving, bytes of replies not yet taken,
// threads) is bounded by its Limits; its reports are written by the process's report thread
// (report_queue.h).
#ifndef ZOLV2_SRC_SOCKET_LISTENER_H_
#define ZOLV2_SRC_SOCKET_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/report_limiter.h"
#include "os/socket_os.h"
#include "socket/frame/frame_codec.h"
#include "socket/server/byte_budget.h"
#include "socket/server/readiness_loop.h"
#include "socket/server/socket_session.h"
#include "socket/server/thread_pool.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SocketListener final : public SessionHost,
                             public ReadinessLoop::Handler,
                             public std::enable_shared_from_this<SocketListener> {
 public:
  // Most requests of one socket that run at once (each on a pool thread).
  static constexpr int kMaxThreadsPerSession = 8;
  // Most clients connected at once; more are closed as they come. Each holds a descriptor
  // and its buffers (no thread), so this is what bounds a server's descriptors.
  static constexpr int kMaxConnections = 16384;
  // From accept to the end of the hello: the peer check and the hello frame together, so a
  // peer that sends its hello a byte at a time is dropped as one that sends nothing.
  static constexpr int kHelloDeadlineMs = kHandshakeTimeoutMs;
  // From accept to the end of the peer check: on Windows the token, which an honest client
  // sends as it connects; one that sends none by then is refused as no client of this user.
  static constexpr int kPeerCheckDeadlineMs = 2000;
  // From the first byte of a frame to its last, while the socket is read. Clients write a frame
  // whole at once; one that stalls inside a frame holds the bytes so far (and no thread).
  static constexpr int kFrameDeadlineMs = 10000;
  // How long a byte of a reply may wait to be written: a client that reads its replies slowly,
  // or not at all, is closed once its oldest byte waited this long. A client that keeps reading
  // takes each byte soon after it is queued, however much it is sent.
  static constexpr int kReplyDeadlineMs = 10000;
  // Bytes of replies one socket may have waiting before the socket is no longer read (until
  // they drain): a client that sends requests and reads no replies stalls only itself. One
  // reply larger than this may still wait alone.
  static constexpr std::size_t kMaxQueuedBytesPerSocket = std::size_t{1} << 20;
  // Bytes of replies all sockets of a listener may have waiting together; a reply that would
  // pass it is dropped and its connection closed (reported once per burst).
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} * kMaxFramePayload;
  // Most bytes the frames still arriving on all connections of a listener may hold together
  // (a frame that is whole is served and no longer counts): a few frames of the largest size.
  static constexpr std::size_t kMaxBufferedBytes = std::size_t{4} * kMaxFramePayload;
  // Most bytes the requests read and waiting for a pool thread may hold together, on all
  // connections of a listener (a request a thread took no longer counts): the connection whose
  // request would pass it is closed (and reported).
  static constexpr std::size_t kMaxWaitingRequestBytes = std::size_t{4} * kMaxFramePayload;
  // How long the listening socket is not watched after accept failed for want of descriptors
  // (or otherwise) before the loop tries again: long enough not to spin, short enough that a
  // descriptor freed by a leaving client is used soon.
  static constexpr int kAcceptBackOffMs = 100;
  // Clients accepted in one turn of the loop at most, as a socket's turn is bounded.
  static constexpr int kAcceptsPerTurn = 16;
  // Most readiness loops of a listener: past a few, more loops add threads, not throughput.
  static constexpr int kMaxLoops = 8;

  // The budgets of a listener, the constants above unless a test chooses others.
  struct Limits {
    int maxConnections = kMaxConnections;
    int maxThreadsPerConnection = kMaxThreadsPerSession;
    std::chrono::milliseconds helloDeadline{kHelloDeadlineMs};
    std::chrono::milliseconds peerCheckDeadline{kPeerCheckDeadlineMs};
    std::chrono::milliseconds frameDeadline{kFrameDeadlineMs};
    std::chrono::milliseconds replyDeadline{kReplyDeadlineMs};
    std::size_t bufferedBytes = kMaxBufferedBytes;
    std::size_t waitingBytes = kMaxWaitingRequestBytes;
    std::size_t queuedBytesPerSocket = kMaxQueuedBytesPerSocket;
    std::size_t queuedBytes = kMaxQueuedBytes;
    ThreadPool::Limits pool;
    // Readiness loops; 0: ZOLV2_SERVER_LOOPS when set (1 to kMaxLoops), else the processors
    // the process may use, at most kMaxLoops.
    int loops = 0;
  };

  // The loops a listener with `limits` runs.
  static int LoopCount(const Limits& limits);

  // Listens at the default endpoint of `logTag` (or at `path` when not empty). Throws
  // ConnectError when the endpoint cannot be taken.
  static std::shared_ptr<SocketListener> Start(const std::string& logTag,
                                               const std::string& path = std::string());
  static std::shared_ptr<SocketListener> Start(const std::string& logTag, const std::string& path,
                                               const Limits& limits);
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Stops accepting, removes the endpoint, closes every session (their stubs go) and joins
  // the threads, unless called from one of them.
  void Stop();

  // Wakes every loop as a posted task does; one right before a Stop must not make the Stop
  // wait (a loop may take both at one go).
  void WakeLoopsForTesting();

  // The loops, and the waits for readiness they made so far together.
  int LoopCountForTesting() const { return static_cast<int>(loops_.size()); }
  ReadinessLoop& LoopForTesting(int index = 0) { return *loops_[static_cast<std::size_t>(index)]; }
  long WaitsForTesting() const;
  // What frames still arriving, and requests waiting for a thread, hold of their budgets.
  const ByteBudget& ArrivingBudgetForTesting() const { return budget_; }
  const ByteBudget& WaitingBudgetForTesting() const { return waiting_budget_; }

  ThreadPool& Pool() override { return pool_; }
  std::shared_ptr<ConnectionLanes> FindConnection(std::uint64_t key) override;
  void ConnectionOpened(std::uint64_t key, std::shared_ptr<ConnectionLanes> lanes) override;
  void ConnectionClosed(std::uint64_t key) override;
  void SessionEnded(const SocketSession& session) override;
  void OutputOverBudget() override;
  void OutputFits() override;

  // The listening socket, on the first loop's thread.
  void OnReady(const ReadyEvent& event) override;
  void OnReadyAgain() override;
  void OnTimer(ReadinessLoop::Clock::time_point now) override;
  bool Urgent() const override { return true; }  // accepting: a new client's first step

 private:
  // The listening socket's key in the first loop (sessions' keys count from 1).
  static constexpr std::uint64_t kListeningKey = 0;

  SocketListener(std::string logTag, std::string path, const Limits& limits,
                 ListeningEndpoint endpoint);
  // Accepts the clients waiting, for one turn; first loop's thread.
  void AcceptSome();
  // Takes one accepted client on, or closes it at the connection cap.
  void Admit(SocketPtr socket);
  // Accepting failed: the listening socket is watched again after kAcceptBackOffMs.
  void BackOff(const std::string& error);
  void PauseAccepting();
  void WatchListening(unsigned interest);
  // False when limits_.maxConnections sessions are open.
  bool HasRoomForAnotherSession();
  // Waits for the loops, closes the listening socket, runs the pool's clean-ups.
  void JoinThreads();
  // Ends every session of `loop`; on that loop's thread as it stops.
  void EndSessionsOf(const ReadinessLoop* loop);
  void StopLoops();

  const std::string log_tag_;
  const std::string path_;
  const Limits limits_;
  // Shared by the sessions, which end before the loops do.
  ByteBudget budget_;
  ReportLimiter peer_reports_;
  // Its socket is closed once the loops are over, so that clients are refused at once; the
  // rest never changes.
  ListeningEndpoint endpoint_;

  ByteBudget output_budget_;
  ByteBudget waiting_budget_;
  // Connections closed since the listener's output budget was last found spent.
  std::atomic<int> output_refusals_{0};

  // Accepts that failed since the last one that worked, and clients closed since the last
  // session that had room, and the next session's key; the first loop's thread only.
  int failed_accepts_ = 0;
  int refused_sessions_ = 0;
  std::uint64_t next_key_ = 1;

  // Run the sessions; joined by Stop (or the thread it starts). The loops never change after
  // the start.
  ThreadPool pool_;
  // How long after a burst the memory freed goes back to the system a second time.
  static constexpr int kTrimAgainMs = 1000;
  void TrimOnPool();
  std::function<void()> TrimAfterBurst();
  std::vector<std::unique_ptr<ReadinessLoop>> loops_;
  // Sessions served: counted by the first loop as it adds one, by the loops as one ends; what
  // the first loop looks at for the connection cap.
  std::atomic<int> session_count_{0};

  // The sessions served, by key, and the connections lanes may join, by their first socket's.
  Mutex sessions_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<SocketSession>> sessions_
      GUARDED_BY(sessions_mutex_);
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnectionLanes>> connections_
      GUARDED_BY(sessions_mutex_);

  Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// Marks the calling thread as one of `listener`'s own (a loop or a pool thread), so that a
// Stop called on it does not wait for itself.
void MarkThreadOfListener(const SocketListener* listener);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_LISTENER_H_
