// The wire under the client end of a connection: carries a request's bytes to the server end
// and brings its reply's bytes back.
//
// Owned by std::unique_ptr by the ClientConnection it serves. Thread-safe: several client
// threads call Call at once; each waits only for its own reply.
#ifndef ZOLV2_SRC_TRANSPORT_H_
#define ZOLV2_SRC_TRANSPORT_H_

#include <memory>

#include "zolv2/byte_stream.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class Transport {
 public:
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Carries the whole of `request` (object id first) to the server end. With `wait`, returns
  // the reply as a fresh stream ready to be read, or an empty pointer when the connection is
  // lost (now or earlier). Without `wait`, returns empty. A waiting call throws
  // RemoteCallError when the server's implementation failed on it, and DeadlineError when the
  // call deadline (SetCallDeadline) passed first; nothing else throws.
  virtual std::shared_ptr<ByteStream> Call(const ByteStream& request, bool wait) = 0;

  // Call for a request that the runtime owns from here on (the sender never frees it). A
  // transport that can pass the stream itself on instead of its bytes (in-process) overrides
  // it; others carry the bytes.
  virtual std::shared_ptr<ByteStream> CallWithOwned(std::shared_ptr<ByteStream> request,
                                                    bool wait) {
    return Call(*request, wait);
  }

  // Ends the connection: waiting calls return empty at once, later ones too.
  virtual void Close() = 0;

 protected:
  Transport() = default;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_TRANSPORT_H_
