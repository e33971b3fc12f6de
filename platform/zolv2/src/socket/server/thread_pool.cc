#include "socket/server/thread_pool.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include "core/report.h"
#include "core/report_queue.h"
#include "os/thread_name.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// What the task running on this thread asked for (LingerAfterTask); null: nothing.
thread_local const void* linger_key = nullptr;
// This request thread's place for lingering; null on other threads.
thread_local void* this_lingering = nullptr;
// This thread is a pool's runtime thread, which never runs an implementation call.
thread_local bool on_runtime_thread = false;
// The last task this thread took while both kinds waited was the runtime's.
thread_local bool took_runtime_last = false;

}  // namespace

ThreadPool::ThreadPool(const Limits& limits, std::function<void()> threadStarted)
    : limits_(limits), thread_started_(std::move(threadStarted)) {}

ThreadPool::~ThreadPool() {
  Stop();
  Join();
}

void ThreadPool::Start() {
  MutexLock lock(mutex_);
  runtime_thread_ = std::thread([this] { RunRuntime(); });
  for (int i = 0; i < std::max(limits_.idleThreads, 1); ++i) StartThread();
}

void ThreadPool::StartThread() {
  const int id = next_thread_++;
  std::thread& slot = threads_[id];
  try {
    slot = std::thread([this, id] { Run(id); });
  } catch (...) {
    threads_.erase(id);
    throw;
  }
  ++starting_;
  // Idle threads that were the pool's own look again whether they may leave.
  if (static_cast<int>(threads_.size()) > limits_.idleThreads) work_.notify_all();
}

void ThreadPool::Leave(int id, std::vector<std::thread>* join) {
  auto self = threads_.find(id);
  if (self == threads_.end()) return;
  join->swap(left_);
  left_.push_back(std::move(self->second));
  threads_.erase(self);
}

std::vector<std::thread> ThreadPool::TakeLeft() {
  std::vector<std::thread> left;
  left.swap(left_);
  return left;
}

void ThreadPool::TurnQueue::Push(const void* connection, Task task, bool ahead) {
  std::deque<Task>& queue = queues_[connection];
  if (ahead) {
    if (!queue.empty()) turns_.erase(std::find(turns_.begin(), turns_.end(), connection));
    turns_.push_front(connection);
    queue.push_front(std::move(task));
  } else {
    if (queue.empty()) turns_.push_back(connection);
    queue.push_back(std::move(task));
  }
  ++size_;
}

bool ThreadPool::TurnQueue::Pop(Task* task) {
  if (turns_.empty()) return false;
  const void* connection = turns_.front();
  turns_.pop_front();
  auto queue = queues_.find(connection);
  *task = std::move(queue->second.front());
  queue->second.pop_front();
  --size_;
  if (queue->second.empty()) {
    queues_.erase(queue);
  } else {
    turns_.push_back(connection);  // its next task after the other connections' next
  }
  return true;
}

void ThreadPool::TurnQueue::Drop(Kind kind) {
  for (auto entry = queues_.begin(); entry != queues_.end();) {
    std::deque<Task>& queue = entry->second;
    const std::size_t before = queue.size();
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [kind](const Task& task) { return task.kind == kind; }),
                queue.end());
    size_ -= before - queue.size();
    entry = queue.empty() ? queues_.erase(entry) : std::next(entry);
  }
  turns_.erase(std::remove_if(turns_.begin(), turns_.end(),
                              [this](const void* connection) {
                                return queues_.find(connection) == queues_.end();
                              }),
               turns_.end());
}

void ThreadPool::Post(Kind kind, const void* connection, std::function<void()> task, bool ahead) {
  MutexLock lock(mutex_);
  if (stopping_ && kind != Kind::kCleanUp) return;
  if (kind == Kind::kRequest) {
    requests_.Push(connection, Task{kind, std::move(task)}, ahead);
  } else {
    runtime_tasks_.Push(connection, Task{kind, std::move(task)}, ahead);
    runtime_work_.notify_one();
  }
  NoteWaiting();
  if (!TaskWaitsForAThread()) {
    work_.notify_one();
    return;
  }
  // A thread that waits for its socket's next request gives way.
  ReleaseLingering();
  // Every thread runs a task, maybe one that blocks: another one takes this request. The
  // runtime's work has the runtime thread, and a thread that runs some of it takes a request
  // next: a flood of root requests grows no pool.
  if (kind != Kind::kRequest || stopping_ ||
      requests_.size() <= static_cast<std::size_t>(idle_) +
                              static_cast<std::size_t>(runtime_busy_) +
                              static_cast<std::size_t>(starting_) ||
      static_cast<int>(threads_.size()) >= limits_.maxThreads) {
    return;
  }
  try {
    StartThread();
  } catch (const std::system_error&) {
    // No thread to spare: the task waits for one of the others.
  }
}

