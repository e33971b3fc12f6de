// The threads that run clients' requests for one listener: the calls into implementations,
// which may block for as long as an implementation likes, and the runtime's own work that runs
// code of the module (the root request, whose stub factory is the module's, and the closing of
// connections, which may run an implementation's last release and destructor). The readiness
// loops never run any of it: the user's code never runs on a thread that reads the sockets.
//
// Owned by its SocketListener. Thread-safe. The pool keeps kIdleThreads for requests and one
// runtime thread, which runs the runtime's work only (never an implementation call), so that a
// new client gets its root reply even while every other thread is inside an implementation.
// The other threads take the runtime's work and requests in alternation while both wait (the
// runtime's work strictly first would let a flood of root requests starve every call). Each
// kind is taken from its connections in turn, so a burst on one connection delays another's
// next task by at most one per busy connection. When every thread runs a task and more wait, the
// pool starts another, up to kMaxThreads; a thread beyond kIdleThreads that stays idle for
// kIdleThreadMs leaves, and is joined by another pool thread outside the lock (never by a
// readiness loop, which must not wait).
#ifndef ZOLV2_SRC_SOCKET_THREAD_POOL_H_
#define ZOLV2_SRC_SOCKET_THREAD_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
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
  // How long the thread that answered a serial request waits for its readiness loop to hand it
  // the next serial request of any of the loop's sockets (HandTo), rather than go back to the
  // pool: a caller that calls again at once is served without a wake-up of the pool. The wait
  // ends sooner when another task waits for a thread.
  static constexpr int kLaneWaitMs = 2;
  // The first part of that wait, spent looking rather than asleep: a caller that calls again
  // at once has its request handed over within this, and the hand-off then costs no wake-up of
  // a sleeping thread (which would double the wake-ups on a serial call's way).
  static constexpr int kLaneSpinUs = 50;

  struct Limits {
    int idleThreads = kIdleThreads;
    int maxThreads = kMaxThreads;
    std::chrono::milliseconds idleThreadTimeout{kIdleThreadMs};
    std::chrono::milliseconds laneWait{kLaneWaitMs};
  };

  // What a task is:
  // - kRequest: an implementation call; does not start once the pool stops;
  // - kRuntime: the runtime's own work that runs the module's code (the root request); runs on
  //   the runtime thread, or a free one; does not start once the pool stops;
  // - kCleanUp: the closing of a connection; as kRuntime, but runs even after a stop, by Join
  //   at the latest.
  enum class Kind { kRequest, kRuntime, kCleanUp };

  // `threadStarted` is called first on every thread of the pool.
  ThreadPool(const Limits& limits, std::function<void()> threadStarted);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  const Limits& limits() const { return limits_; }

  // Starts the idle threads and the runtime thread; throws std::system_error when they cannot
  // be started.
  void Start();
  // Runs `task` on a thread of the pool. Requests of one `connection` are taken in turn with
  // those of the others; a task posted `ahead` goes before every task of its kind that waits
  // (a new client's first root request, which its handshake waits for, where the other
  // clients' root requests are only more of the same). Never waits for a thread (a readiness
  // loop posts).
  void Post(Kind kind, const void* connection, std::function<void()> task, bool ahead = false);

  // From a task running on a pool thread: once it returns, the thread waits up to
  // Limits::laneWait for a task handed to `key` (HandTo) before it takes other work, and runs
  // it. Any number of threads may linger for one key (a readiness loop: the threads that
  // answered its sockets' serial requests). A thread does not begin to linger while a task
  // waits for a thread; a task that comes to wait for one ends the wait of one lingering
  // thread, and a stop ends them all.
  void LingerAfterTask(const void* key);
  // Runs `task` on a thread lingering for `key`, the one that began last of those not yet
  // handed a task: false (nothing taken) when there is none.
  bool HandTo(const void* key, std::function<void()>& task);

  // No request starts from now on. Thread-safe, also from a pool thread.
  void Stop();
  // Runs the clean-ups left and waits for the threads after Stop; not from a pool thread.
  void Join();

  // Threads of the pool now, the runtime thread included.
  int ThreadCountForTesting();

 private:
  struct Task {
    Kind kind;
    std::function<void()> run;
  };
  // Tasks by connection, taken from the connections in turn. Not thread-safe: the pool's lock
  // guards it.
  class TurnQueue {
   public:
    // `ahead`: before every task waiting, its connection's turn first.
    void Push(const void* connection, Task task, bool ahead = false);
    bool Pop(Task* task);
    std::size_t size() const { return size_; }
    // Drops the tasks of `kind`, keeping the others in their order.
    void Drop(Kind kind);

   private:
    std::unordered_map<const void*, std::deque<Task>> queues_;
    std::deque<const void*> turns_;  // the connections with tasks, in turn
    std::size_t size_ = 0;
  };
  struct LingerShard;
  // A request thread's place for lingering (LingerAfterTask), its own for its life: a
  // hand-off finds it by key and wakes the one thread it is for, under its key's shard's lock
  // alone, so that a serial call's way takes neither the pool's lock nor an allocation. Its
  // fields but `ready` are guarded by that shard's mutex while it lingers.
  struct Lingering {
    const void* key = nullptr;     // null: not lingering
    LingerShard* shard = nullptr;  // the shard of `key`, while it lingers
    std::function<void()> task;
    std::condition_variable_any handed;  // a task was handed, it was released, or the pool stops
    std::atomic<bool> ready{false};      // a task was handed: for the look without the lock
    bool released = false;               // to take a task that waits for a thread: no hand-off
  };
  // The threads lingering for the keys of one shard, in the order they began. Keys (readiness
  // loops) are spread over shards so that the loops' hand-offs and their threads' lingering do
  // not all take one lock: with one lock for the pool, 8 loops and their threads spent a sixth
  // of the server's CPU waiting for it and waking its waiters.
  struct alignas(64) LingerShard {
    Mutex mutex;
    std::vector<Lingering*> lingering GUARDED_BY(mutex);
  };
  static constexpr std::size_t kLingerShards = 16;
  LingerShard& ShardOf(const void* key);
  // Ends every thread's lingering (the pool stops).
  void EndLingering();
  // Releases lingering threads, one for each task that waits for a thread and that no thread
  // released before takes: waking every lingering thread for one task would wake dozens to
  // have one of them take it.
  void ReleaseLingering() REQUIRES(mutex_);
  // Keeps waits_for_thread_ as TaskWaitsForAThread says.
  void NoteWaiting() REQUIRES(mutex_);
  void Run(int id);
  void RunRuntime();
  // Runs `task`, keeping every exception in (nothing may leave a thread of ours).
  static void RunGuarded(std::function<void()>& task);
  // The next task for a request thread (the runtime's work and requests in alternation), or
  // false.
  bool TakeTask(Task* task) REQUIRES(mutex_);
  // Tasks that no idle thread will take.
  bool TaskWaitsForAThread() const REQUIRES(mutex_);
  // Waits, while this thread lingers (LingerAfterTask), for a task handed to `self`: the task,
  // or null when none came.
  std::function<void()> AwaitHandOff(Lingering& self);
  void StartThread() REQUIRES(mutex_);
  // Moves the thread `id` to left_, taking the threads that left before it to `join`.
  void Leave(int id, std::vector<std::thread>* join) REQUIRES(mutex_);
  // The threads that left, to be joined outside the lock.
  std::vector<std::thread> TakeLeft() REQUIRES(mutex_);

  const Limits limits_;
  const std::function<void()> thread_started_;

  Mutex mutex_;
  std::condition_variable_any work_;          // a task came, or the pool stops
  std::condition_variable_any runtime_work_;  // a runtime task came, or the pool stops
  bool stopping_ GUARDED_BY(mutex_) = false;
  TurnQueue runtime_tasks_ GUARDED_BY(mutex_);
  TurnQueue requests_ GUARDED_BY(mutex_);
  int idle_ GUARDED_BY(mutex_) = 0;  // request threads waiting for a task
  // Request threads running the runtime's work, which is short: each takes a request next.
  int runtime_busy_ GUARDED_BY(mutex_) = 0;
  // Request threads started that have not yet looked for a task: each takes one as soon as it
  // runs, so a burst posted meanwhile (right after the pool starts or grows) starts no more.
  int starting_ GUARDED_BY(mutex_) = 0;
  // A task waits that no idle thread will take (TaskWaitsForAThread), for a thread about to
  // linger, which looks without the pool's lock.
  std::atomic<bool> waits_for_thread_{false};
  // A shard's mutex is taken after mutex_ when both are held, and never two shards' at once.
  LingerShard shards_[kLingerShards];
  std::atomic<int> released_{0};         // released, not yet gone to take work
  std::atomic<int> lingering_count_{0};  // threads lingering, in all shards
  // The pool stops: set before the shards are locked to tell their threads, looked at under a
  // shard's lock, so a thread that begins to linger then sees it.
  std::atomic<bool> lingering_ended_{false};
  int next_thread_ GUARDED_BY(mutex_) = 0;
  std::map<int, std::thread> threads_ GUARDED_BY(mutex_);  // running, the runtime's not counted
  std::vector<std::thread> left_ GUARDED_BY(mutex_);       // left, not yet joined
  std::thread runtime_thread_ GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_THREAD_POOL_H_
