/*
 * Sends requests over the transport and tells the caller's side, through NoteCallLostConnection,
 * whether a call lost the connection. Module ids and object tables come from TableConnection;
 * State keeps just the transport.
 */
#include "connection/client_connection.h"

#include <utility>

#include "connection/object_tables.h"
#include "core/call_settings.h"
#include "zolv2/call_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

struct ClientConnection::State {
  explicit State(std::unique_ptr<Transport> wire) : transport(std::move(wire)) {}

  const std::unique_ptr<Transport> transport;
};

std::shared_ptr<ClientConnection> ClientConnection::Create(std::unique_ptr<Transport> transport,
                                                           std::vector<std::string> modules) {
  return std::shared_ptr<ClientConnection>(
      new ClientConnection(std::move(transport), std::move(modules)));
}

ClientConnection::ClientConnection(std::unique_ptr<Transport> transport,
                                   std::vector<std::string> modules)
    : TableConnection(std::move(modules)), state_(std::make_unique<State>(std::move(transport))) {}

ClientConnection::~ClientConnection() {
  if (state_->transport) state_->transport->Close();
}

std::shared_ptr<ByteStream> ClientConnection::Send(std::shared_ptr<ByteStream> request, bool wait) {
  // Returns before any note is made, so an earlier note stays as it was.
  if (!request || !state_->transport) return nullptr;
  std::shared_ptr<ByteStream> reply;
  try {
    // The request is moved away here and must not be used afterwards.
    reply = state_->transport->CallWithOwned(std::move(request), wait);
  } catch (const CallError&) {
    NoteCallLostConnection(false);  // the connection is there; the call failed
    throw;
  }
  // An empty reply means a lost connection only when one was awaited: with wait true, null notes
  // true and a stream notes false; with wait false, nothing is noted.
  if (wait) NoteCallLostConnection(!reply);
  return reply;
}

bool ClientConnection::IsServer() { return false; }

int ClientConnection::ProxyEntryCountForTesting() { return Tables().ProxyEntryCount(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
