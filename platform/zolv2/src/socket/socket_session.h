// One accepted connection on the server side of the local socket transport: the handshake,
// then its requests dispatched to the connection's ServerConnection, replies written back.
//
// Owned by std::shared_ptr by its listener, which joins its threads before dropping it and is
// told through the callbacks it hands in; the session knows nothing else of it. Thread-safe. Its
// runtime threads work in leader/follower, the followers waiting in the kernel (ReadinessWatch)
// rather than on a condition variable: the one woken holds the read role, reads one request,
// re-arms the watch (or pokes it, when it read more than that request) and runs the request itself.
// Handing the role on wakes nobody; the next request wakes a waiting thread just as it would wake a
// lone reader. A thread is started (up to the session's thread limit) whenever none is left
// waiting.
#ifndef ZOLV2_SRC_SOCKET_SESSION_H_
#define ZOLV2_SRC_SOCKET_SESSION_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/report_limiter.h"
#include "socket/socket_channel.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ServerConnection;

class SocketSession {
 public:
  // What the session's peer may make it hold; the listener's budgets (socket_listener.h).
  struct Limits {
    int maxThreads = 1;  // requests that run at once
    // From accept to the end of the hello, the peer check included.
    std::chrono::milliseconds helloDeadline{kHandshakeTimeoutMs};
    // From the first byte of a frame to its last.
    std::chrono::milliseconds frameDeadline{0};
    // How long writing one reply may block on a client that reads none (zero: no limit).
    std::chrono::milliseconds replyDeadline{0};
    ByteBudget* budget = nullptr;  // shared by the listener's sessions, which it outlives
    // Holds back the reports a peer can trigger; null for none. Outlives the session.
    ReportLimiter* reports = nullptr;
  };

  struct Hooks {
    // Called first on every thread of the session.
    std::function<void()> threadStarted;
    // Called by the session's last thread when the session has ended.
    std::function<void()> ended;
  };

  // Serves the client of `logTag` on `socket`, accepted just now, within `limits`. The
  // callers of `hooks` outlive the session.
  SocketSession(std::string logTag, SocketPtr socket, const Limits& limits, Hooks hooks);
  ~SocketSession();
  SocketSession(const SocketSession&) = delete;
  SocketSession& operator=(const SocketSession&) = delete;

  // Starts the first thread (handshake, then serving). Throws std::system_error when no
  // thread can be started.
  void Start();
  // Ends the session: the socket is shut down, the connection closed (its stubs go) and the
  // threads leave once their requests are done.
  void Shutdown();
  // Waits for every thread of the session; not from one of them.
  void Join();
  // True once every thread has left.
  bool Ended();

 private:
  void Run(bool first);
  // Serves requests until the session ends.
  void ServeRequests();
  // Hands the read role on: re-arms the watch of the socket, or pokes it when bytes are
  // `buffered` already. False when the watch failed.
  bool PassReadRole(bool buffered);
  bool Handshake();
  void Refuse(const std::string& reason);
  void Serve(const FrameHeader& header, std::shared_ptr<ByteStream> request);
  // Ends the session once; `problem`, when not empty, is reported. With `keepSending` the
  // socket stays open for the replies of requests under way (the client ended its sending).
  void End(const std::string& problem, bool keepSending = false);
  // Reports `text`, a thing the peer did, unless the limiter holds it back.
  void ReportPeerProblem(const std::string& text);

  const std::string log_tag_;
  const int max_threads_;
  const std::chrono::milliseconds reply_deadline_;
  const SocketChannel::Clock::time_point hello_deadline_;
  ReportLimiter* const reports_;  // not ours; may be null
  const Hooks hooks_;
  SocketChannel channel_;

  // Opened by the handshake before a second thread exists; closed by the destructor.
  ReadinessWatchPtr watch_;
  // Held by the holder of the read role while it reads. Never waited for (the role is handed
  // on only after it is released); it orders one reader's use of the channel's buffer before
  // the next one's where the kernel's wake-up is invisible to tools such as ThreadSanitizer.
  std::mutex read_mutex_;

  std::mutex mutex_;
  // Set by the handshake before a second thread exists; read by Serve without the lock.
  std::shared_ptr<ServerConnection> connection_;
  // Set once, under mutex_; read without it on every request.
  std::atomic<bool> ended_{false};
  // Threads waiting for the read role; touched twice per request, so no lock.
  std::atomic<int> idle_{0};
  int running_ = 0;                   // guarded by mutex_: threads not yet left
  std::vector<std::thread> threads_;  // guarded by mutex_
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SESSION_H_
