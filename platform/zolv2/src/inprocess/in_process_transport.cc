#include "inprocess/in_process_transport.h"

#include <utility>

#include "zolv2/call_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The whole of `stream` as written (not only its unread part), in a fresh stream to be read.
std::shared_ptr<ByteStream> CopyOf(const ByteStream& stream) {
  return std::make_shared<ByteStream>(stream.Data(), stream.Size());
}

// `stream` itself when this is its only owner and it is unread, else a copy (see the header).
std::shared_ptr<ByteStream> Passed(std::shared_ptr<ByteStream> stream) {
  // Its bytes are ready by the time it is handed over (a copy reads them just the same); only
  // other owners' drops may still be in flight, and they cannot raise the count again.
  if (stream.use_count() == 1 && stream->ReadPosition() == 0) return stream;
  return CopyOf(*stream);
}

}  // namespace

InProcessTransport::InProcessTransport(std::shared_ptr<ServerConnection> server)
    : server_(std::move(server)) {}

InProcessTransport::~InProcessTransport() { Close(); }

std::shared_ptr<ByteStream> InProcessTransport::Call(const ByteStream& request, bool wait) {
  return CallWithOwned(CopyOf(request), wait);
}

std::shared_ptr<ByteStream> InProcessTransport::CallWithOwned(std::shared_ptr<ByteStream> request,
                                                              bool wait) {
  if (!server_ || closed_.load(std::memory_order_acquire)) return nullptr;
  std::shared_ptr<ByteStream> reply;
  try {
    reply = server_->Dispatch(Passed(std::move(request)), server_owners_.ForThisThread(server_));
  } catch (const RemoteCallError&) {
    // The caller of a waiting call gets it, as over a socket; one without a reply has no one
    // to tell (the server has reported it).
    if (wait) throw;
  }
  // Closed while the call ran: the connection is lost for this caller as well.
  if (!wait || !reply || closed_.load(std::memory_order_acquire)) return nullptr;
  return Passed(std::move(reply));
}

void InProcessTransport::Close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel) && server_) server_->Close();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
