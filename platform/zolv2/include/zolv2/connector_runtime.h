// The process-wide runtime behind every Connector: opening connections and keeping server
// registrations.
//
// One runtime is installed per process (SetConnectorRuntime); when none is installed the
// default runtime serves: servers registered in this process are reached over in-process
// connection pairs, others over the local socket transport. Tests install a recording runtime.
//
// Thread-safe: implementations are called from any thread.
#ifndef ZOLV2_CONNECTOR_RUNTIME_H_
#define ZOLV2_CONNECTOR_RUNTIME_H_

#include <memory>
#include <string>
#include <vector>

#include "zolv2/connection_handler.h"
#include "zolv2/export.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

class Connector;

class ConnectorRuntime {
 public:
  virtual ~ConnectorRuntime() = default;

  // A handler for a new connection to a server of `logTag` at `address` (empty: the default
  // endpoint), speaking `modules`. Never empty: throws ConnectError when no server is reached.
  virtual std::shared_ptr<ConnectionHandler> Connect(Connector& connector,
                                                     const std::string& logTag,
                                                     const std::string& address,
                                                     const std::vector<std::string>& modules) = 0;
  virtual void SetProtocolChecksum(Connector& connector, const std::string& checksum) = 0;
  // Makes `connector`'s server reachable; replaces an earlier registration of the connector.
  virtual void RegisterServer(Connector& connector, const std::string& logTag, bool flag,
                              const std::string& rootName, void* identity,
                              StubFactory rootStubFactory,
                              const std::vector<std::string>& modules) = 0;
  // Withdraws `connector`'s registration, if any; the root stub factory is not called after.
  virtual void UnregisterServer(Connector& connector) = 0;
};

// The installed runtime, or the default one. Never empty.
ZOLV2_EXPORT std::shared_ptr<ConnectorRuntime> GetConnectorRuntime();

// Installs `runtime` (empty: back to the default) and returns the one installed before.
ZOLV2_EXPORT std::shared_ptr<ConnectorRuntime> SetConnectorRuntime(
    std::shared_ptr<ConnectorRuntime> runtime);

// The default runtime of the process (in-process pairs, then local sockets).
ZOLV2_EXPORT std::shared_ptr<ConnectorRuntime> GetDefaultConnectorRuntime();

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_CONNECTOR_RUNTIME_H_
