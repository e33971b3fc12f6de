// The runtime's primitive marshallers: int32, byte and text, on ByteStreams; and the request
// header built from them.
//
// Classes of static functions with the triple Encode, Decode, SizeOf. Ints are 4 bytes in
// machine order (little-endian on every target we build); a byte is 1 byte; a text is its
// 4-byte length then its bytes. The connection handler argument is part of the family's
// calling convention and is not needed by these three.
#ifndef ZOLV2_MARSHALLERS_H_
#define ZOLV2_MARSHALLERS_H_

#include <memory>
#include <string>

#include "zolv2/byte_stream.h"
#include "zolv2/export.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

class ConnectionHandler;

class ZOLV2_EXPORT IntMarshaller {
 public:
  static void Encode(std::shared_ptr<ByteStream> stream, int value,
                     std::shared_ptr<ConnectionHandler> handler);
  static int Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler> handler);
  static int SizeOf(int value);
};

class ZOLV2_EXPORT ByteMarshaller {
 public:
  static void Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                     std::shared_ptr<ConnectionHandler> handler);
  static unsigned char Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler> handler);
  static int SizeOf(unsigned char value);
};

class ZOLV2_EXPORT StringMarshaller {
 public:
  static void Encode(std::shared_ptr<ByteStream> stream, std::string value,
                     std::shared_ptr<ConnectionHandler> handler);
  // A length larger than the unread bytes throws StreamError before anything is allocated.
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> handler);
  static int SizeOf(std::string value);
};

// The head of every request: the object id, the module id and the method number (9 bytes),
// written with the marshallers above. The arguments a method takes follow it.
class ZOLV2_EXPORT RequestHeaderMarshaller {
 public:
  static constexpr int kSize = 9;
  static void Encode(std::shared_ptr<ByteStream> stream, int objectId, unsigned char moduleId,
                     int method, std::shared_ptr<ConnectionHandler> handler);
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_MARSHALLERS_H_
