// The servers registered in this process, by log tag.
//
// One registry per process (GetServerRegistry). Thread-safe. A registration is kept as an
// immutable snapshot; the root stub factory is called outside the registry's lock, so a factory
// that calls back into the runtime cannot deadlock. Withdrawing a connector's registration waits
// for that connector's factory calls under way (but for one on the withdrawing thread itself), so
// once Unregister returns none of its factories runs or will run.
#ifndef ZOLV2_SRC_SERVER_REGISTRY_H_
#define ZOLV2_SRC_SERVER_REGISTRY_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "zolv2/connection_handler.h"
#include "zolv2/istub.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

class Connector;

namespace detail {

struct Registration {
  const Connector* connector = nullptr;  // never owned; identifies the registrant
  std::string logTag;
  void* identity = nullptr;  // never dereferenced
  StubFactory rootStubFactory;
};

class ServerRegistry {
 public:
  ServerRegistry() = default;
  ServerRegistry(const ServerRegistry&) = delete;
  ServerRegistry& operator=(const ServerRegistry&) = delete;

  // Files `registration` under its tag, replacing the connector's earlier one (and any other
  // connector's registration of the same tag). Returns the registration replaced, if any.
  std::shared_ptr<const Registration> Register(Registration registration);
  // Withdraws the connector's registration and waits for its root stub factory calls under way
  // on other threads; returns the registration, or empty when it had none.
  std::shared_ptr<const Registration> Unregister(const Connector& connector);
  // The current registration of `logTag`, or empty.
  std::shared_ptr<const Registration> Find(const std::string& logTag) const;

  // Makes a root stub for `handler` through the factory of `logTag`'s registration; the call
  // counts as under way until the factory returns. `*registered` tells whether there was a
  // registration (a factory may still make none).
  std::shared_ptr<IStub> MakeRootStub(const std::string& logTag,
                                      const std::shared_ptr<ConnectionHandler>& handler,
                                      bool* registered);

  // Called (outside the lock) when Unregister is about to wait for factory calls under way.
  void SetUnregisterWaitsHookForTesting(std::function<void()> hook);

 private:
  struct FactoryCall {
    const Connector* connector;
    std::thread::id thread;
  };
  bool CallsUnderWay(const Connector& connector) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable_any call_ended_;
  std::map<std::string, std::shared_ptr<const Registration>> by_tag_ GUARDED_BY(mutex_);
  std::vector<FactoryCall> calls_ GUARDED_BY(mutex_);
  std::function<void()> unregister_waits_hook_ GUARDED_BY(mutex_);
};

ServerRegistry& GetServerRegistry();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SERVER_REGISTRY_H_
