// One end of a connection: streams, sending, module ids and the connection's object tables.
//
// Made by the runtime (a transport) and held by std::shared_ptr by every proxy and stub of the
// connection. Thread-safe: any thread may call any operation; Send blocks the calling thread
// only until its own reply arrives.
#ifndef ZOLV2_CONNECTION_HANDLER_H_
#define ZOLV2_CONNECTION_HANDLER_H_

#include <functional>
#include <memory>
#include <string>

#include "zolv2/byte_stream.h"
#include "zolv2/iproxy.h"
#include "zolv2/istub.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

class ConnectionHandler;

// Makes the stub for an object that has none yet on a connection: (identity, new id, handler).
using StubFactory =
    std::function<std::shared_ptr<IStub>(void*, int, std::shared_ptr<ConnectionHandler>)>;
// Makes the proxy for a remote id that has none yet on a connection: (id, handler).
using ProxyFactory =
    std::function<std::shared_ptr<IProxy>(int, std::shared_ptr<ConnectionHandler>)>;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // An empty stream with room for `size` bytes.
  virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;
  // Sends a request; with `wait`, returns its reply, or an empty pointer when the connection
  // is lost. The request belongs to the runtime from here on.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) = 0;
  // Takes back a stream that the caller received (a reply, or a request a stub has read).
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;
  // The id this connection gives a module name of the connection's module list.
  virtual unsigned char GetModuleId(std::string module) = 0;
  // True on the server side of the connection.
  virtual bool IsServer() = 0;
  // The connection's stub with this id, or empty.
  virtual std::shared_ptr<IStub> GetStub(int id) = 0;
  // The stub filed for `identity`, its count raised; or a new one from `factory`, filed.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* identity, std::string name,
                                                 StubFactory factory) = 0;
  // The live proxy filed for `id`, its count raised; or a new one from `factory`, filed weakly.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int id, ProxyFactory factory) = 0;
  // Forgets the proxy filed for `id`, unless a live proxy is filed there now.
  virtual void RemoveProxy(int id) = 0;
  // Lowers `stub`'s count by `count` (through DecreaseReferenceCount); a stub whose count
  // reaches zero leaves the table.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                          std::string name) = 0;

 protected:
  ConnectionHandler() = default;
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_CONNECTION_HANDLER_H_
