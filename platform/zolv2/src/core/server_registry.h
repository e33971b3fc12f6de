// The servers registered in this process, by log tag.
//
// One registry per process (GetServerRegistry). Thread-safe. A registration is kept as an
// immutable snapshot: whoever needs the root stub factory takes the current snapshot and
// calls the factory outside the registry's lock, so a factory that calls back into the
// runtime cannot deadlock, and a withdrawn registration's factory is not called afterwards.
#ifndef ZOLV2_SRC_SERVER_REGISTRY_H_
#define ZOLV2_SRC_SERVER_REGISTRY_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolv2/connection_handler.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

class Connector;

namespace detail {

struct Registration {
  const Connector* connector = nullptr;  // never owned; identifies the registrant
  std::string logTag;
  bool flag = false;
  std::string rootName;
  void* identity = nullptr;  // never dereferenced
  StubFactory rootStubFactory;
  std::vector<std::string> modules;
  std::string protocolChecksum;
};

class ServerRegistry {
 public:
  ServerRegistry() = default;
  ServerRegistry(const ServerRegistry&) = delete;
  ServerRegistry& operator=(const ServerRegistry&) = delete;

  // Remembers the checksum a connector will register with.
  void SetProtocolChecksum(const Connector& connector, const std::string& checksum);
  // Files `registration` under its tag, replacing the connector's earlier one (and any other
  // connector's registration of the same tag). Returns the registration replaced, if any.
  std::shared_ptr<const Registration> Register(Registration registration);
  // Withdraws the connector's registration; returns it, or empty when it had none.
  std::shared_ptr<const Registration> Unregister(const Connector& connector);
  // The current registration of `logTag`, or empty.
  std::shared_ptr<const Registration> Find(const std::string& logTag) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Registration>> by_tag_;  // guarded by mutex_
  std::map<const Connector*, std::string> checksums_;                  // guarded by mutex_
};

ServerRegistry& GetServerRegistry();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SERVER_REGISTRY_H_
