#include "connection/object_tables.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Locals that may hold the last reference to a stub or proxy are declared before the lock
// guard in each function, so they are dropped after the lock is released.

ObjectTables::ObjectTables(std::function<std::shared_ptr<ConnectionHandler>()> handler)
    : handler_(std::move(handler)) {}

std::shared_ptr<IStub> ObjectTables::GetStub(int id) const {
  SharedLock lock(mutex_);
  auto it = stubs_by_id_.find(id);
  return it == stubs_by_id_.end() ? nullptr : it->second.owners.ForThisThread(it->second.stub);
}

ObjectTables::StubEntry* ObjectTables::FindByKeyLocked(const StubKey& key) {
  auto id = stub_ids_by_key_.find(key);
  if (id == stub_ids_by_key_.end()) return nullptr;
  return &stubs_by_id_.at(id->second);
}

std::shared_ptr<IStub> ObjectTables::GetOrCreateStub(void* identity, const std::string& name,
                                                     const StubFactory& factory) {
  StubKey key(identity, name);
  {
    SharedLock lock(mutex_);
    if (StubEntry* filed = FindByKeyLocked(key)) {
      // Raises run side by side under the shared lock, so they are applied one at a time,
      // perhaps by another raising thread. A decrease holds the tables exclusively, so it
      // never overlaps a raise and finds every raise applied: the thread applying them holds
      // the shared lock until it is done.
      IStub* stub = filed->stub.get();
      filed->raises.Raise([stub](std::uint64_t raises) {
        for (; raises > 0; --raises) stub->IncreaseReferenceCount();
      });
      return filed->owners.ForThisThread(filed->stub);
    }
  }
  int id;
  {
    ExclusiveLock lock(mutex_);
    // Taken now, so an id is never handed out twice even if this stub loses a race.
    id = next_stub_id_++;
  }
  std::shared_ptr<IStub> made = factory(identity, id, handler_());
  if (!made) throw std::logic_error("zolv2: the stub factory of " + name + " made no stub");
  ExclusiveLock lock(mutex_);
  if (StubEntry* filed = FindByKeyLocked(key)) {
    // Another thread filed one meanwhile; ours has counted nothing yet and just goes.
    filed->stub->IncreaseReferenceCount();
    return filed->stub;
  }
  if (closed_.load(std::memory_order_relaxed)) return made;
  stubs_by_id_.try_emplace(id, made, true, key);
  stub_ids_by_key_[key] = id;
  return made;
}

std::shared_ptr<IStub> ObjectTables::FileStub(int id, std::shared_ptr<IStub> stub) {
  ExclusiveLock lock(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return stub;
  auto it = stubs_by_id_.find(id);
  if (it != stubs_by_id_.end()) return it->second.stub;
  stubs_by_id_.try_emplace(id, stub, false, StubKey());
  return stub;
}

std::shared_ptr<IProxy> ObjectTables::GetOrCreateProxy(int id, const ProxyFactory& factory) {
  std::shared_ptr<IProxy> filed;
  {
    SharedLock lock(mutex_);
    auto it = proxies_.find(id);
    if (it != proxies_.end()) filed = it->second.lock();
  }
  if (filed) {
    // Ours is a strong reference, so the proxy cannot be releasing meanwhile.
    filed->IncreaseReferenceCount();
    return filed;
  }
  std::shared_ptr<IProxy> made = factory(id, handler_());
  if (!made) {
    throw std::logic_error("zolv2: the proxy factory of id " + std::to_string(id) +
                           " made no proxy");
  }
  ExclusiveLock lock(mutex_);
  std::weak_ptr<IProxy>& slot = proxies_[id];
  filed = slot.lock();
  // When another thread filed a live proxy meanwhile, ours stays unfiled rather than being
  // dropped: a dropped proxy would release the reference it stands for, which the other's
  // raised count would then release a second time. Each proxy releases what it counted.
  if (!filed) slot = made;
  return made;
}

void ObjectTables::RemoveProxy(int id) {
  ExclusiveLock lock(mutex_);
  auto it = proxies_.find(id);
  if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
}

void ObjectTables::DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count) {
  if (!stub) return;
  std::shared_ptr<IStub> removed;
  ExclusiveLock lock(mutex_);
  if (stub->DecreaseReferenceCount(count) > 0) return;
  auto it = stubs_by_id_.find(stub->GetId());
  if (it == stubs_by_id_.end() || it->second.stub != stub) return;
  removed = std::move(it->second.stub);
  if (it->second.has_key) stub_ids_by_key_.erase(it->second.key);
  stubs_by_id_.erase(it);
}

std::vector<std::shared_ptr<IStub>> ObjectTables::Close() {
  std::vector<std::shared_ptr<IStub>> stubs;
  ExclusiveLock lock(mutex_);
  closed_.store(true, std::memory_order_release);
  stubs.reserve(stubs_by_id_.size());
  for (auto& entry : stubs_by_id_) stubs.push_back(std::move(entry.second.stub));
  stubs_by_id_.clear();
  stub_ids_by_key_.clear();
  return stubs;
}

bool ObjectTables::IsClosed() const { return closed_.load(std::memory_order_acquire); }

int ObjectTables::StubCount() const {
  SharedLock lock(mutex_);
  return static_cast<int>(stubs_by_id_.size());
}

int ObjectTables::ProxyEntryCount() const {
  SharedLock lock(mutex_);
  return static_cast<int>(proxies_.size());
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
