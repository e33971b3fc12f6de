// Owners of one shared object for the threads that hand it out, one per thread shard.
//
// Every copy of a std::shared_ptr writes the reference count in the object's control block, so
// threads that all copy the same pointer for each call write one cache line in turn. An owner
// of a shard is a std::shared_ptr with a control block of its own that holds the object: a
// thread copies its shard's owner, so threads of different shards write different counts, and
// the object lives as long as any copy of any owner. Owners are made on a shard's first use.
//
// Held by value by what files the object (a table entry, a transport). Thread-safe. The
// object is never destroyed here: dropping the owners releases what they hold of it, and its
// last owner is the caller's.
#ifndef ZOLV2_SRC_CORE_SHARD_OWNERS_H_
#define ZOLV2_SRC_CORE_SHARD_OWNERS_H_

#include <cstddef>
#include <memory>

#include "core/mutex.h"
#include "core/read_mostly_mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

template <typename T>
class ShardOwners {
 public:
  ShardOwners() = default;
  ShardOwners(const ShardOwners&) = delete;
  ShardOwners& operator=(const ShardOwners&) = delete;

  // A pointer to `object` (which the caller holds) owned through the calling thread's shard.
  // Equal to `object` as a pointer; `object` must be the same on every call.
  std::shared_ptr<T> ForThisThread(const std::shared_ptr<T>& object) {
    if (!object) return nullptr;
    Shard& shard = shards_[ThreadShard()];
    MutexLock lock(shard.mutex);
    if (!shard.owner) {
      shard.owner = std::shared_ptr<T>(std::make_shared<std::shared_ptr<T>>(object), object.get());
    }
    return shard.owner;
  }

 private:
  // A cache line each, so that threads of different shards write different lines.
  struct alignas(64) Shard {
    Mutex mutex;
    std::shared_ptr<T> owner GUARDED_BY(mutex);
  };
  Shard shards_[kShards];
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_SHARD_OWNERS_H_
