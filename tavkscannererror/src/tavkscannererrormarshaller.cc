#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "report.h"
#include "tavkscannererror/module_constants.h"
#include "tavkscannererror/server_marshaller.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

using proglibs::zolv2::ByteStream;
using proglibs::zolv2::ConnectionHandler;
using proglibs::zolv2::IProxy;
using proglibs::zolv2::IStub;

namespace {

constexpr int kDecodeFailedLine = 64;

// The id written for a reference that names no object on the connection: the id the
// base module uses for its empty reference, which no stub or proxy ever has.
constexpr std::int32_t kNoObject = -1;

// The helpers below share no ownership: they take what they use by plain pointer or
// reference, and std::shared_ptr (by value) only where they keep or pass one on.
InterfaceBroker* BrokerOf(const InterfaceBrokers* brokers) {
  return brokers != nullptr ? brokers->broker.get() : nullptr;
}

void WriteId(ByteStream& stream, std::int32_t id) { stream.Write(&id, sizeof id); }

std::shared_ptr<IStub> FindOrMakeStub(std::shared_ptr<IServer> server, ConnectionHandler& handler,
                                      std::shared_ptr<InterfaceBrokers> brokers) {
  void* identity = server.get();
  return handler.GetOrCreateStub(
      identity, std::string(RootObjectName),
      [server = std::move(server), brokers = std::move(brokers)](
          void* object, int id,
          std::shared_ptr<ConnectionHandler> connection) -> std::shared_ptr<IStub> {
        InterfaceBroker* broker = BrokerOf(brokers.get());
        if (broker == nullptr) return nullptr;
        return broker->makeServerStub(object, id, std::move(connection), brokers, server);
      });
}

std::shared_ptr<IProxy> FindOrMakeProxy(int id, ConnectionHandler& handler,
                                        std::shared_ptr<InterfaceBrokers> brokers) {
  return handler.GetOrCreateProxy(
      id,
      [brokers = std::move(brokers)](
          int object, std::shared_ptr<ConnectionHandler> connection) -> std::shared_ptr<IProxy> {
        InterfaceBroker* broker = BrokerOf(brokers.get());
        if (broker == nullptr) return nullptr;
        return broker->makeServerProxy(object, std::move(connection), brokers);
      });
}

}  // namespace

void ServerMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::shared_ptr<IServer> server,
                              std::shared_ptr<ConnectionHandler> handler,
                              std::shared_ptr<InterfaceBrokers> brokers) {
  std::int32_t id = kNoObject;
  if (handler->IsServer()) {
    if (server) {
      std::shared_ptr<IStub> stub = FindOrMakeStub(std::move(server), *handler, std::move(brokers));
      if (stub) id = stub->GetId();
    }
  } else {
    std::shared_ptr<IProxy> proxy = std::dynamic_pointer_cast<IProxy>(server);
    if (proxy) id = proxy->GetId();
  }
  WriteId(*stream, id);
}

std::shared_ptr<IServer> ServerMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                                  std::shared_ptr<ConnectionHandler> handler,
                                                  std::shared_ptr<InterfaceBrokers> brokers) {
  std::shared_ptr<IServer> result;
  std::int32_t id;
  std::memcpy(&id, stream->Read(sizeof id), sizeof id);
  if (handler->IsServer()) {
    InterfaceBroker* broker = BrokerOf(brokers.get());
    if (broker != nullptr) result = broker->getServerInstance(handler->GetStub(id));
  } else if (id != kNoObject) {
    // No proxy is made for the id that names nothing: it would release an object that is not.
    result = std::dynamic_pointer_cast<IServer>(FindOrMakeProxy(id, *handler, std::move(brokers)));
  }
  if (!result) {
    detail::ReportFatal(__FILE__, kDecodeFailedLine,
                        "qel::iface::tavkscannererror::ServerMarshaller::Decode",
                        "Failed to decode Server");
  }
  return result;
}

int ServerMarshaller::SizeOf(std::shared_ptr<IServer> /*server*/) { return 4; }

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel
