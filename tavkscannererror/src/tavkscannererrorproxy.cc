#include <utility>

#include "report.h"
#include "server_proxy.h"
#include "tavk/error_server_marshaller.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/marshallers.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

using proglibs::zolv2::ByteMarshaller;
using proglibs::zolv2::ByteStream;
using proglibs::zolv2::ConnectionHandler;
using proglibs::zolv2::IntMarshaller;

namespace {
constexpr int kLostConnectionLine = 84;
}  // namespace

ServerProxy::ServerProxy(int id, std::shared_ptr<ConnectionHandler> handler,
                         std::shared_ptr<InterfaceBrokers> brokers)
    : objectId(id),
      connectionHandler(std::move(handler)),
      brokers(std::move(brokers)),
      moduleId(connectionHandler->GetModuleId(std::string(ModuleName))),
      referenceCount(1) {}

ServerProxy::~ServerProxy() {
  try {
    ServerProxy::SendRelease();
  } catch (...) {
    // Nothing may leave a destructor; a release that could not be sent is the runtime's to
    // clean up when the connection closes.
  }
}

std::shared_ptr<ByteStream> ServerProxy::AllocateRequest(int size, int method) {
  std::shared_ptr<ByteStream> request = connectionHandler->Allocate(size);
  IntMarshaller::Encode(request, objectId, connectionHandler);
  ByteMarshaller::Encode(request, moduleId, connectionHandler);
  IntMarshaller::Encode(request, method, connectionHandler);
  return request;
}

std::shared_ptr<tavk::IErrorServer> ServerProxy::get() {
  std::shared_ptr<ByteStream> reply =
      connectionHandler->Send(AllocateRequest(RequestHeaderSize, MethodGet), true);
  std::shared_ptr<tavk::IErrorServer> result;
  if (!reply) {
    detail::ReportFatal(__FILE__, kLostConnectionLine,
                        "qel::iface::tavkscannererror::ServerProxy::get",
                        "The connection was lost unexpectedly during method call but "
                        "'Server.get' has a return value or out params!");
    // There is no reply to read; the empty one still goes back to the runtime.
    connectionHandler->Free(std::move(reply));
    return result;
  }
  result = tavk::ErrorServerMarshaller::Decode(
      reply, connectionHandler, std::static_pointer_cast<tavk::InterfaceBrokers>(brokers));
  connectionHandler->Free(std::move(reply));
  return result;
}

std::shared_ptr<ConnectionHandler> ServerProxy::GetConnectionHandler() { return connectionHandler; }

void ServerProxy::SendRelease() {
  std::shared_ptr<ByteStream> request = AllocateRequest(ReleaseRequestSize, MethodRelease);
  // No owner is left, so nothing can raise the count any more.
  IntMarshaller::Encode(request, referenceCount, connectionHandler);
  connectionHandler->Free(connectionHandler->Send(std::move(request), true));
  connectionHandler->RemoveProxy(objectId);
}

int ServerProxy::GetId() { return objectId; }

void ServerProxy::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(referenceCountMutex);
  ++referenceCount;
}

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel
