// The wire of an in-process connection pair: each call's bytes are copied into a fresh
// stream and dispatched by the server end on the caller's thread; the reply's bytes come back
// in a fresh stream too, so in-process calls cross the same bytes a socket would carry.
//
// Owned by std::unique_ptr by its ClientConnection; it shares the ServerConnection until
// Close, which closes the server end (its stubs go). Thread-safe.
#ifndef ZOLV2_SRC_IN_PROCESS_TRANSPORT_H_
#define ZOLV2_SRC_IN_PROCESS_TRANSPORT_H_

#include <memory>

#include "connection/server_connection.h"
#include "connection/transport.h"
#include "core/mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class InProcessTransport : public Transport {
 public:
  explicit InProcessTransport(std::shared_ptr<ServerConnection> server);
  ~InProcessTransport() override;

  std::shared_ptr<ByteStream> Call(const ByteStream& request, bool wait) override;
  void Close() override;

 private:
  Mutex mutex_;
  std::shared_ptr<ServerConnection> server_ GUARDED_BY(mutex_);  // empty once closed
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_IN_PROCESS_TRANSPORT_H_
