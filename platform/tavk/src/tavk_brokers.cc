/*
 * Builds the default proxies and stubs for error server references, and the record that holds the
 * broker making them. The marshaller reaches these factories through that record, so a derived
 * broker placed there changes what both sides create.
 */
#include <utility>

#include "error_server_proxy.h"
#include "error_server_stub.h"
#include "tavk/interface_broker.h"
#include "tavk/interface_brokers.h"

namespace qel {
namespace iface {
namespace tavk {

std::shared_ptr<proglibs::zolv2::IProxy> InterfaceBroker::makeErrorServerProxy(
    int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<detail::ErrorServerProxy>(id, std::move(handler), std::move(brokers));
}

std::shared_ptr<proglibs::zolv2::IStub> InterfaceBroker::makeErrorServerStub(
    void* identity, int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IErrorServer> server) {
  // Shared ownership from the start is what lets the stub call shared_from_this when it handles a
  // Release.
  return std::make_shared<detail::ErrorServerStub>(identity, id, std::move(handler),
                                                   std::move(brokers), std::move(server));
}

std::shared_ptr<IErrorServer> InterfaceBroker::getErrorServerInstance(
    std::shared_ptr<proglibs::zolv2::IStub> stub) {
  // An empty stub or one of another class gives empty here, so a broker making unrelated stubs
  // must override this method too.
  auto error_server_stub = std::dynamic_pointer_cast<detail::ErrorServerStub>(stub);
  return error_server_stub ? error_server_stub->GetImplementation() : nullptr;
}

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace tavk
}  // namespace iface
}  // namespace qel