bool ThreadPool::TaskWaitsForAThread() const {
  return runtime_tasks_.size() + requests_.size() > static_cast<std::size_t>(idle_);
}

ThreadPool::LingerShard& ThreadPool::ShardOf(const void* key) {
  // Fibonacci hashing: loops' addresses differ in their middle bits only.
  const std::uint64_t hash =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
  return shards_[(hash >> 60) % kLingerShards];
}

void ThreadPool::LingerAfterTask(const void* key) {
  Lingering* self = static_cast<Lingering*>(this_lingering);
  if (self == nullptr || on_runtime_thread || limits_.laneWait.count() <= 0) return;
  if (waits_for_thread_.load(std::memory_order_relaxed)) return;
  LingerShard& shard = ShardOf(key);
  MutexLock lock(shard.mutex);
  if (lingering_ended_.load()) return;
  // Counted, then the flag looked at again (both in one order with a post's store of the flag
  // and its look at the count): a task posted since the look above has either seen this thread
  // counted, and looks for it in the shards (this shard's lock held until it is there), or set
  // the flag, which this thread sees now. It never lingers while that task waits.
  lingering_count_.fetch_add(1);
  if (waits_for_thread_.load()) {
    lingering_count_.fetch_sub(1);
    return;
  }
  self->key = key;
  self->shard = &shard;
  self->task = nullptr;
  self->ready.store(false, std::memory_order_relaxed);
  self->released = false;
  shard.lingering.push_back(self);
  linger_key = key;
}

bool ThreadPool::HandTo(const void* key, std::function<void()>& task) {
  LingerShard& shard = ShardOf(key);
  MutexLock lock(shard.mutex);
  if (lingering_ended_.load()) return false;
  // The thread that began to linger last is the likeliest to be still looking, and to take the
  // task without a wake-up.
  for (auto place = shard.lingering.rbegin(); place != shard.lingering.rend(); ++place) {
    Lingering* lingering = *place;
    if (lingering->key != key || lingering->task || lingering->released) continue;
    lingering->task = std::move(task);
    lingering->ready.store(true, std::memory_order_release);
    lingering->handed.notify_one();
    return true;
  }
  return false;
}

std::function<void()> ThreadPool::AwaitHandOff(Lingering& self) {
  linger_key = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + limits_.laneWait;
  const auto looked = start + std::chrono::microseconds(kLaneSpinUs);
  // Looked for without the lock first (only a hand-off sets it, and only this thread clears it).
  while (!self.ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < looked) {
    std::this_thread::yield();
  }
  LingerShard& shard = *self.shard;
  UniqueLock lock(shard.mutex);
  // A task that waits for a thread releases one that lingers (ReleaseLingering), this one
  // or another: the others linger on.
  while (!self.task && !self.released && !lingering_ended_.load()) {
    if (self.handed.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  shard.lingering.erase(std::find(shard.lingering.begin(), shard.lingering.end(), &self));
  lingering_count_.fetch_sub(1);
  if (self.released) released_.fetch_sub(1);
  self.key = nullptr;
  self.shard = nullptr;
  std::function<void()> task = std::move(self.task);
  self.task = nullptr;
  return task;
}

void ThreadPool::NoteWaiting() {
  // In one order with a lingering thread's count and its look at the flag (LingerAfterTask).
  waits_for_thread_.store(TaskWaitsForAThread());
}

bool ThreadPool::TakeTask(Task* task) {
  const bool both = runtime_tasks_.size() > 0 && requests_.size() > 0;
  const bool runtime = both ? !took_runtime_last : runtime_tasks_.size() > 0;
  if (both) took_runtime_last = runtime;
  return runtime ? runtime_tasks_.Pop(task) : requests_.Pop(task);
}

void ThreadPool::Stop() {
  MutexLock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  runtime_tasks_.Drop(Kind::kRuntime);
  requests_.Drop(Kind::kRequest);
  NoteWaiting();
  work_.notify_all();
  runtime_work_.notify_all();
  EndLingering();
}

void ThreadPool::EndLingering() {
  lingering_ended_.store(true);
  for (LingerShard& shard : shards_) {
    MutexLock lock(shard.mutex);
    for (Lingering* lingering : shard.lingering) lingering->handed.notify_one();
  }
}

void ThreadPool::ReleaseLingering() {
  // The flag this follows set (NoteWaiting): a thread not counted yet sees it. A flood of the
  // runtime's work, with nothing lingering, posts with every shard left alone.
  if (lingering_count_.load() == 0) return;
  const std::size_t waiting = runtime_tasks_.size() + requests_.size();
  for (LingerShard& shard : shards_) {
    MutexLock lock(shard.mutex);
    for (Lingering* lingering : shard.lingering) {
      if (waiting <= static_cast<std::size_t>(idle_) + static_cast<std::size_t>(released_.load())) {
        return;
      }
      if (lingering->task || lingering->released) continue;
      lingering->released = true;
      released_.fetch_add(1);
      lingering->handed.notify_one();
    }
  }
}

void ThreadPool::Join() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mutex_);
      for (auto& entry : threads_) threads.push_back(std::move(entry.second));
      threads_.clear();
      for (auto& thread : left_) threads.push_back(std::move(thread));
      left_.clear();
      if (runtime_thread_.joinable()) threads.push_back(std::move(runtime_thread_));
    }
    if (threads.empty()) break;
    for (std::thread& thread : threads) thread.join();
  }
  // Clean-ups posted after the last thread left.
  for (;;) {
    Task task;
    {
      MutexLock lock(mutex_);
      if (!runtime_tasks_.Pop(&task)) return;
    }
    RunGuarded(task.run);
  }
}

