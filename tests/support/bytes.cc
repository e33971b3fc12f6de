/*
 * Builds and takes apart test bytes by copying whole ranges and shifting integers, so results
 * don't depend on the host's byte order.
 */
#include "bytes.h"

namespace tavk_test {

using qel::proglibs::zolv2::ByteStream;

Bytes WrittenBytes(const ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

Bytes UnreadBytes(const ByteStream& stream) {
  return Bytes(stream.UnreadData(), stream.UnreadData() + stream.Unread());
}

std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
  return std::make_shared<ByteStream>(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Each cast keeps the low 8 bits: 0x01020304 gives 04 03 02 01.
Bytes Uint32Bytes(std::uint32_t value) {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

// The cast wraps modulo 2^32, so -1 becomes FF FF FF FF.
Bytes Int32Bytes(std::int32_t value) { return Uint32Bytes(static_cast<std::uint32_t>(value)); }

// Needs 4 readable bytes; widening before the shift keeps a top byte of 0x80 or more out of int's
// sign bit.
std::uint32_t Uint32At(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// "ab" gives 02 00 00 00 61 62, with no terminator.
Bytes TextBytes(const std::string& text) {
  return Concat(
      {Uint32Bytes(static_cast<std::uint32_t>(text.size())), Bytes(text.begin(), text.end())});
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace tavk_test
