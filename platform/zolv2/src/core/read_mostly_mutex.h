// A lock for data that many threads read at once and that changes rarely, where a lock word
// that every reader writes would be the bottleneck; and the thread shards it is made of.
//
// ReadMostlyMutex: a reader takes only the shard of its own thread (threads get shards in
// turn, so up to kShards threads never share one); a writer takes every shard. Readers of
// different threads thus write no common memory. Thread-safe and annotated like Mutex; locks
// are owned by the thread that took them, and a thread holding a shared ReadMostlyMutex must
// not take it exclusively.
#ifndef ZOLV2_SRC_CORE_READ_MOSTLY_MUTEX_H_
#define ZOLV2_SRC_CORE_READ_MOSTLY_MUTEX_H_

#include <atomic>
#include <cstddef>

#include "core/mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Threads are given shards in turn: up to kShards threads never share one.
inline constexpr std::size_t kShards = 16;

// The calling thread's shard, below kShards; fixed for the thread's life.
inline std::size_t ThreadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

class CAPABILITY("mutex") ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    for (Shard& shard : shards_) shard.mutex.lock();
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    for (std::size_t i = kShards; i > 0; --i) shards_[i - 1].mutex.unlock();
  }
  void lock_shared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS { OwnShard().mutex.lock(); }
  void unlock_shared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS { OwnShard().mutex.unlock(); }

 private:
  // A cache line each, so that readers' lock words never share one.
  struct alignas(64) Shard {
    Mutex mutex;
  };
  Shard& OwnShard() { return shards_[ThreadShard()]; }

  Shard shards_[kShards];
};

// Holds a ReadMostlyMutex shared for its scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(ReadMostlyMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() RELEASE_GENERIC() { mutex_.unlock_shared(); }

 private:
  ReadMostlyMutex& mutex_;
};

// Holds a ReadMostlyMutex exclusively for its scope.
using ExclusiveLock = ScopedLock<ReadMostlyMutex>;

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_READ_MOSTLY_MUTEX_H_
