// What a listening transport tells the object that serves its clients: a client arrived, or
// listening ended.
//
// Implemented by the module's connector, owned by std::shared_ptr; the transport never owns
// it. Called by the runtime one at a time per listening transport.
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
