#include "socket/server/thread_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/report.h"
#include "core/report_queue.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

ThreadPool::ThreadPool(const Limits& limits, std::function<void()> threadStarted)
    : limits_(limits), thread_started_(std::move(threadStarted)) {}

ThreadPool::~ThreadPool() {
  Stop();
  Join();
}

void ThreadPool::Start() {
  MutexLock lock(mutex_);
  for (int i = 0; i < std::max(limits_.idleThreads, 1); ++i) StartThread();
}

void ThreadPool::StartThread() {
  // Threads that left are joined here, so that they do not pile up.
  for (std::thread& thread : left_) thread.join();
  left_.clear();
  const int id = next_thread_++;
  std::thread& slot = threads_[id];
  try {
    slot = std::thread([this, id] { Run(id); });
  } catch (...) {
    threads_.erase(id);
    throw;
  }
}

void ThreadPool::Leave(int id) {
  auto self = threads_.find(id);
  if (self == threads_.end()) return;
  left_.push_back(std::move(self->second));
  threads_.erase(self);
}

void ThreadPool::Post(Kind kind, std::function<void()> task) {
  MutexLock lock(mutex_);
  if (stopping_ && kind == Kind::kRequest) return;
  tasks_.push_back(Task{kind, std::move(task)});
  if (idle_ > static_cast<int>(tasks_.size()) - 1) {
    work_.notify_one();
    return;
  }
  // Every thread runs a task, maybe one that blocks: another one takes this task.
  if (stopping_ || static_cast<int>(threads_.size()) >= limits_.maxThreads) return;
  try {
    StartThread();
  } catch (const std::system_error&) {
    // No thread to spare: the task waits for one of the others.
  }
}

bool ThreadPool::AnotherThreadIsIdle() const {
  return idle_now_.load(std::memory_order_relaxed) > 0;
}

bool ThreadPool::TakesRequests() {
  MutexLock lock(mutex_);
  return !stopping_;
}

void ThreadPool::Stop() {
  MutexLock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(),
                              [](const Task& task) { return task.kind == Kind::kRequest; }),
               tasks_.end());
  work_.notify_all();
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
    }
    if (threads.empty()) break;
    for (std::thread& thread : threads) thread.join();
  }
  // Clean-ups posted after the last thread left.
  std::deque<Task> rest;
  {
    MutexLock lock(mutex_);
    rest.swap(tasks_);
  }
  for (Task& task : rest) task.run();
}

void ThreadPool::Run(int id) {
  if (thread_started_) thread_started_();
  UniqueLock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) {
        Leave(id);
        return;
      }
      ++idle_;
      idle_now_.store(idle_, std::memory_order_relaxed);
      const bool may_leave = static_cast<int>(threads_.size()) > limits_.idleThreads;
      bool timed_out = false;
      const auto until = std::chrono::steady_clock::now() + limits_.idleThreadTimeout;
      while (!stopping_ && tasks_.empty() && !timed_out) {
        if (!may_leave) {
          work_.wait(lock);
        } else if (work_.wait_until(lock, until) == std::cv_status::timeout) {
          timed_out = !stopping_ && tasks_.empty();
        }
      }
      --idle_;
      idle_now_.store(idle_, std::memory_order_relaxed);
      if (timed_out && static_cast<int>(threads_.size()) > limits_.idleThreads) {
        Leave(id);
        return;
      }
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task.run();
    } catch (...) {
      // Nothing may leave a runtime thread (that would end the process).
      try {
        ZOLV2_REPORT_LATER(kSocketProblem, "runtime thread failed: " + CurrentExceptionText());
      } catch (...) {
        // No memory for the text: the report is dropped.
      }
    }
    // The task's captures go before the lock is taken again.
    task.run = nullptr;
    lock.lock();
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
