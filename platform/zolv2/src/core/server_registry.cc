#include "core/server_registry.h"

#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void ServerRegistry::SetProtocolChecksum(const Connector& connector, const std::string& checksum) {
  std::lock_guard<std::mutex> lock(mutex_);
  checksums_[&connector] = checksum;
}

std::shared_ptr<const Registration> ServerRegistry::Register(Registration registration) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto checksum = checksums_.find(registration.connector);
  if (registration.protocolChecksum.empty() && checksum != checksums_.end()) {
    registration.protocolChecksum = checksum->second;
  }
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
  slot = std::make_shared<const Registration>(std::move(registration));
  return replaced;
}

std::shared_ptr<const Registration> ServerRegistry::Unregister(const Connector& connector) {
  std::lock_guard<std::mutex> lock(mutex_);
  checksums_.erase(&connector);
  for (auto it = by_tag_.begin(); it != by_tag_.end(); ++it) {
    if (it->second->connector == &connector) {
      std::shared_ptr<const Registration> withdrawn = std::move(it->second);
      by_tag_.erase(it);
      return withdrawn;
    }
  }
  return nullptr;
}

std::shared_ptr<const Registration> ServerRegistry::Find(const std::string& logTag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_tag_.find(logTag);
  return it == by_tag_.end() ? nullptr : it->second;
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
