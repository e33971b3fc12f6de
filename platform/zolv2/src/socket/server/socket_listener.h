// The server end of the local socket transport for one log tag: the endpoint, the thread
// that accepts connections, and one session per connected client.
//
// Owned by std::shared_ptr by the socket runtime's table of listeners and by its own
// acceptor thread. Start and Stop are called by the socket runtime; Stop is thread-safe and
// may be called from one of the listener's own threads (a stub that unregisters its server):
// it then leaves the joining to the acceptor thread.
//
// Threads: one acceptor per listener; one readiness loop (readiness_loop.h), the thread that
// reads and writes all of its sockets, answers handshakes and keeps deadlines, never waiting on
// a peer; and one thread pool (thread_pool.h) that runs the requests, so that a slow one holds
// up neither the next request of its connection, nor other clients, nor the runtime's own
// work. What clients may make a listener hold (connections, time, bytes in frames still
// arriving, bytes of replies not yet taken, threads) is bounded by its Limits; its reports are
// written by the process's report thread (report_queue.h).
#ifndef ZOLV2_SRC_SOCKET_LISTENER_H_
#define ZOLV2_SRC_SOCKET_LISTENER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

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
  // How long the acceptor waits after accept failed for want of descriptors (or otherwise)
  // before it tries again: long enough not to spin, short enough that a descriptor freed by a
  // leaving client is used soon.
  static constexpr int kAcceptBackOffMs = 100;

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
  };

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

  // Wakes the acceptor as any wake-up does; one right before a Stop must not make the Stop
  // wait (the acceptor may take both at one go).
  void WakeAcceptorForTesting();

  ReadinessLoop& LoopForTesting() { return loop_; }
  // What frames still arriving, and requests waiting for a thread, hold of their budgets.
  const ByteBudget& ArrivingBudgetForTesting() const { return budget_; }
  const ByteBudget& WaitingBudgetForTesting() const { return waiting_budget_; }

  ReadinessLoop& Loop() override { return loop_; }
  ThreadPool& Pool() override { return pool_; }
  std::shared_ptr<SocketSession> FindSession(std::uint64_t key) override;
  void SessionEnded(const SocketSession& session) override;
  void OutputOverBudget() override;
  void OutputFits() override;

 private:
  SocketListener(std::string logTag, std::string path, const Limits& limits,
                 ListeningEndpoint endpoint, SocketPtr wake_reader, SocketPtr wake_writer);
  void AcceptLoop();
  // Takes the next connection or wake-up; false when stopping.
  bool AcceptNext();
  // Waits `milliseconds` unless stopped first; true when stopping.
  bool BackOff(int milliseconds);
  // False when limits_.maxConnections sessions are open.
  bool HasRoomForAnotherSession();
  // Wakes the acceptor; a wake-up the system cannot take now is tried again.
  void WakeAcceptor();
  // Ends every session; on the loop's thread as it stops.
  void EndAllSessions();

  const std::string log_tag_;
  const std::string path_;
  const Limits limits_;
  // Shared by the sessions, which the acceptor joins before it leaves.
  ByteBudget budget_;
  ReportLimiter peer_reports_;
  // Its socket is closed by the acceptor as it leaves, so that clients are refused at once;
  // the rest never changes.
  ListeningEndpoint endpoint_;
  const SocketPtr wake_reader_;
  const SocketPtr wake_writer_;

  ByteBudget output_budget_;
  ByteBudget waiting_budget_;
  // Connections closed since the listener's output budget was last found spent.
  std::atomic<int> output_refusals_{0};

  // Accepts that failed since the last one that worked, and clients closed since the last
  // session that had room, and the next session's key; touched by the acceptor only.
  int failed_accepts_ = 0;
  int refused_sessions_ = 0;
  std::uint64_t next_key_ = 1;

  // Run the sessions; the acceptor joins them before it leaves.
  ThreadPool pool_;
  ReadinessLoop loop_;
  // The sessions served, by key; the loop's thread only.
  std::unordered_map<std::uint64_t, std::shared_ptr<SocketSession>> sessions_;
  // Sessions served: counted by the acceptor as it adds one, by the loop as one ends; what the
  // acceptor looks at for the connection cap.
  std::atomic<int> session_count_{0};

  Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any stopped_;  // stopping_ became true
  std::thread acceptor_ GUARDED_BY(mutex_);
};

// Marks the calling thread as one of `listener`'s own (its acceptor or a pool thread), so
// that a Stop called on it does not wait for itself.
void MarkThreadOfListener(const SocketListener* listener);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_LISTENER_H_
