// ServerStub: dispatches the requests addressed to one IServer implementation on one
// connection, and counts the references to it that the connection's client holds.
//
// Owned by std::shared_ptr (made by InterfaceBroker::makeServerStub; filed in the connection's
// stub table); shares ownership of the implementation. The count operations are called by the
// runtime one at a time; Receive may come from any of its threads.
#ifndef TAVKSCANNERERROR_SRC_SERVER_STUB_H_
#define TAVKSCANNERERROR_SRC_SERVER_STUB_H_

#include <memory>

#include "tavkscannererror/interface_brokers.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/connection_handler.h"
#include "zolv2/istub.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

class ServerStub : public proglibs::zolv2::IStub, public std::enable_shared_from_this<ServerStub> {
 public:
  ServerStub(void* identity, int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
             std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServer> server);
  ServerStub(const ServerStub&) = delete;
  ServerStub& operator=(const ServerStub&) = delete;
  ServerStub(ServerStub&&) = delete;
  ServerStub& operator=(ServerStub&&) = delete;
  ~ServerStub() override;

  int GetId() override;
  void* GetInstancePointer() override;
  // The reply to one request, or an empty pointer for an unsupported method (reported).
  std::shared_ptr<proglibs::zolv2::ByteStream> Receive(
      std::shared_ptr<proglibs::zolv2::ByteStream> request,
      std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler) override;
  // Raises the count by one, up to INT_MAX, where it stays (see the definition).
  void IncreaseReferenceCount() override;
  // Lowers the count by `count` and returns what remains. A count below zero, or one that
  // would leave the count below zero, is reported; a negative one changes nothing.
  int DecreaseReferenceCount(int count) override;
  bool IsAlive(int cookie) override;

  // Has the runtime lower this stub's count by `count`; throws std::bad_weak_ptr when no
  // std::shared_ptr owns the stub.
  void ReleaseReferences(int count);
  std::shared_ptr<IServer> GetImplementation();

  // Puts the count where only 2^31 increases would take it.
  void SetReferenceCountForTesting(int count) { referenceCount = count; }

 private:
  void* const instancePointer;
  const int objectId;
  std::shared_ptr<IServer> implementation;
  std::shared_ptr<proglibs::zolv2::ConnectionHandler> connectionHandler;
  std::shared_ptr<InterfaceBrokers> brokers;
  int referenceCount;  // changed only by the runtime, one call at a time
  const unsigned char moduleId;
};

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_SRC_SERVER_STUB_H_
