#include "core/server_registry.h"

#include <algorithm>
#include <utility>

#include "core/report.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

std::shared_ptr<const Registration> ServerRegistry::Register(Registration registration) {
  MutexLock lock(mutex_);
  // The connector's own earlier registration (under any tag) is the one reported as replaced:
  // the caller stops serving its tag. A registration of the same tag by another connector is
  // simply overwritten; the tag stays served.
  std::shared_ptr<const Registration> replaced;
  for (auto it = by_tag_.begin(); it != by_tag_.end(); ++it) {
    if (it->second->connector == registration.connector) {
      replaced = it->second;
      by_tag_.erase(it);
      break;
    }
  }
  auto& slot = by_tag_[registration.logTag];
  if (!replaced) replaced = slot;
  ZOLV2_TRACE("registered \"" + registration.logTag + "\"" +
              (replaced ? " in place of an earlier registration" : ""));
  slot = std::make_shared<const Registration>(std::move(registration));
  return replaced;
}

std::shared_ptr<const Registration> ServerRegistry::Unregister(const Connector& connector) {
  UniqueLock lock(mutex_);
  std::shared_ptr<const Registration> withdrawn;
  for (auto it = by_tag_.begin(); it != by_tag_.end(); ++it) {
    if (it->second->connector == &connector) {
      withdrawn = std::move(it->second);
      by_tag_.erase(it);
      break;
    }
  }
  // Also when nothing was filed: another connector may have taken the tag over while a call of
  // this one's factory was under way, and the connector may be going away.
  bool told = false;
  while (CallsUnderWay(connector)) {
    if (!told && unregister_waits_hook_) {
      told = true;
      std::function<void()> hook = unregister_waits_hook_;
      lock.unlock();
      hook();
      lock.lock();
      continue;
    }
    call_ended_.wait(lock);
  }
  if (withdrawn) ZOLV2_TRACE("unregistered \"" + withdrawn->logTag + "\"");
  return withdrawn;
}

bool ServerRegistry::CallsUnderWay(const Connector& connector) const {
  // A factory that withdraws its own registration (its connector dies in the call) must not
  // wait for itself.
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(calls_.begin(), calls_.end(), [&](const FactoryCall& call) {
    return call.connector == &connector && call.thread != self;
  });
}

std::shared_ptr<const Registration> ServerRegistry::Find(const std::string& logTag) const {
  MutexLock lock(mutex_);
  auto it = by_tag_.find(logTag);
  return it == by_tag_.end() ? nullptr : it->second;
}

std::shared_ptr<IStub> ServerRegistry::MakeRootStub(
    const std::string& logTag, const std::shared_ptr<ConnectionHandler>& handler,
    bool* registered) {
  std::shared_ptr<const Registration> registration;
  {
    MutexLock lock(mutex_);
    auto it = by_tag_.find(logTag);
    if (it != by_tag_.end()) registration = it->second;
    *registered = registration && registration->rootStubFactory;
    if (!*registered) return nullptr;
    calls_.push_back({registration->connector, std::this_thread::get_id()});
  }
  // Ends the call's record however the factory leaves, and wakes a waiting Unregister.
  struct CallRecord {
    ServerRegistry& registry;
    const Connector* connector;
    ~CallRecord() {
      MutexLock lock(registry.mutex_);
      const std::thread::id self = std::this_thread::get_id();
      auto it = std::find_if(registry.calls_.begin(), registry.calls_.end(),
                             [&](const FactoryCall& call) {
                               return call.connector == connector && call.thread == self;
                             });
      if (it != registry.calls_.end()) registry.calls_.erase(it);
      registry.call_ended_.notify_all();
    }
  } record{*this, registration->connector};
  return registration->rootStubFactory(registration->identity, 0, handler);
}

void ServerRegistry::SetUnregisterWaitsHookForTesting(std::function<void()> hook) {
  MutexLock lock(mutex_);
  unregister_waits_hook_ = std::move(hook);
}

ServerRegistry& GetServerRegistry() {
  // Never destroyed: connectors unregister from static destructors of other libraries.
  static ServerRegistry* registry = new ServerRegistry;
  return *registry;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
