// The base module's broker: the factories of the objects that stand for IErrorServer references.
//
// Owned by a tavk::InterfaceBrokers record (std::unique_ptr). Stateless; thread-safe.
// Derive from it to have other proxies or stubs stand for the module's references.
#ifndef TAVK_INTERFACE_BROKER_H_
#define TAVK_INTERFACE_BROKER_H_

#include <memory>

#include "tavk/export.h"
#include "tavk/ierror_server.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace iface {
namespace tavk {

struct InterfaceBrokers;

class TAVK_EXPORT InterfaceBroker {
 public:
  InterfaceBroker() = default;
  InterfaceBroker(const InterfaceBroker&) = delete;
  InterfaceBroker& operator=(const InterfaceBroker&) = delete;
  virtual ~InterfaceBroker() = default;

  virtual std::shared_ptr<proglibs::zolv2::IProxy> makeErrorServerProxy(
      int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<proglibs::zolv2::IStub> makeErrorServerStub(
      void* identity, int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IErrorServer> server);
  // The implementation behind `stub`, or empty when it is no error-server stub.
  virtual std::shared_ptr<IErrorServer> getErrorServerInstance(
      std::shared_ptr<proglibs::zolv2::IStub> stub);
};

}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_INTERFACE_BROKER_H_
