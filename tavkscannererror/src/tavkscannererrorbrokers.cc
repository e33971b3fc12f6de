/*
 * Builds the two ends of a remote IServer: a proxy for the client and a stub for the server. The
 * marshaller and the connector reach these factories through an InterfaceBrokers object, whose
 * default set MakeInterfaceBrokers assembles.
 */
#include <utility>

#include "server_proxy.h"
#include "server_stub.h"
#include "tavkscannererror/interface_broker.h"
#include "tavkscannererror/interface_brokers.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

using proglibs::zolv2::ConnectionHandler;
using proglibs::zolv2::IProxy;
using proglibs::zolv2::IStub;

InterfaceBroker::InterfaceBroker() = default;

InterfaceBroker::~InterfaceBroker() = default;

std::shared_ptr<IProxy> InterfaceBroker::makeServerProxy(
    int id, std::shared_ptr<ConnectionHandler> handler, std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<ServerProxy>(id, std::move(handler), std::move(brokers));
}

std::shared_ptr<IStub> InterfaceBroker::makeServerStub(void* identity, int id,
                                                       std::shared_ptr<ConnectionHandler> handler,
                                                       std::shared_ptr<InterfaceBrokers> brokers,
                                                       std::shared_ptr<IServer> server) {
  return std::make_shared<ServerStub>(identity, id, std::move(handler), std::move(brokers),
                                      std::move(server));
}

// Turns a stub back into the local implementation behind it. An empty stub, or one of another
// type, fails the cast and yields an empty reference, which ServerMarshaller::Decode reports as
// fatal.
std::shared_ptr<IServer> InterfaceBroker::getServerInstance(std::shared_ptr<IStub> stub) {
  std::shared_ptr<ServerStub> serverStub = std::dynamic_pointer_cast<ServerStub>(stub);
  if (!serverStub) return nullptr;
  return serverStub->GetImplementation();
}

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  // The derived broker member hides the base's, hence the cast. Both must be filled: the proxy and
  // stub pass the base part to ErrorServerMarshaller for get().
  static_cast<tavk::InterfaceBrokers&>(*brokers).broker = std::make_unique<tavk::InterfaceBroker>();
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel
