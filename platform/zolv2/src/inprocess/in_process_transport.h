// The wire of an in-process connection pair: each call is dispatched by the server end on the
// caller's thread. The request stream itself goes to the server end and the reply stream
// itself comes back when nobody else holds them and nothing of them was read; otherwise their
// bytes are copied into fresh streams, so the stub and the caller always get a stream of their
// own, read from its start, as a socket would give them.
//
// Owned by std::unique_ptr by its ClientConnection; it shares the ServerConnection for its
// whole life, and Close closes the server end (its stubs go). Thread-safe: calls take no lock
// but their thread shard's, and the server end's pointer that the stub is given is the one
// owned through the caller's thread shard, so callers of one connection share nothing here but
// the closed flag, which they only read.
#ifndef ZOLV2_SRC_IN_PROCESS_TRANSPORT_H_
#define ZOLV2_SRC_IN_PROCESS_TRANSPORT_H_

#include <atomic>
#include <memory>

#include "connection/server_connection.h"
#include "connection/transport.h"
#include "core/shard_owners.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class InProcessTransport : public Transport {
 public:
  explicit InProcessTransport(std::shared_ptr<ServerConnection> server);
  ~InProcessTransport() override;

  std::shared_ptr<ByteStream> Call(const ByteStream& request, bool wait) override;
  std::shared_ptr<ByteStream> CallWithOwned(std::shared_ptr<ByteStream> request,
                                            bool wait) override;
  void Close() override;

 private:
  const std::shared_ptr<ServerConnection> server_;
  ShardOwners<ServerConnection> server_owners_;  // of server_
  std::atomic<bool> closed_{false};
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_IN_PROCESS_TRANSPORT_H_
