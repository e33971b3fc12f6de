#include "zolv2/connect_error.h"
#include "zolv2/connector_runtime.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace {

// Until a transport is built in, nothing can be reached.
class UnreachableRuntime : public ConnectorRuntime {
 public:
  std::shared_ptr<ConnectionHandler> Connect(Connector&, const std::string& logTag,
                                             const std::string& address,
                                             const std::vector<std::string>&) override {
    throw ConnectError("zolv2: no server of " + logTag + " at address \"" + address + "\"");
  }
  void SetProtocolChecksum(Connector&, const std::string&) override {}
  void RegisterServer(Connector&, const std::string&, bool, const std::string&, void*,
                      StubFactory, const std::vector<std::string>&) override {}
  void UnregisterServer(Connector&) override {}
};

}  // namespace

std::shared_ptr<ConnectorRuntime> GetDefaultConnectorRuntime() {
  static auto* runtime = new std::shared_ptr<ConnectorRuntime>(std::make_shared<UnreachableRuntime>());
  return *runtime;
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
