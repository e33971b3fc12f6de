// Writes IServer references into messages and reads them back: 4 bytes, the object id under
// which the connection knows the object (the stub's id on the server side, the proxy's on the
// client side).
#ifndef TAVKSCANNERERROR_SERVER_MARSHALLER_H_
#define TAVKSCANNERERROR_SERVER_MARSHALLER_H_

#include <memory>

#include "tavkscannererror/export.h"
#include "tavkscannererror/interface_brokers.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/byte_stream.h"
#include "zolv2/connection_handler.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

class ServerMarshaller {
 public:
  TAVKSCANNERERROR_EXPORT static void Encode(
      std::shared_ptr<proglibs::zolv2::ByteStream> stream, std::shared_ptr<IServer> server,
      std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  // The referenced object; empty, after a fatal report, when the id names none.
  TAVKSCANNERERROR_EXPORT static std::shared_ptr<IServer> Decode(
      std::shared_ptr<proglibs::zolv2::ByteStream> stream,
      std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  // Always 4.
  TAVKSCANNERERROR_EXPORT static int SizeOf(std::shared_ptr<IServer> server);
};

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_SERVER_MARSHALLER_H_