int ThreadPool::ThreadCountForTesting() {
  MutexLock lock(mutex_);
  return static_cast<int>(threads_.size()) + (runtime_thread_.joinable() ? 1 : 0);
}

void ThreadPool::RunGuarded(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // Nothing may leave a runtime thread (that would end the process).
    try {
      ZOLV2_REPORT_LATER(kSocketProblem, "runtime thread failed: " + CurrentExceptionText());
    } catch (...) {
      // No memory for the text: the report is dropped.
    }
  }
  // The task's captures go before the lock is taken again.
  task = nullptr;
}

void ThreadPool::RunRuntime() {
  NameCurrentThread("zolv2-runtime");
  on_runtime_thread = true;
  if (thread_started_) thread_started_();
  UniqueLock lock(mutex_);
  for (;;) {
    Task task;
    if (!runtime_tasks_.Pop(&task)) {
      if (stopping_) return;
      runtime_work_.wait(lock);
      continue;
    }
    lock.unlock();
    RunGuarded(task.run);
    lock.lock();
  }
}

void ThreadPool::Run(int id) {
  NameCurrentThread("zolv2-pool");
  if (thread_started_) thread_started_();
  Lingering self;
  this_lingering = &self;
  UniqueLock lock(mutex_);
  --starting_;
  for (;;) {
    Task task;
    if (TakeTask(&task)) {
      NoteWaiting();
      const bool runtime = task.kind != Kind::kRequest;
      if (runtime) ++runtime_busy_;
      lock.unlock();
      RunGuarded(task.run);
      if (runtime) {
        lock.lock();
        --runtime_busy_;
        lock.unlock();
      }
      // A task handed to this thread while it lingers runs here, and may linger again; the
      // pool's lock is not taken meanwhile.
      while (linger_key != nullptr) {
        std::function<void()> handed = AwaitHandOff(self);
        if (!handed) break;
        RunGuarded(handed);
      }
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (!left_.empty()) {
      // Joined here, outside the lock: never by a loop that posts.
      std::vector<std::thread> left = TakeLeft();
      lock.unlock();
      for (std::thread& thread : left) thread.join();
      lock.lock();
    }
    if (runtime_tasks_.size() > 0 || requests_.size() > 0 || stopping_) continue;
    // Idle: a thread beyond the pool's own leaves once it has been idle long enough, however
    // often it was woken meanwhile without a task.
    ++idle_;
    NoteWaiting();
    const auto until = std::chrono::steady_clock::now() + limits_.idleThreadTimeout;
    bool leave = false;
    while (!stopping_ && runtime_tasks_.size() == 0 && requests_.size() == 0) {
      if (static_cast<int>(threads_.size()) <= limits_.idleThreads) {
        work_.wait(lock);
      } else if (work_.wait_until(lock, until) == std::cv_status::timeout) {
        leave = !stopping_ && runtime_tasks_.size() == 0 && requests_.size() == 0 &&
                static_cast<int>(threads_.size()) > limits_.idleThreads;
        break;
      }
    }
    --idle_;
    NoteWaiting();
    if (leave) break;
  }
  // Leaving: the threads that left before this one are joined by it (outside the lock), this
  // one by the next to leave, or by Join.
  this_lingering = nullptr;
  std::vector<std::thread> join;
  Leave(id, &join);
  lock.unlock();
  for (std::thread& thread : join) thread.join();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
