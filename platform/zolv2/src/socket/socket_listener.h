// The server end of the local socket transport for one log tag: the endpoint, the thread
// that accepts connections, and one session per connected client.
//
// Owned by std::shared_ptr by the socket runtime's table of listeners and by its own
// acceptor thread. Start and Stop are called by the socket runtime; Stop is thread-safe and
// may be called from one of the listener's own threads (a stub that unregisters its server):
// it then leaves the joining to the acceptor thread.
//
// Threads: one acceptor per listener; per session a small pool of runtime threads in
// leader/follower: the idle ones wait in the kernel for the socket, the one woken reads the
// next frame, hands the read role on (starting a thread, up to kMaxThreadsPerSession, when
// none is left waiting) and dispatches the request itself, so a request runs on the thread
// that read it and a slow one does not hold up the next.
#ifndef ZOLV2_SRC_SOCKET_LISTENER_H_
#define ZOLV2_SRC_SOCKET_LISTENER_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/socket_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SocketSession;

class SocketListener : public std::enable_shared_from_this<SocketListener> {
 public:
  // Most requests of one connection that run at once.
  static constexpr int kMaxThreadsPerSession = 8;

  // Listens at the default endpoint of `logTag` (or at `path` when not empty). Throws
  // ConnectError when the endpoint cannot be taken.
  static std::shared_ptr<SocketListener> Start(const std::string& logTag,
                                               const std::string& path = std::string());
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Stops accepting, removes the endpoint, closes every session (their stubs go) and joins
  // the threads, unless called from one of them.
  void Stop();

  // Wakes the acceptor to reap a session whose last thread has left.
  void SessionEnded();

 private:
  SocketListener(std::string logTag, std::string path, ListeningEndpoint endpoint,
                 SocketPtr wake_reader, SocketPtr wake_writer);
  void AcceptLoop();
  // Takes the next connection or wake-up; false when stopping.
  bool AcceptNext();
  // Waits a little after the `failures`-th failure in a row; true when stopping.
  bool BackOff(int failures);
  // Joins and drops sessions that have ended.
  void ReapEnded();

  const std::string log_tag_;
  const std::string path_;
  // Its socket is closed by the acceptor as it leaves, so that clients are refused at once;
  // the rest never changes.
  ListeningEndpoint endpoint_;
  const SocketPtr wake_reader_;
  const SocketPtr wake_writer_;

  std::mutex mutex_;
  bool stopping_ = false;                                 // guarded by mutex_
  std::condition_variable stopped_;                       // stopping_ became true
  std::vector<std::shared_ptr<SocketSession>> sessions_;  // guarded by mutex_
  std::thread acceptor_;                                  // guarded by mutex_
};

// Marks the calling thread as one of `listener`'s own (its acceptor or a session thread), so
// that a Stop called on it does not wait for itself.
void MarkThreadOfListener(const SocketListener* listener);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_LISTENER_H_
