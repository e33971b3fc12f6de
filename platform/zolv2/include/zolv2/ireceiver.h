// The receiver part of a connector in the runtime family: call logging, requests addressed to
// the connector itself, and the loss of a connection. A connector derives from it so that its
// table of virtual operations has the family's slot order (Connector, then this).
//
// This runtime calls none of the three: requests go to stubs through the connection's object
// table, and a lost connection shows as an empty reply. Connector implements them to do
// nothing; a module overrides none of them.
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
