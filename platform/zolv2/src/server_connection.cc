/*
 * Serves the requests of one connection. Dispatch reads an object id off the request, finds the
 * stub for it in the connection's tables and returns what that stub answers. Id 0 is the way in:
 * RootStub makes its stub from the server registry when none is filed yet, while another id must
 * already be in the tables. A failed lookup or a throwing stub ends as a report and a null reply.
 * The remaining stub and proxy methods work on the same tables, so what they file is what later
 * requests find.
 */
#include "server_connection.h"

#include <exception>
#include <utility>

#include "object_tables.h"
#include "server_registry.h"
#include "wib/wib.h"
#include "zolv2/marshallers.h"
#include "zolv2/stream_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// Error code of the runtime's fatal reports about requests it cannot serve.
constexpr int kBadRequest = 11101;
constexpr char kDispatch[] = "qel::proglibs::zolv2::detail::ServerConnection::Dispatch";

// Callers pass their own __LINE__, since the macro used in here would give the same line for each
// report. Reports from RootStub carry the name of Dispatch too, which is where it is called.
void ReportBadRequest(int line, const std::string& text) {
  wib_sds_log(__FILE__, line, kDispatch, "ZOLV2", wib_sds_fatal(1, kBadRequest, text.c_str()));
}

}  // namespace

// The tag and the module list are const, so reading them needs no lock; only the tables change
// while the connection lives.
struct ServerConnection::State {
  State(std::string tag, std::vector<std::string> module_list)
      : logTag(std::move(tag)), modules(std::move(module_list)) {}

  const std::string logTag;
  const std::vector<std::string> modules;
  ObjectTables tables;
};

// Connections need a shared_ptr owner from the start, because Dispatch, RootStub and the
// GetOrCreate methods call shared_from_this().
std::shared_ptr<ServerConnection> ServerConnection::Create(std::string logTag,
                                                           std::vector<std::string> modules) {
  return std::shared_ptr<ServerConnection>(
      new ServerConnection(std::move(logTag), std::move(modules)));
}

ServerConnection::ServerConnection(std::string logTag, std::vector<std::string> modules)
    : state_(std::make_unique<State>(std::move(logTag), std::move(modules))) {}

// Defined here, where State is complete, because deleting state_ needs the full type.
ServerConnection::~ServerConnection() = default;

std::shared_ptr<ByteStream> ServerConnection::Dispatch(std::shared_ptr<ByteStream> request) {
  if (state_->tables.IsClosed()) return nullptr;
  if (!request) {
    ReportBadRequest(__LINE__, "no request stream on a connection of " + state_->logTag);
    return nullptr;
  }
  // Keeps the connection and its tables alive until the call returns, even if the stub drops the
  // last other reference.
  std::shared_ptr<ServerConnection> self = shared_from_this();
  int objectId;
  try {
    objectId = IntMarshaller::Decode(request, self);
  } catch (const StreamError&) {
    ReportBadRequest(__LINE__, "request of " + std::to_string(request->Size()) +
                                   " bytes has no object id (" + state_->logTag + ")");
    return nullptr;
  }
  std::shared_ptr<IStub> stub;
  try {
    stub = objectId == 0 ? RootStub() : state_->tables.GetStub(objectId);
    if (!stub) {
      // For id 0 RootStub has already reported why there is no stub; a second report would only
      // repeat it.
      if (objectId != 0) {
        ReportBadRequest(__LINE__, "request for unknown object " + std::to_string(objectId) + " (" +
                                       state_->logTag + ")");
      }
      return nullptr;
    }
    // The stream is moved away here, so the handlers below name the object id and not the
    // request's size.
    return stub->Receive(std::move(request), self);
  } catch (const std::exception& e) {
    ReportBadRequest(__LINE__, "object " + std::to_string(objectId) + " of " + state_->logTag +
                                   " failed on a request: " + e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no text to add, but it must not escape to
    // the caller either.
    ReportBadRequest(__LINE__, "object " + std::to_string(objectId) + " of " + state_->logTag +
                                   " failed on a request");
  }
  return nullptr;
}

// Returns null only after reporting, which Dispatch relies on when it stays silent for id 0.
std::shared_ptr<IStub> ServerConnection::RootStub() {
  if (std::shared_ptr<IStub> root = state_->tables.GetStub(0)) return root;
  std::shared_ptr<const Registration> registration = GetServerRegistry().Find(state_->logTag);
  if (!registration || !registration->rootStubFactory) {
    ReportBadRequest(__LINE__, "no server of " + state_->logTag + " is registered");
    return nullptr;
  }
  // Filed under 0 alone: the reference the root stub writes into its reply is a stub of its
  // own, whose count the client's proxy balances.
  std::shared_ptr<IStub> made =
      registration->rootStubFactory(registration->identity, 0, shared_from_this());
  if (!made) {
    ReportBadRequest(__LINE__, "the root stub factory of " + state_->logTag + " made no stub");
    return nullptr;
  }
  // The result of FileStub is what counts from here on, as made has been moved from.
  return state_->tables.FileStub(0, std::move(made));
}

// A stub that a running Dispatch still holds outlives this call, until that Dispatch drops its own
// pointer.
void ServerConnection::Close() {
  // Dropped here, after the tables' lock is released.
  std::vector<std::shared_ptr<IStub>> stubs = state_->tables.Close();
  stubs.clear();
}

std::shared_ptr<ByteStream> ServerConnection::Allocate(int size) {
  return std::make_shared<ByteStream>(size);
}

std::shared_ptr<ByteStream> ServerConnection::Send(std::shared_ptr<ByteStream> /*request*/,
                                                   bool /*wait*/) {
  // Servers of this family never call back into their clients.
  return nullptr;
}

// Nothing to release: Allocate hands out a shared_ptr, and the last owner frees the stream.
void ServerConnection::Free(std::shared_ptr<ByteStream> /*stream*/) {}

unsigned char ServerConnection::GetModuleId(std::string module) {
  return ModuleIdOf(state_->modules, module);
}

bool ServerConnection::IsServer() { return true; }

std::shared_ptr<IStub> ServerConnection::GetStub(int id) { return state_->tables.GetStub(id); }

std::shared_ptr<IStub> ServerConnection::GetOrCreateStub(void* identity, std::string name,
                                                         StubFactory factory) {
  return state_->tables.GetOrCreateStub(identity, name, factory, shared_from_this());
}

std::shared_ptr<IProxy> ServerConnection::GetOrCreateProxy(int id, ProxyFactory factory) {
  return state_->tables.GetOrCreateProxy(id, factory, shared_from_this());
}

void ServerConnection::RemoveProxy(int id) { state_->tables.RemoveProxy(id); }

void ServerConnection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                                  std::string /*name*/) {
  state_->tables.DecreaseStubReferenceCount(stub, count);
}

int ServerConnection::StubCountForTesting() { return state_->tables.StubCount(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
