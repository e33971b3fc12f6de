/*
 * Joins one transport to one set of object tables: requests leave through Send, while stubs and
 * proxies are found or made in the tables. The transport, the module list and the tables sit
 * together in State, which lives as long as the connection. The object has to be owned by a
 * shared_ptr, because it passes itself to the tables whenever a stub or proxy is asked for.
 */
#include "client_connection.h"

#include <utility>

#include "object_tables.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

struct ClientConnection::State {
  State(std::unique_ptr<Transport> wire, std::vector<std::string> module_list)
      : transport(std::move(wire)), modules(std::move(module_list)) {}

  // May be null; Send and the destructor test it before use.
  const std::unique_ptr<Transport> transport;
  const std::vector<std::string> modules;
  ObjectTables tables;
};

std::shared_ptr<ClientConnection> ClientConnection::Create(std::unique_ptr<Transport> transport,
                                                           std::vector<std::string> modules) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<ClientConnection>(
      new ClientConnection(std::move(transport), std::move(modules)));
}

ClientConnection::ClientConnection(std::unique_ptr<Transport> transport,
                                   std::vector<std::string> modules)
    : state_(std::make_unique<State>(std::move(transport), std::move(modules))) {}

ClientConnection::~ClientConnection() {
  // Members are destroyed after this body, so the tables still exist while the transport closes.
  if (state_->transport) state_->transport->Close();
}

std::shared_ptr<ByteStream> ClientConnection::Allocate(int size) {
  return std::make_shared<ByteStream>(size);
}

std::shared_ptr<ByteStream> ClientConnection::Send(std::shared_ptr<ByteStream> request, bool wait) {
  // Nothing is sent in these cases, and the caller gets an empty reply.
  if (!request || !state_->transport) return nullptr;
  return state_->transport->Call(*request, wait);
}

// The stream goes with its last shared_ptr.
void ClientConnection::Free(std::shared_ptr<ByteStream> /*stream*/) {}

unsigned char ClientConnection::GetModuleId(std::string module) {
  return ModuleIdOf(state_->modules, module);
}

bool ClientConnection::IsServer() { return false; }

std::shared_ptr<IStub> ClientConnection::GetStub(int id) { return state_->tables.GetStub(id); }

std::shared_ptr<IStub> ClientConnection::GetOrCreateStub(void* identity, std::string name,
                                                         StubFactory factory) {
  return state_->tables.GetOrCreateStub(identity, name, factory, shared_from_this());
}

std::shared_ptr<IProxy> ClientConnection::GetOrCreateProxy(int id, ProxyFactory factory) {
  return state_->tables.GetOrCreateProxy(id, factory, shared_from_this());
}

void ClientConnection::RemoveProxy(int id) { state_->tables.RemoveProxy(id); }

void ClientConnection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                                  std::string /*name*/) {
  state_->tables.DecreaseStubReferenceCount(stub, count);
}

int ClientConnection::ProxyEntryCountForTesting() { return state_->tables.ProxyEntryCount(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
