// Base of every module's connector: the module's own code says what to connect to and what to
// register; this base hands it to the process's ConnectorRuntime.
//
// Held by std::shared_ptr (the runtime may need shared_from_this). Thread-safe as far as the
// runtime is; the derived connector keeps its own state.
#ifndef ZOLV2_CONNECTOR_H_
#define ZOLV2_CONNECTOR_H_

#include <memory>
#include <string>
#include <vector>

#include "zolv2/connection_handler.h"
#include "zolv2/export.h"
#include "zolv2/ireceiver.h"
#include "zolv2/iserver_listener.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

class ZOLV2_EXPORT Connector : public std::enable_shared_from_this<Connector>,
                               public IReceiver,
                               public Ipc::IServerListener {
 public:
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  bool LogCall(unsigned int objectId, unsigned int methodId,
               std::shared_ptr<ConnectionHandler> handler) override;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> handler) override;
  void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;
  void Disconnected() override;

 protected:
  Connector();
  // Withdraws a registration still in force, so the runtime never calls a factory of a
  // connector that is gone.
  ~Connector() override;

  // A handler for a new connection; never empty (throws ConnectError instead).
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string logTag, std::string address,
                                                 std::vector<std::string> modules);
  void SetProtocolChecksum(const std::string& checksum);
  void RegisterServerImpl(std::string logTag, bool flag, std::string rootName, void* identity,
                          StubFactory rootStubFactory, std::vector<std::string> modules);
  void UnregisterServerImpl();

 private:
  // The runtime this connector registered with, kept so that the registration is withdrawn
  // from the same runtime even if another one was installed since.
  std::shared_ptr<class ConnectorRuntime> registered_runtime_;
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_CONNECTOR_H_
