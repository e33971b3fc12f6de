// The threads that run clients' requests for one listener: the calls into implementations,
// which may block for as long as an implementation likes, and the closing of connections,
// which may run an implementation's destructor. Nothing of the runtime's own work (handshakes,
// frames, deadlines) waits for these threads: the listener's ReadinessLoop does it.
//
// Owned by its SocketListener. Thread-safe. The pool keeps kIdleThreads; when every thread
// runs a task and more wait it starts another, up to kMaxThreads, and a thread beyond
// kIdleThreads that stays idle for a while leaves.
#ifndef ZOLV2_SRC_SOCKET_THREAD_POOL_H_
#define ZOLV2_SRC_SOCKET_THREAD_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ThreadPool {
 public:
  // Threads kept whatever the load: a few clients' requests at once without a thread start.
  static constexpr int kIdleThreads = 4;
  // Most threads: requests that block (an implementation waiting in get()) take a thread each,
  // and the pool grows so that other clients' requests still run; this bounds what such
  // requests can make a server hold (each thread its stack).
  static constexpr int kMaxThreads = 64;
  // How long a thread beyond kIdleThreads may wait for work before it leaves.
  static constexpr int kIdleThreadMs = 10000;
  // How long the thread that answered a serial request may wait on its socket for the next
  // one, rather than hand the socket back to the readiness loop: a caller that calls again at
  // once is served by the same thread, without the loop. Taken only while another thread of
  // the pool is idle.
  static constexpr int kLaneWaitMs = 2;

  struct Limits {
    int idleThreads = kIdleThreads;
    int maxThreads = kMaxThreads;
    std::chrono::milliseconds idleThreadTimeout{kIdleThreadMs};
    std::chrono::milliseconds laneWait{kLaneWaitMs};
  };

  // What a task is: a request does not start once the pool stops; a clean-up (closing a
  // connection) runs even then, by Join at the latest.
  enum class Kind { kRequest, kCleanUp };

  // `threadStarted` is called first on every thread of the pool.
  ThreadPool(const Limits& limits, std::function<void()> threadStarted);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  const Limits& limits() const { return limits_; }

  // Starts the idle threads; throws std::system_error when none can be started.
  void Start();
  // Runs `task` on a thread of the pool.
  void Post(Kind kind, std::function<void()> task);
  // Whether a thread other than the caller is idle now (a look without the lock: a stale
  // answer makes a thread wait on a lane once more or once less).
  bool AnotherThreadIsIdle() const;
  // False once Stop was called: a request a pool thread came by itself (the next serial
  // request of its socket) is not started either.
  bool TakesRequests();
  // No request starts from now on. Thread-safe, also from a pool thread.
  void Stop();
  // Runs the clean-ups left and waits for the threads after Stop; not from a pool thread.
  void Join();

 private:
  struct Task {
    Kind kind;
    std::function<void()> run;
  };
  void Run(int id);
  void StartThread() REQUIRES(mutex_);
  // Moves the thread `id` to left_; it leaves.
  void Leave(int id) REQUIRES(mutex_);

  const Limits limits_;
  const std::function<void()> thread_started_;

  Mutex mutex_;
  std::condition_variable_any work_;  // a task came, or the pool stops
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  int idle_ GUARDED_BY(mutex_) = 0;  // threads waiting for a task
  // The count of idle threads, for a look without the lock.
  std::atomic<int> idle_now_{0};
  int next_thread_ GUARDED_BY(mutex_) = 0;
  std::map<int, std::thread> threads_ GUARDED_BY(mutex_);  // running
  std::vector<std::thread> left_ GUARDED_BY(mutex_);       // left, not yet joined
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_THREAD_POOL_H_
