#include "inprocess/in_process_transport.h"

#include <utility>

#include "core/mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The whole of `stream` as written (not only its unread part), in a fresh stream to be read.
std::shared_ptr<ByteStream> CopyOf(const ByteStream& stream) {
  return std::make_shared<ByteStream>(stream.Data(), stream.Size());
}

}  // namespace

InProcessTransport::InProcessTransport(std::shared_ptr<ServerConnection> server)
    : server_(std::move(server)) {}

InProcessTransport::~InProcessTransport() { Close(); }

std::shared_ptr<ByteStream> InProcessTransport::Call(const ByteStream& request, bool wait) {
  std::shared_ptr<ServerConnection> server;
  {
    MutexLock lock(mutex_);
    server = server_;
  }
  if (!server) return nullptr;
  std::shared_ptr<ByteStream> reply = server->Dispatch(CopyOf(request));
  if (!wait || !reply) return nullptr;
  {
    // Closed while the call ran: the connection is lost for this caller as well.
    MutexLock lock(mutex_);
    if (!server_) return nullptr;
  }
  return CopyOf(*reply);
}

void InProcessTransport::Close() {
  std::shared_ptr<ServerConnection> server;
  {
    MutexLock lock(mutex_);
    server = std::move(server_);
  }
  if (server) server->Close();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
