#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "interface_version.h"
#include "report.h"
#include "server_stub.h"
#include "tavk/error_server_marshaller.h"
#include "tavkscannererror/module_constants.h"
#include "tavkscannererror/server_marshaller.h"
#include "zolv2/marshallers.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

using proglibs::zolv2::ByteStream;
using proglibs::zolv2::ConnectionHandler;
using proglibs::zolv2::IntMarshaller;
using proglibs::zolv2::IStub;
using proglibs::zolv2::StringMarshaller;

namespace {
constexpr int kUnsupportedMethodLine = 103;
constexpr int kNegativeCountLine = 121;
}  // namespace

ServerStub::ServerStub(void* identity, int id, std::shared_ptr<ConnectionHandler> handler,
                       std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServer> server)
    : instancePointer(identity),
      objectId(id),
      implementation(std::move(server)),
      connectionHandler(std::move(handler)),
      brokers(std::move(brokers)),
      referenceCount(1),
      moduleId(connectionHandler->GetModuleId(std::string(ModuleName))) {}

ServerStub::~ServerStub() {
  brokers.reset();
  connectionHandler.reset();
  implementation.reset();
}

int ServerStub::GetId() { return objectId; }

void* ServerStub::GetInstancePointer() { return instancePointer; }

std::shared_ptr<ByteStream> ServerStub::Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> handler) {
  std::shared_ptr<ByteStream> reply;
  request->Read(1);  // module id: the connection already routed the request to this stub
  std::int32_t method;
  std::memcpy(&method, request->Read(sizeof method), sizeof method);

  switch (method) {
    case MethodConnect: {
      const std::string& version = ServerInterfaceVersion();
      reply = handler->Allocate(ServerMarshaller::SizeOf(implementation) +
                                StringMarshaller::SizeOf(version));
      handler->Free(std::move(request));
      ServerMarshaller::Encode(reply, implementation, handler, brokers);
      StringMarshaller::Encode(reply, version, handler);
      break;
    }
    case MethodRelease: {
      int count = IntMarshaller::Decode(request, handler);
      ReleaseReferences(count);
      reply = handler->Allocate(0);
      handler->Free(std::move(request));
      break;
    }
    case MethodGet: {
      handler->Free(std::move(request));
      // A stub without an implementation answers with the empty reference.
      std::shared_ptr<tavk::IErrorServer> result;
      if (implementation) result = implementation->get();
      // SizeOf only looks at the result: it is given a pointer to it that owns nothing, so
      // the count of the implementation's error server, which every connection shares, is not
      // written for it.
      reply = handler->Allocate(tavk::ErrorServerMarshaller::SizeOf(
          std::shared_ptr<tavk::IErrorServer>(std::shared_ptr<void>(), result.get())));
      tavk::ErrorServerMarshaller::Encode(
          reply, std::move(result), handler,
          std::static_pointer_cast<tavk::InterfaceBrokers>(brokers));
      break;
    }
    default:
      detail::ReportFatal(__FILE__, kUnsupportedMethodLine,
                          "qel::iface::tavkscannererror::ServerStub::Receive",
                          "Unsupported method");
      // Given back like every other request, so a peer cannot leak server memory with them.
      handler->Free(std::move(request));
      break;
  }
  return reply;
}

void ServerStub::IncreaseReferenceCount() {
  // Not in the Part's text, which only says "increase": one increase past INT_MAX would be an
  // overflow (undefined behaviour), in practice a wrap to INT_MIN that a later decrease
  // reports as negative and the implementation is let go under its users. A peer can send
  // that many references, so the count stops at INT_MAX; the counts above are lost, which only
  // keeps the implementation alive longer.
  if (referenceCount < std::numeric_limits<int>::max()) ++referenceCount;
}

int ServerStub::DecreaseReferenceCount(int count) {
  // A negative count would raise the count and pin the implementation for ever: refused.
  // Subtracting in 64 bits keeps a huge count from overflowing.
  const std::int64_t left = static_cast<std::int64_t>(referenceCount) - count;
  if (count < 0 || left < 0) {
    if (count >= 0) {
      referenceCount = left < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                              : static_cast<int>(left);
    }
    detail::ReportFatal(__FILE__, kNegativeCountLine,
                        "qel::iface::tavkscannererror::ServerStub::DecreaseReferenceCount",
                        "Negative reference count");
    return referenceCount;
  }
  referenceCount = static_cast<int>(left);
  return referenceCount;
}

bool ServerStub::IsAlive(int /*cookie*/) { return true; }

void ServerStub::ReleaseReferences(int count) {
  std::string name(RootObjectName);
  std::shared_ptr<IStub> self = shared_from_this();
  connectionHandler->DecreaseStubReferenceCount(std::move(self), count, std::move(name));
}

std::shared_ptr<IServer> ServerStub::GetImplementation() { return implementation; }

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel
