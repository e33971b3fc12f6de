// Writes IErrorServer references into messages and reads them back.
//
// A reference is the 4-byte object id under which the connection knows the object: on the
// server side the id of the stub serving the implementation, on the client side the id of the
// proxy. The empty reference is the id -1, which never names an object.
#ifndef TAVK_ERROR_SERVER_MARSHALLER_H_
#define TAVK_ERROR_SERVER_MARSHALLER_H_

#include <memory>

#include "tavk/export.h"
#include "tavk/ierror_server.h"
#include "tavk/interface_brokers.h"
#include "zolv2/byte_stream.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace iface {
namespace tavk {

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
};

}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_ERROR_SERVER_MARSHALLER_H_
