// What a transport calls on the object that owns its connections: call logging, requests for
// the connector itself, and the loss of a connection.
//
// Implemented by the module's connector, owned by std::shared_ptr; a transport never owns it.
// Called by the runtime one at a time per connection.
#ifndef ZOLV2_IRECEIVER_H_
#define ZOLV2_IRECEIVER_H_

#include <memory>

namespace qel {
namespace proglibs {
namespace zolv2 {

class ByteStream;
class ConnectionHandler;

class IReceiver {
 public:
  virtual ~IReceiver() = default;
  virtual bool LogCall(unsigned int objectId, unsigned int methodId,
                       std::shared_ptr<ConnectionHandler> handler) = 0;
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler) = 0;

 protected:
  IReceiver() = default;
  IReceiver(const IReceiver&) = default;
  IReceiver& operator=(const IReceiver&) = default;
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_IRECEIVER_H_
