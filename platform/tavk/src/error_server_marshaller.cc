#include "tavk/error_server_marshaller.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "tavk_constants.h"
#include "wib/wib.h"

namespace qel {
namespace iface {
namespace tavk {

using proglibs::zolv2::ByteStream;
using proglibs::zolv2::ConnectionHandler;
using proglibs::zolv2::IProxy;
using proglibs::zolv2::IStub;

namespace {

void Write(ByteStream& stream, std::int32_t id) { stream.Write(&id, sizeof id); }

}  // namespace

void ErrorServerMarshaller::Encode(std::shared_ptr<ByteStream> stream,
                                   std::shared_ptr<IErrorServer> server,
                                   std::shared_ptr<ConnectionHandler> handler,
                                   std::shared_ptr<InterfaceBrokers> brokers) {
  Encode(*stream, server, *handler, brokers);
}

std::shared_ptr<IErrorServer> ErrorServerMarshaller::Decode(
    std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return Decode(*stream, *handler, brokers);
}

void ErrorServerMarshaller::EncodeReference(ByteStream& stream, IErrorServer* server,
                                            ConnectionHandler& handler, InterfaceBroker* broker,
                                            const proglibs::zolv2::StubFactory& factory) {
  if (server == nullptr) {
    Write(stream, kEmptyReference);
    return;
  }
  if (handler.IsServer()) {
    std::shared_ptr<IStub> stub;
    if (broker != nullptr) {
      stub = handler.GetOrCreateStub(static_cast<void*>(server), detail::kErrorServerName, factory);
    }
    Write(stream, stub ? stub->GetId() : kEmptyReference);
    return;
  }
  auto* proxy = dynamic_cast<IProxy*>(server);
  Write(stream, proxy != nullptr ? proxy->GetId() : kEmptyReference);
}

std::shared_ptr<IErrorServer> ErrorServerMarshaller::DecodeReference(
    ByteStream& stream, ConnectionHandler& handler, InterfaceBroker* broker,
    const proglibs::zolv2::ProxyFactory& factory) {
  std::int32_t id;
  std::memcpy(&id, stream.Read(sizeof id), sizeof id);
  if (id == kEmptyReference) return nullptr;
  std::shared_ptr<IErrorServer> result;
  if (broker != nullptr) {
    if (handler.IsServer()) {
      result = broker->getErrorServerInstance(handler.GetStub(id));
    } else {
      result = std::dynamic_pointer_cast<IErrorServer>(handler.GetOrCreateProxy(id, factory));
    }
  }
  if (!result) {
    wib_sds_log(__FILE__, __LINE__, "qel::iface::tavk::ErrorServerMarshaller::Decode",
                detail::kLogTag,
                wib_sds_fatal(1, detail::kModuleError, "Failed to decode ErrorServer"));
  }
  return result;
}

int ErrorServerMarshaller::SizeOf(std::shared_ptr<IErrorServer> /*server*/) { return 4; }

}  // namespace tavk
}  // namespace iface
}  // namespace qel
