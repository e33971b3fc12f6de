#include "connection/server_connection.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "connection/object_tables.h"
#include "core/call_settings.h"
#include "core/report.h"
#include "core/report_limiter.h"
#include "core/report_queue.h"
#include "core/server_registry.h"
#include "wib/escape.h"
#include "zolv2/call_error.h"
#include "zolv2/stream_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// Requests a connection cannot serve are a peer's to make at will; their reports share one
// budget in the process. Never destroyed: servers may report until the process ends.
ReportLimiter* RequestReports() {
  static ReportLimiter* const limiter = new ReportLimiter;
  return limiter;
}

bool CurrentExceptionIsStreamError() {
  try {
    throw;
  } catch (const StreamError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct ServerConnection::State {
  explicit State(std::string tag) : logTag(std::move(tag)) {}

  const std::string logTag;
};

std::shared_ptr<ServerConnection> ServerConnection::Create(std::string logTag,
                                                           std::vector<std::string> modules) {
  return std::shared_ptr<ServerConnection>(
      new ServerConnection(std::move(logTag), std::move(modules)));
}

ServerConnection::ServerConnection(std::string logTag, std::vector<std::string> modules)
    : TableConnection(std::move(modules)), state_(std::make_unique<State>(std::move(logTag))) {}

ServerConnection::~ServerConnection() = default;

std::shared_ptr<ByteStream> ServerConnection::Dispatch(std::shared_ptr<ByteStream> request,
                                                       std::shared_ptr<ConnectionHandler> self) {
  if (Tables().IsClosed()) return nullptr;
  if (!request) {
    ZOLV2_REPORT_FROM_PEER(RequestReports(), kBadRequest,
                           "no request stream on a connection of " + state_->logTag);
    return nullptr;
  }
  if (request->Unread() < sizeof(std::int32_t)) {
    ZOLV2_REPORT_FROM_PEER(RequestReports(), kBadRequest,
                           "request of " + std::to_string(request->Size()) +
                               " bytes has no object id (" + state_->logTag + ")");
    return nullptr;
  }
  // Read as IntMarshaller would; no handler is needed for it.
  std::int32_t objectId;
  std::memcpy(&objectId, request->Read(sizeof objectId), sizeof objectId);
  std::shared_ptr<IStub> stub;
  try {
    stub = objectId == 0 ? RootStub() : Tables().GetStub(objectId);
    if (!stub) {
      if (objectId != 0) {
        ZOLV2_REPORT_FROM_PEER(
            RequestReports(), kBadRequest,
            "request for unknown object " + std::to_string(objectId) + " (" + state_->logTag + ")");
      }
      return nullptr;
    }
    // The stub is given this end's pointer by value: the caller's, or else the one copy of
    // it that a request makes.
    if (!self) self = shared_from_this();
    return stub->Receive(std::move(request), std::move(self));
  } catch (...) {
    const std::string text = CurrentExceptionText();
    ZOLV2_REPORT_FROM_PEER(RequestReports(), kBadRequest,
                           "object " + std::to_string(objectId) + " of " + state_->logTag +
                               " failed on a request: " + text);
    // A request cut short is the peer's bytes, not the implementation: answered with nothing.
    if (CurrentExceptionIsStreamError()) return nullptr;
    // Otherwise the caller is told what failed, in its own exception type (in one process
    // too, so that callers handle one type for both roads); the report stays the server's.
    throw RemoteCallError(wib::EscapeText(text, kMaxCallErrorText));
  }
}

std::shared_ptr<IStub> ServerConnection::RootStub() {
  if (std::shared_ptr<IStub> root = Tables().GetStub(0)) return root;
  // Filed under 0 alone: the reference the root stub writes into its reply is a stub of its
  // own, whose count the client's proxy balances.
  bool registered = false;
  std::shared_ptr<IStub> made =
      GetServerRegistry().MakeRootStub(state_->logTag, shared_from_this(), &registered);
  if (!registered) {
    ZOLV2_REPORT_FROM_PEER(RequestReports(), kBadRequest,
                           "no server of " + state_->logTag + " is registered");
    return nullptr;
  }
  if (!made) {
    ZOLV2_REPORT(kBadRequest, "the root stub factory of " + state_->logTag + " made no stub");
    return nullptr;
  }
  return Tables().FileStub(0, std::move(made));
}

void ServerConnection::Close() {
  // Dropped here, after the tables' lock is released.
  std::vector<std::shared_ptr<IStub>> stubs = Tables().Close();
  stubs.clear();
}

std::shared_ptr<ByteStream> ServerConnection::Send(std::shared_ptr<ByteStream> /*request*/,
                                                   bool /*wait*/) {
  // Servers of this family never call back into their clients.
  return nullptr;
}

// On this end only requests are freed, each once its stub has read what it takes: bytes left
// then are trailing bytes the client sent beyond its request. The request was served; the
// client is told by a report, and the connection stays.
void ServerConnection::Free(std::shared_ptr<ByteStream> stream) {
  if (stream && stream->Unread() > 0) {
    ZOLV2_REPORT_FROM_PEER(RequestReports(), kBadRequest,
                           std::to_string(stream->Unread()) +
                               " bytes after the end of a request of " +
                               std::to_string(stream->Size()) + " bytes (" + state_->logTag + ")");
  }
  TableConnection::Free(std::move(stream));
}

bool ServerConnection::IsServer() { return true; }

int ServerConnection::StubCountForTesting() { return Tables().StubCount(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
