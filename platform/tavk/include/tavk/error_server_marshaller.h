// Writes IErrorServer references into messages and reads them back.
//
// A reference is the 4-byte object id under which the connection knows the object: on the
// server side the id of the stub serving the implementation, on the client side the id of the
// proxy. The empty reference is the id -1, which never names an object.
#ifndef TAVK_ERROR_SERVER_MARSHALLER_H_
#define TAVK_ERROR_SERVER_MARSHALLER_H_

#include <memory>
#include <utility>

#include "tavk/export.h"
#include "tavk/ierror_server.h"
#include "tavk/interface_brokers.h"
#include "zolv2/byte_stream.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace iface {
namespace tavk {
namespace detail {

// The factories that the reference forms of ErrorServerMarshaller give the runtime: they make
// the stub or proxy of a first reference with the record's broker. They run, if at all, before
// the marshaller returns, so they hold references to its arguments: two references fit in a
// std::function's own storage, where copied shared_ptrs would cost a heap allocation. Not
// exported (unlike what a member of the exported class defines).
template <typename Brokers>
struct ErrorServerStubFactory {
  std::shared_ptr<proglibs::zolv2::IStub> operator()(
      void* object, int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler) const {
    InterfaceBrokers& record = *brokers;
    return record.broker->makeErrorServerStub(object, id, std::move(handler),
                                              std::shared_ptr<InterfaceBrokers>(brokers), server);
  }
  const std::shared_ptr<IErrorServer>& server;
  const std::shared_ptr<Brokers>& brokers;
};

template <typename Brokers>
struct ErrorServerProxyFactory {
  std::shared_ptr<proglibs::zolv2::IProxy> operator()(
      int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler) const {
    InterfaceBrokers& record = *brokers;
    return record.broker->makeErrorServerProxy(id, std::move(handler),
                                               std::shared_ptr<InterfaceBrokers>(brokers));
  }
  const std::shared_ptr<Brokers>& brokers;
};

}  // namespace detail

class TAVK_EXPORT ErrorServerMarshaller {
 public:
  static constexpr int kEmptyReference = -1;

  static void Encode(std::shared_ptr<proglibs::zolv2::ByteStream> stream,
                     std::shared_ptr<IErrorServer> server,
                     std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // The referenced object, or empty for the empty reference or one that names nothing (reported).
  static std::shared_ptr<IErrorServer> Decode(
      std::shared_ptr<proglibs::zolv2::ByteStream> stream,
      std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  static int SizeOf(std::shared_ptr<IErrorServer> server);

  // The same two on references, for the stubs and proxies that every call of a connection
  // runs through: they copy no shared pointer (a copy writes the count that all callers of the
  // object share). `brokers` is any record that derives from this module's; it is shared on
  // (converted to this module's record) only with a stub or proxy made for a first reference.
  template <typename Brokers>
  static void Encode(proglibs::zolv2::ByteStream& stream,
                     const std::shared_ptr<IErrorServer>& server,
                     proglibs::zolv2::ConnectionHandler& handler,
                     const std::shared_ptr<Brokers>& brokers) {
    EncodeReference(stream, server.get(), handler, BrokerOf(brokers.get()),
                    detail::ErrorServerStubFactory<Brokers>{server, brokers});
  }
  template <typename Brokers>
  static std::shared_ptr<IErrorServer> Decode(proglibs::zolv2::ByteStream& stream,
                                              proglibs::zolv2::ConnectionHandler& handler,
                                              const std::shared_ptr<Brokers>& brokers) {
    return DecodeReference(stream, handler, BrokerOf(brokers.get()),
                           detail::ErrorServerProxyFactory<Brokers>{brokers});
  }

 private:
  static InterfaceBroker* BrokerOf(InterfaceBrokers* brokers) {
    return brokers != nullptr ? brokers->broker.get() : nullptr;
  }
  // What Encode and Decode do; `factory` makes the stub or proxy of a first reference with
  // `broker`, which is empty when the record or its broker is.
  static void EncodeReference(proglibs::zolv2::ByteStream& stream, IErrorServer* server,
                              proglibs::zolv2::ConnectionHandler& handler, InterfaceBroker* broker,
                              const proglibs::zolv2::StubFactory& factory);
  static std::shared_ptr<IErrorServer> DecodeReference(
      proglibs::zolv2::ByteStream& stream, proglibs::zolv2::ConnectionHandler& handler,
      InterfaceBroker* broker, const proglibs::zolv2::ProxyFactory& factory);
};

}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_ERROR_SERVER_MARSHALLER_H_
