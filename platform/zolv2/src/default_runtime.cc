// The default runtime: servers registered in this process are reached over in-process
// connection pairs, every other server over the local socket transport.
#include <memory>
#include <utility>

#include "connection/client_connection.h"
#include "connection/server_connection.h"
#include "core/server_registry.h"
#include "inprocess/in_process_transport.h"
#include "socket/socket_runtime.h"
#include "zolv2/connector_runtime.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace {

class DefaultRuntime : public ConnectorRuntime {
 public:
  std::shared_ptr<ConnectionHandler> Connect(Connector& /*connector*/, const std::string& logTag,
                                             const std::string& address,
                                             const std::vector<std::string>& modules) override {
    if (address.empty() && detail::GetServerRegistry().Find(logTag)) {
      return detail::ClientConnection::Create(
          std::make_unique<detail::InProcessTransport>(
              detail::ServerConnection::Create(logTag, modules)),
          modules);
    }
    return detail::ConnectOverSocket(logTag, address, modules);
  }

  // Not kept: a client has no checksum to compare it with (it never sets one), so it would
  // travel nowhere; the root reply's interface version is the check between the two ends.
  void SetProtocolChecksum(Connector& /*connector*/, const std::string& /*checksum*/) override {}

  // The flag, the root object's name and the module list are the module's to give; the root
  // object is found by tag alone, and each client's hello names the modules of its connection.
  void RegisterServer(Connector& connector, const std::string& logTag, bool /*flag*/,
                      const std::string& /*rootName*/, void* identity, StubFactory rootStubFactory,
                      const std::vector<std::string>& /*modules*/) override {
    detail::Registration registration;
    registration.connector = &connector;
    registration.logTag = logTag;
    registration.identity = identity;
    registration.rootStubFactory = std::move(rootStubFactory);
    detail::ServerRegistry& registry = detail::GetServerRegistry();
    std::shared_ptr<const detail::Registration> replaced =
        registry.Register(std::move(registration));
    if (replaced && replaced->connector == &connector && replaced->logTag != logTag) {
      detail::StopListening(replaced->logTag);
    }
    try {
      detail::StartListening(logTag);
    } catch (...) {
      registry.Unregister(connector);
      throw;
    }
  }

  void UnregisterServer(Connector& connector) override {
    if (std::shared_ptr<const detail::Registration> withdrawn =
            detail::GetServerRegistry().Unregister(connector)) {
      detail::StopListening(withdrawn->logTag);
    }
  }
};

}  // namespace

std::shared_ptr<ConnectorRuntime> GetDefaultConnectorRuntime() {
  // Never destroyed: connectors unregister from static destructors.
  static auto* runtime = new std::shared_ptr<ConnectorRuntime>(std::make_shared<DefaultRuntime>());
  return *runtime;
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
