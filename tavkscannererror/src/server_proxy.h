// ServerProxy: the client-side stand-in for one remote IServer object.
//
// Owned by std::shared_ptr (made by InterfaceBroker::makeServerProxy); the runtime files it
// weakly by object id. Thread-safe: get() from any number of client threads at once;
// IncreaseReferenceCount from the runtime's threads. The last owner's thread sends the
// Release request from the destructor and waits for its reply.
#ifndef TAVKSCANNERERROR_SRC_SERVER_PROXY_H_
#define TAVKSCANNERERROR_SRC_SERVER_PROXY_H_

#include <memory>
#include <mutex>

#include "tavkscannererror/interface_brokers.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/connection_handler.h"
#include "zolv2/iproxy.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

class ServerProxy : public IServer, public proglibs::zolv2::IProxy {
 public:
  ServerProxy(int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
              std::shared_ptr<InterfaceBrokers> brokers);
  ServerProxy(const ServerProxy&) = delete;
  ServerProxy& operator=(const ServerProxy&) = delete;
  ServerProxy(ServerProxy&&) = delete;
  ServerProxy& operator=(ServerProxy&&) = delete;
  // Hands all counted references back in one Release request; never throws.
  ~ServerProxy() override;

  // One Get request; an empty reference, after a fatal report, when the connection is lost.
  std::shared_ptr<tavk::IErrorServer> get() override;
  virtual std::shared_ptr<proglibs::zolv2::ConnectionHandler> GetConnectionHandler();
  virtual void SendRelease();

  int GetId() override;
  void IncreaseReferenceCount() override;

 private:
  std::shared_ptr<proglibs::zolv2::ByteStream> AllocateRequest(int size, int method);

  const int objectId;
  const std::shared_ptr<proglibs::zolv2::ConnectionHandler> connectionHandler;
  const std::shared_ptr<InterfaceBrokers> brokers;
  const unsigned char moduleId;
  int referenceCount;  // guarded by referenceCountMutex (read unguarded once no owner is left)
  std::mutex referenceCountMutex;
};

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_SRC_SERVER_PROXY_H_
