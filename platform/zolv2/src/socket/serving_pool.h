// The threads that serve all connections of one listener, over one readiness set.
//
// Owned by its SocketListener, which stops and joins it before it goes. Thread-safe. Every
// connection's socket is armed one-shot in the set; an idle pool thread that is woken for it
// holds its read role: it reads one frame, hands the role on (arms the socket again, or, when
// bytes are buffered already, queues the session for the next idle thread) and runs the request
// itself, so a request never changes threads and the requests of one connection run at once.
// Handshakes run on the pool too, without waiting for bytes, and one idle thread at a time
// waits with a timeout for the nearest hello deadline, so silent connections hold no thread.
// The pool keeps kIdleServingThreads; when all of its threads read or run requests (an
// implementation may block in one, a peer may stall inside a frame) it starts another, up to
// kMaxServingThreads, and a thread beyond kIdleServingThreads that stays idle for a while leaves.
#ifndef ZOLV2_SRC_SOCKET_SERVING_POOL_H_
#define ZOLV2_SRC_SOCKET_SERVING_POOL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "os/socket_os.h"
#include "socket/socket_channel.h"
#include "socket/socket_session.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ServingPool final : public SessionDirectory {
 public:
  // Threads kept whatever the load: a few clients' requests at once without a thread start.
  static constexpr int kIdleServingThreads = 4;
  // Most threads of one pool: requests that block (an implementation waiting in get()) take
  // a thread each, and the pool grows so that other clients are still served; this bounds
  // what such requests can make a server hold (each thread its stack).
  static constexpr int kMaxServingThreads = 64;
  // How long a thread beyond kIdleServingThreads may wait for work before it leaves.
  static constexpr int kIdleThreadMs = 10000;
  // How long the thread that answered a serial request waits on its socket for the next one
  // before it gives the socket back to the readiness set. A caller that calls again at once is
  // served without the set (whose lock all threads share) and by the same thread; a waiting
  // thread costs no CPU, and the last idle thread never waits so.
  static constexpr int kLaneWaitMs = 2;

  struct Limits {
    int idleThreads = kIdleServingThreads;
    int maxThreads = kMaxServingThreads;
    std::chrono::milliseconds idleThreadTimeout{kIdleThreadMs};
    std::chrono::milliseconds laneWait{kLaneWaitMs};
  };

  // `threadStarted` is called first on every thread of the pool.
  ServingPool(const Limits& limits, std::function<void()> threadStarted);
  ~ServingPool();
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // Opens the readiness set and starts the idle threads; false with LastErrorText when the
  // set cannot be opened, throws std::system_error when no thread can be started.
  bool Start();
  // A fresh key for a session about to be added.
  std::uint64_t NextKey();
  // Serves `session` from now on, the handshake first.
  void Add(const std::shared_ptr<SocketSession>& session);
  // Sessions served, the ones still in the handshake included.
  int Count();
  // The session of `key` while it is served; null otherwise.
  std::shared_ptr<SocketSession> FindSession(std::uint64_t key) override;
  // Shuts every session down and tells the threads to leave; thread-safe, also from a pool
  // thread. No request starts after it.
  void Stop();
  // Waits for the threads after Stop and drops the sessions; not from a pool thread.
  void Join();

 private:
  using Clock = SocketChannel::Clock;

  void Run(int id);
  // The next session whose read role this thread holds; null when the thread is to leave.
  std::shared_ptr<SocketSession> NextWork(int id);
  void Work(const std::shared_ptr<SocketSession>& session);
  // Whether another thread is free to read for the rest while this one waits on a socket.
  bool AnotherThreadIsIdle() const;
  // Hands the read role of `session` on: queued when bytes are buffered, else armed.
  void HandOn(const std::shared_ptr<SocketSession>& session, bool buffered);
  void Remove(const std::shared_ptr<SocketSession>& session);
  // Ends the sessions whose hello deadline has passed.
  void Sweep();
  // Starts a thread when every thread reads or runs a request and there is room; by a thread
  // about to read one.
  void GrowIfAllBusy() REQUIRES(mutex_);

  // Counts the calling thread among those in requests for its scope.
  class InRequest {
   public:
    explicit InRequest(ServingPool& pool);
    ~InRequest();
    InRequest(const InRequest&) = delete;
    InRequest& operator=(const InRequest&) = delete;

   private:
    ServingPool& pool_;
  };
  void StartThread() REQUIRES(mutex_);
  // Joins the threads that have left.
  void JoinLeft();

  const Limits limits_;
  const std::function<void()> thread_started_;
  // Opened by Start before the threads; never changes after.
  ReadinessSetPtr set_;

  Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::uint64_t next_key_ GUARDED_BY(mutex_) = 1;
  std::map<std::uint64_t, std::shared_ptr<SocketSession>> sessions_ GUARDED_BY(mutex_);
  // Hello deadlines of the sessions in their handshake, nearest first.
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_ GUARDED_BY(mutex_);
  // Sessions whose read role waits for an idle thread (bytes of theirs are buffered).
  std::deque<std::shared_ptr<SocketSession>> ready_ GUARDED_BY(mutex_);
  bool sweeper_ GUARDED_BY(mutex_) = false;  // an idle thread waits for the nearest deadline
  // Threads reading or running a request; changed under mutex_, looked at without it too.
  std::atomic<int> serving_{0};
  // The count of threads, for a look without the lock.
  std::atomic<int> threads_now_{0};
  int next_thread_ GUARDED_BY(mutex_) = 0;
  std::map<int, std::thread> threads_ GUARDED_BY(mutex_);  // running
  std::vector<std::thread> left_ GUARDED_BY(mutex_);       // left, not yet joined
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SERVING_POOL_H_
