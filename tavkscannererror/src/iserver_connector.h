// IServerConnector: the module's connector. Opens client connections with the root request and
// the version check, and keeps the server registration of the process.
//
// One per process, created at library load and owned by a module-wide std::shared_ptr; the root
// stub factory it registers holds it weakly. Thread-safe: Connect may run on many threads at
// once, and a registration change may overlap the runtime's calls of the root stub factory
// (UnregisterServer returns once none is under way); registration changes must not overlap
// each other (the caller's to order, as IServer says).
#ifndef TAVKSCANNERERROR_SRC_ISERVER_CONNECTOR_H_
#define TAVKSCANNERERROR_SRC_ISERVER_CONNECTOR_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavkscannererror/interface_brokers.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/connector.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

class IServerConnector : public proglibs::zolv2::Connector {
 public:
  IServerConnector();
  IServerConnector(const IServerConnector&) = delete;
  IServerConnector& operator=(const IServerConnector&) = delete;
  ~IServerConnector() override;

  std::shared_ptr<IServer> Connect(std::shared_ptr<InterfaceBrokers> brokers);
  std::shared_ptr<IServer> Connect(std::string address, std::shared_ptr<InterfaceBrokers> brokers);
  // On an exception the registration is withdrawn and the implementation let go of.
  void RegisterServer(std::shared_ptr<IServer> server, bool flag,
                      std::shared_ptr<InterfaceBrokers> brokers);
  void UnregisterServer();

  // The implementation the root stub factory would serve now.
  std::shared_ptr<IServer> GetServerForTesting();

 private:
  // What the runtime calls to make the root stub of a connection.
  std::shared_ptr<proglibs::zolv2::IStub> MakeRootStub(
      void* identity, int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);

  // Empties `server` and hands back what it held, for the caller to let go of outside the
  // lock.
  std::shared_ptr<IServer> TakeServer();

  // Held only while `server` is replaced or copied, never while calling out, so that a
  // registration change cannot race the runtime's call of the root stub factory.
  std::mutex serverMutex;
  std::shared_ptr<IServer> server;  // guarded by serverMutex
};

// The module's connector.
const std::shared_ptr<IServerConnector>& GetConnector();

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_SRC_ISERVER_CONNECTOR_H_
