// The server end of the local socket transport for one log tag: the endpoint, the thread
// that accepts connections, and one session per connected client.
//
// Owned by std::shared_ptr by the socket runtime's table of listeners and by its own
// acceptor thread. Start and Stop are called by the socket runtime; Stop is thread-safe and
// may be called from one of the listener's own threads (a stub that unregisters its server):
// it then leaves the joining to the acceptor thread.
//
// Threads: one acceptor per listener, and one ServingPool (serving_pool.h) for all of its
// connections, whose threads wait for any of their sockets in one readiness set; a request
// runs on the thread that read it, and a slow one holds up neither the next request of its
// connection nor other clients. What clients may make a listener hold (connections, time,
// bytes in frames still arriving, threads) is bounded by its Limits; its reports are written by
// the process's report thread (report_queue.h).
#ifndef ZOLV2_SRC_SOCKET_LISTENER_H_
#define ZOLV2_SRC_SOCKET_LISTENER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/mutex.h"
#include "core/report_limiter.h"
#include "os/socket_os.h"
#include "socket/byte_budget.h"
#include "socket/frame_codec.h"
#include "socket/serving_pool.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SocketListener : public std::enable_shared_from_this<SocketListener> {
 public:
  // Most requests of one connection that run at once (each on a pool thread).
  static constexpr int kMaxThreadsPerSession = 8;
  // Most clients connected at once; more are closed as they come. Each holds a descriptor
  // and its buffers (no thread), so this is what bounds a server's descriptors.
  static constexpr int kMaxConnections = 16384;
  // From accept to the end of the hello: the peer check and the hello frame together, so a
  // peer that sends its hello a byte at a time is dropped as one that sends nothing.
  static constexpr int kHelloDeadlineMs = kHandshakeTimeoutMs;
  // From the first byte of a frame to its last. Clients write a frame whole at once; one that
  // stalls inside a frame holds the read role of its connection, and the bytes so far.
  static constexpr int kFrameDeadlineMs = 10000;
  // How long writing one reply may block: a client that sends requests and reads no replies
  // holds the threads that write them this long at most, then its connection is closed.
  static constexpr int kReplyDeadlineMs = 10000;
  // Most bytes the frames still arriving on all connections of a listener may hold together
  // (a frame that is whole is served and no longer counts): a few frames of the largest size.
  static constexpr std::size_t kMaxBufferedBytes = std::size_t{4} * kMaxFramePayload;
  // How long the acceptor waits after accept failed for want of descriptors (or otherwise)
  // before it tries again: long enough not to spin, short enough that a descriptor freed by a
  // leaving client is used soon.
  static constexpr int kAcceptBackOffMs = 100;

  // The budgets of a listener, the constants above unless a test chooses others.
  struct Limits {
    int maxConnections = kMaxConnections;
    int maxThreadsPerConnection = kMaxThreadsPerSession;
    std::chrono::milliseconds helloDeadline{kHelloDeadlineMs};
    std::chrono::milliseconds frameDeadline{kFrameDeadlineMs};
    std::chrono::milliseconds replyDeadline{kReplyDeadlineMs};
    std::size_t bufferedBytes = kMaxBufferedBytes;
    ServingPool::Limits pool;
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

  // Accepts that failed since the last one that worked, and clients closed since the last
  // session that had room; touched by the acceptor only.
  int failed_accepts_ = 0;
  int refused_sessions_ = 0;

  // Serves the sessions; the acceptor joins it before it leaves.
  ServingPool pool_;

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
