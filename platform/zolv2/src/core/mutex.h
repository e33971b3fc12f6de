// The runtime's mutex, annotated for clang's thread-safety analysis: fields marked
// GUARDED_BY(mutex) may only be touched with that mutex held, and a clang build with
// -Wthread-safety checks it. Other compilers see a plain std::mutex.
//
// Mutex is thread-safe, like the std::mutex it wraps. MutexLock holds one for its scope;
// UniqueLock may also release and retake it, and is what condition variables wait with
// (std::condition_variable_any). Locks are owned by the thread that made them.
#ifndef ZOLV2_SRC_CORE_MUTEX_H_
#define ZOLV2_SRC_CORE_MUTEX_H_

#include <mutex>

#if defined(__clang__)
#define ZOLV2_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZOLV2_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZOLV2_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZOLV2_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZOLV2_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZOLV2_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZOLV2_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZOLV2_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZOLV2_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZOLV2_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZOLV2_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZOLV2_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZOLV2_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) ZOLV2_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZOLV2_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` (a Mutex, or another of the runtime's lockable types) for its scope.
template <typename Lockable>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Lockable& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  ~ScopedLock() RELEASE() { mutex_.unlock(); }

 private:
  Lockable& mutex_;
};

using MutexLock = ScopedLock<Mutex>;

// A lock that may be released and taken again within its scope; a condition variable waits
// with it. Released at the end of the scope if held then.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  ~UniqueLock() RELEASE() {
    if (held_) mutex_.unlock();
  }

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }
  bool owns_lock() const { return held_; }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_MUTEX_H_
