/*
 * Turns integers, bytes, texts and request headers into stream bytes and back. Values are copied
 * in the machine's own byte order with no padding or type marks, so both ends must agree on that
 * order and decode in the sequence in which the other encoded. SizeOf tells how many bytes Encode
 * will write, which lets a caller size the stream beforehand.
 */
#include "zolv2/marshallers.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, int value,
                           std::shared_ptr<ConnectionHandler> /*handler*/) {
  std::int32_t word = value;
  stream->Write(&word, sizeof word);
}

int IntMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                          std::shared_ptr<ConnectionHandler> /*handler*/) {
  std::int32_t word;
  // Copied rather than cast, since the read position may be unaligned, for instance after a single
  // module id byte.
  std::memcpy(&word, stream->Read(sizeof word), sizeof word);
  return word;
}

int IntMarshaller::SizeOf(int /*value*/) { return 4; }

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                            std::shared_ptr<ConnectionHandler> /*handler*/) {
  stream->Write(&value, 1);
}

unsigned char ByteMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler> /*handler*/) {
  return *stream->Read(1);
}

int ByteMarshaller::SizeOf(unsigned char /*value*/) { return 1; }

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::string value,
                              std::shared_ptr<ConnectionHandler> /*handler*/) {
  // Leaves room for the 4-byte length, so that prefix and text together still fit a signed 32-bit
  // count.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 4) {
    throw StreamError("StringMarshaller: text of " + std::to_string(value.size()) +
                      " bytes is too long");
  }
  // Check the whole text fits before writing its length, so a failed Encode writes nothing.
  const auto length = static_cast<std::int32_t>(value.size());
  // "abc" takes 7 bytes, so it throws when only 6 are left.
  if (4u + static_cast<unsigned>(length) > stream->Capacity() - stream->Size()) {
    throw StreamError("StringMarshaller: text of " + std::to_string(length) +
                      " bytes does not fit the stream");
  }
  stream->Write(&length, sizeof length);
  stream->Write(value.data(), static_cast<unsigned>(length));
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler> /*handler*/) {
  // The length is peeked at through UnreadData and checked before any Read, so a malformed text
  // throws with the read position where it was.
  if (stream->Unread() < 4) {
    throw StreamError("StringMarshaller: " + std::to_string(stream->Unread()) +
                      " bytes unread, a text length needs 4");
  }
  std::int32_t length;
  std::memcpy(&length, stream->UnreadData(), sizeof length);
  // At least 4 bytes are unread here, so the subtraction cannot wrap. With 9 unread, lengths 0 to
  // 5 pass, while 6 or -1 throws.
  if (length < 0 || static_cast<unsigned>(length) > stream->Unread() - 4) {
    throw StreamError("StringMarshaller: text length " + std::to_string(length) + " with " +
                      std::to_string(stream->Unread() - 4) + " bytes left");
  }
  stream->Read(4);
  const unsigned char* bytes = stream->Read(static_cast<unsigned>(length));
  // Built from pointer and length, so zero bytes inside the text survive, and the result no longer
  // depends on the stream's buffer.
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

int StringMarshaller::SizeOf(std::string value) { return 4 + static_cast<int>(value.size()); }

void RequestHeaderMarshaller::Encode(std::shared_ptr<ByteStream> stream, int objectId,
                                     unsigned char moduleId, int method,
                                     std::shared_ptr<ConnectionHandler> /*handler*/) {
  // The bytes IntMarshaller, ByteMarshaller and IntMarshaller would write, in one Write: every
  // caller of a connection comes through here, and handing the handler on would copy its
  // shared pointer three times per request.
  const std::int32_t object = objectId;
  const std::int32_t number = method;
  // Object id in bytes 0 to 3, module id in byte 4, method in bytes 5 to 8. A struct could gain
  // padding after the module id and shift the method.
  unsigned char header[kSize];
  std::memcpy(header, &object, sizeof object);
  header[sizeof object] = moduleId;
  std::memcpy(header + sizeof object + 1, &number, sizeof number);
  // Being a single Write, it leaves no partial header behind when the stream lacks room.
  stream->Write(header, sizeof header);
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
