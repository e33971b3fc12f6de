// The client end of one connection: streams, module ids, the proxy table, and Send over the
// connection's Transport.
//
// Owned by std::shared_ptr by the proxies of the connection (the runtime's proxy table holds
// proxies weakly, so the connection ends when its last proxy goes). Thread-safe.
#ifndef ZOLV2_SRC_CLIENT_CONNECTION_H_
#define ZOLV2_SRC_CLIENT_CONNECTION_H_

#include <memory>
#include <string>
#include <vector>

#include "transport.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ClientConnection : public ConnectionHandler,
                         public std::enable_shared_from_this<ClientConnection> {
 public:
  // `modules` is the module list given at connect; module ids are indexes into it.
  static std::shared_ptr<ClientConnection> Create(std::unique_ptr<Transport> transport,
                                                  std::vector<std::string> modules);
  // Closes the transport.
  ~ClientConnection() override;

  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  unsigned char GetModuleId(std::string module) override;
  bool IsServer() override;
  std::shared_ptr<IStub> GetStub(int id) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* identity, std::string name,
                                         StubFactory factory) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int id, ProxyFactory factory) override;
  void RemoveProxy(int id) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string name) override;

  // Proxy table entries now (live or not yet removed), for tests.
  int ProxyEntryCountForTesting();

 private:
  ClientConnection(std::unique_ptr<Transport> transport, std::vector<std::string> modules);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CLIENT_CONNECTION_H_
