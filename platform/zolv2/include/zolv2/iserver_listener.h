// The server-listener part of a connector in the runtime family: a client arrived, or
// listening ended. A connector derives from it so that its table of virtual operations has the
// family's slot order.
//
// This runtime calls neither: the socket runtime serves each client's connection itself, and
// the registration stays until it is withdrawn. Connector implements both to do nothing.
#ifndef ZOLV2_ISERVER_LISTENER_H_
#define ZOLV2_ISERVER_LISTENER_H_

#include <memory>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace Ipc {

class DataConnection;

class IServerListener {
 public:
  virtual ~IServerListener() = default;
  virtual void ClientConnected(std::shared_ptr<DataConnection> connection) = 0;
  virtual void Disconnected() = 0;

 protected:
  IServerListener() = default;
  IServerListener(const IServerListener&) = default;
  IServerListener& operator=(const IServerListener&) = default;
};

}  // namespace Ipc
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_ISERVER_LISTENER_H_
