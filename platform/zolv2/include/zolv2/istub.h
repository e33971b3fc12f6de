// Base of every server-side stub: what the runtime's stub table and dispatcher need of it.
//
// Owned by std::shared_ptr; the runtime's stub table of a connection holds it while its count
// is positive. The count operations of one stub are called by the runtime one at a time;
// Receive may come from any of its threads.
#ifndef ZOLV2_ISTUB_H_
#define ZOLV2_ISTUB_H_

#include <memory>

namespace qel {
namespace proglibs {
namespace zolv2 {

class ByteStream;
class ConnectionHandler;

class IStub {
 public:
  virtual ~IStub() = default;
  virtual int GetId() = 0;
  // The identity (address) of the object the stub serves; never dereferenced by the runtime.
  virtual void* GetInstancePointer() = 0;
  // Handles one request (object id already taken off) and returns the reply, or an empty
  // pointer when there is nothing to answer.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  virtual void IncreaseReferenceCount() = 0;
  // Lowers the count by `count` and returns what remains.
  virtual int DecreaseReferenceCount(int count) = 0;
  virtual bool IsAlive(int cookie) = 0;

 protected:
  IStub() = default;
  IStub(const IStub&) = default;
  IStub& operator=(const IStub&) = default;
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_ISTUB_H_
