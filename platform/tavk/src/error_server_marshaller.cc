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

InterfaceBroker* BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers) {
  return brokers ? brokers->broker.get() : nullptr;
}

void Write(const std::shared_ptr<ByteStream>& stream, std::int32_t id) {
  stream->Write(&id, sizeof id);
}

}  // namespace

void ErrorServerMarshaller::Encode(std::shared_ptr<ByteStream> stream,
                                   std::shared_ptr<IErrorServer> server,
                                   std::shared_ptr<ConnectionHandler> handler,
                                   std::shared_ptr<InterfaceBrokers> brokers) {
  if (!server) {
    Write(stream, kEmptyReference);
    return;
  }
  if (handler->IsServer()) {
    void* identity = server.get();
    InterfaceBroker* broker = BrokerOf(brokers);
    std::shared_ptr<IStub> stub;
    if (broker != nullptr) {
      // The factory runs, if at all, before GetOrCreateStub returns, so it may capture the
      // locals by reference: that fits in std::function's own storage, where captured
      // shared_ptrs would cost a heap allocation on every call.
      stub = handler->GetOrCreateStub(
          identity, detail::kErrorServerName,
          [&server, &brokers](void* object, int id, std::shared_ptr<ConnectionHandler> connection) {
            return brokers->broker->makeErrorServerStub(object, id, std::move(connection), brokers,
                                                        server);
          });
    }
    Write(stream, stub ? stub->GetId() : kEmptyReference);
    return;
  }
  std::shared_ptr<IProxy> proxy = std::dynamic_pointer_cast<IProxy>(server);
  Write(stream, proxy ? proxy->GetId() : kEmptyReference);
}

std::shared_ptr<IErrorServer> ErrorServerMarshaller::Decode(
    std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  std::int32_t id;
  std::memcpy(&id, stream->Read(sizeof id), sizeof id);
  if (id == kEmptyReference) return nullptr;
  std::shared_ptr<IErrorServer> result;
  InterfaceBroker* broker = BrokerOf(brokers);
  if (broker != nullptr) {
    if (handler->IsServer()) {
      result = broker->getErrorServerInstance(handler->GetStub(id));
    } else {
      // The factory runs, if at all, before GetOrCreateProxy returns, so it may capture
      // `brokers` by reference: that fits in std::function's own storage, where a captured
      // shared_ptr would cost a heap allocation on every call.
      result = std::dynamic_pointer_cast<IErrorServer>(handler->GetOrCreateProxy(
          id, [&brokers](int object, std::shared_ptr<ConnectionHandler> connection) {
            return brokers->broker->makeErrorServerProxy(object, std::move(connection), brokers);
          }));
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
