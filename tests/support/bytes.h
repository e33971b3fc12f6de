// Byte helpers of every test: the bytes of a stream, streams made of bytes, and the wire's
// little-endian integers and length-prefixed texts written by hand, so that a test states the
// exact bytes it expects without going through the code under test.
#ifndef TESTS_SUPPORT_BYTES_H_
#define TESTS_SUPPORT_BYTES_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "zolv2/byte_stream.h"

namespace tavk_test {

using Bytes = std::vector<unsigned char>;

// Every byte written to `stream` so far, read or not.
inline Bytes WrittenBytes(const qel::proglibs::zolv2::ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// The bytes of `stream` not read yet.
inline Bytes UnreadBytes(const qel::proglibs::zolv2::ByteStream& stream) {
  return Bytes(stream.UnreadData(), stream.UnreadData() + stream.Unread());
}

// A stream holding `bytes`, ready to be read, as a transport would hand it over.
inline std::shared_ptr<qel::proglibs::zolv2::ByteStream> StreamOf(const Bytes& bytes) {
  return std::make_shared<qel::proglibs::zolv2::ByteStream>(bytes.data(),
                                                            static_cast<unsigned>(bytes.size()));
}

// The 4 bytes of `value` in the wire's (little-endian) order.
inline Bytes Uint32Bytes(std::uint32_t value) {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}
inline Bytes Int32Bytes(std::int32_t value) {
  return Uint32Bytes(static_cast<std::uint32_t>(value));
}

// The value of the 4 little-endian bytes at `at`.
inline std::uint32_t Uint32At(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// `text` as StringMarshaller writes it: 4-byte length, then the bytes.
inline Bytes TextBytes(const std::string& text) {
  return Concat(
      {Uint32Bytes(static_cast<std::uint32_t>(text.size())), Bytes(text.begin(), text.end())});
}

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_BYTES_H_
