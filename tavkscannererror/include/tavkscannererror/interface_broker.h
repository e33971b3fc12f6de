// The module's broker: the factories of the proxies and stubs that stand for IServer
// references on a connection. Derive from it, and install it in a record, to have other
// classes stand for them.
//
// Owned by an InterfaceBrokers record (std::unique_ptr). Stateless; the runtime calls it from
// any of its threads.
#ifndef TAVKSCANNERERROR_INTERFACE_BROKER_H_
#define TAVKSCANNERERROR_INTERFACE_BROKER_H_

#include <memory>

#include "tavkscannererror/export.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
class ConnectionHandler;
class IProxy;
class IStub;
}  // namespace zolv2
}  // namespace proglibs

namespace iface {
namespace tavkscannererror {

struct IServer;
struct InterfaceBrokers;

class TAVKSCANNERERROR_EXPORT InterfaceBroker {
 public:
  InterfaceBroker();
  InterfaceBroker(const InterfaceBroker&) = delete;
  InterfaceBroker& operator=(const InterfaceBroker&) = delete;
  virtual ~InterfaceBroker();

  // A new ServerProxy for remote object `id`, as its IProxy part.
  virtual std::shared_ptr<proglibs::zolv2::IProxy> makeServerProxy(
      int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  // A new ServerStub serving `server` as object `id`.
  virtual std::shared_ptr<proglibs::zolv2::IStub> makeServerStub(
      void* identity, int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServer> server);
  // The implementation `stub` serves, or empty when it is no ServerStub.
  virtual std::shared_ptr<IServer> getServerInstance(std::shared_ptr<proglibs::zolv2::IStub> stub);
};

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_INTERFACE_BROKER_H_
