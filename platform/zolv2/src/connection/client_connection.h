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

#include "connection/table_connection.h"
#include "connection/transport.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ClientConnection : public TableConnection,
                         public std::enable_shared_from_this<ClientConnection> {
 public:
  // `modules` is the module list given at connect; module ids are indexes into it.
  static std::shared_ptr<ClientConnection> Create(std::unique_ptr<Transport> transport,
                                                  std::vector<std::string> modules);
  // Closes the transport.
  ~ClientConnection() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;
  bool IsServer() override;

  // Proxy table entries now (live or not yet removed), for tests.
  int ProxyEntryCountForTesting();

 protected:
  std::shared_ptr<ConnectionHandler> Self() override { return shared_from_this(); }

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
