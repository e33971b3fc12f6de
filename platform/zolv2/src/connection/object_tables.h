// The object tables of one connection end: stubs by id and by (identity, name), proxies by
// id (held weakly), and the ids handed out on the connection. ClientConnection and
// ServerConnection both keep their objects here.
//
// Owned by the connection (by value in its state). Thread-safe. Every caller of a connection
// looks objects up here, so the lookups (GetStub, and the hand-out of a filed stub or live
// proxy) take the tables' lock shared, which writes only the calling thread's own shard of
// it; filing and removing take it exclusively. Factories run with no lock held (they call back
// into the handler). Count changes of one stub come one at a time: raises are taken under the
// shared lock and applied one at a time by SerialRaises, a decrease takes the exclusive lock. A
// filed stub is handed out (by GetStub and GetOrCreateStub) as its owner for the calling thread's
// shard, so that the threads that find it write no common reference count. A stub or proxy is never
// destroyed under a lock (a stub's destructor releases an implementation whose destructor may call
// anything).
#ifndef ZOLV2_SRC_OBJECT_TABLES_H_
#define ZOLV2_SRC_OBJECT_TABLES_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/read_mostly_mutex.h"
#include "core/serial_raises.h"
#include "core/shard_owners.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ObjectTables {
 public:
  // `handler` gives the connection end that factories are handed; called only when a factory
  // runs, so a hand-out of a filed object copies no pointer of the connection.
  explicit ObjectTables(std::function<std::shared_ptr<ConnectionHandler>()> handler);
  ObjectTables(const ObjectTables&) = delete;
  ObjectTables& operator=(const ObjectTables&) = delete;
  ~ObjectTables() = default;

  // The stub filed under `id`, or empty.
  std::shared_ptr<IStub> GetStub(int id) const;

  // The stub filed for (identity, name) with its count raised; otherwise the factory's stub
  // for (identity, a new id, handler), filed. Ids start at 1 and are never reused. Throws
  // std::logic_error when the factory makes no stub.
  std::shared_ptr<IStub> GetOrCreateStub(void* identity, const std::string& name,
                                         const StubFactory& factory);

  // Files `stub` under `id` alone (not findable by identity), unless a stub is filed there
  // already; returns the stub filed. For the root object, id 0.
  std::shared_ptr<IStub> FileStub(int id, std::shared_ptr<IStub> stub);

  // The live proxy filed for `id` with its count raised; otherwise the factory's proxy for
  // (id, handler), filed weakly. Throws std::logic_error when the factory makes no proxy.
  std::shared_ptr<IProxy> GetOrCreateProxy(int id, const ProxyFactory& factory);

  // Forgets the entry of `id` if its proxy is gone; a live proxy filed afresh stays.
  void RemoveProxy(int id);

  // Lowers `stub`'s count by `count`; at zero or below the stub leaves the tables.
  void DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count);

  // Takes every stub out and files none from now on. The caller drops them with no lock held.
  std::vector<std::shared_ptr<IStub>> Close();
  bool IsClosed() const;

  int StubCount() const;
  int ProxyEntryCount() const;

 private:
  using StubKey = std::pair<void*, std::string>;
  struct StubEntry {
    StubEntry(std::shared_ptr<IStub> filed, bool keyed, StubKey filedKey)
        : stub(std::move(filed)), has_key(keyed), key(std::move(filedKey)) {}
    std::shared_ptr<IStub> stub;
    const bool has_key;
    const StubKey key;
    // Orders the raises of the stub's count, which run under the tables' lock shared.
    SerialRaises raises;
    // What lookups hand out: `stub` owned through the calling thread's shard.
    mutable ShardOwners<IStub> owners;
  };

  // The entry filed for `key`, or null.
  StubEntry* FindByKeyLocked(const StubKey& key) REQUIRES_SHARED(mutex_);

  const std::function<std::shared_ptr<ConnectionHandler>()> handler_;
  mutable ReadMostlyMutex mutex_;
  // Written under mutex_ held exclusively; read without it by IsClosed.
  std::atomic<bool> closed_{false};
  int next_stub_id_ GUARDED_BY(mutex_) = 1;
  std::map<int, StubEntry> stubs_by_id_ GUARDED_BY(mutex_);
  std::map<StubKey, int> stub_ids_by_key_ GUARDED_BY(mutex_);
  std::map<int, std::weak_ptr<IProxy>> proxies_ GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OBJECT_TABLES_H_
