// The object tables of one connection end: stubs by id and by (identity, name), proxies by
// id (held weakly), and the ids handed out on the connection. ClientConnection and
// ServerConnection both keep their objects here.
//
// Owned by the connection (by value in its state). Thread-safe. Factories run with no lock
// held (they call back into the handler); reference-count changes run under the table's lock,
// so those of one stub come one at a time; a stub or proxy is never destroyed under the lock
// (a stub's destructor releases an implementation whose destructor may call anything).
#ifndef ZOLV2_SRC_OBJECT_TABLES_H_
#define ZOLV2_SRC_OBJECT_TABLES_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ObjectTables {
 public:
  ObjectTables() = default;
  ObjectTables(const ObjectTables&) = delete;
  ObjectTables& operator=(const ObjectTables&) = delete;
  ~ObjectTables() = default;

  // The stub filed under `id`, or empty.
  std::shared_ptr<IStub> GetStub(int id) const;

  // The stub filed for (identity, name) with its count raised; otherwise the factory's stub
  // for (identity, a new id, handler), filed. Ids start at 1 and are never reused. Throws
  // std::logic_error when the factory makes no stub.
  std::shared_ptr<IStub> GetOrCreateStub(void* identity, const std::string& name,
                                         const StubFactory& factory,
                                         const std::shared_ptr<ConnectionHandler>& handler);

  // Files `stub` under `id` alone (not findable by identity), unless a stub is filed there
  // already; returns the stub filed. For the root object, id 0.
  std::shared_ptr<IStub> FileStub(int id, std::shared_ptr<IStub> stub);

  // The live proxy filed for `id` with its count raised; otherwise the factory's proxy for
  // (id, handler), filed weakly. Throws std::logic_error when the factory makes no proxy.
  std::shared_ptr<IProxy> GetOrCreateProxy(int id, const ProxyFactory& factory,
                                           const std::shared_ptr<ConnectionHandler>& handler);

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
    std::shared_ptr<IStub> stub;
    bool has_key = false;
    StubKey key;
  };

  std::shared_ptr<IStub> FindByKeyLocked(const StubKey& key) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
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
