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
Bytes WrittenBytes(const qel::proglibs::zolv2::ByteStream& stream);

// The bytes of `stream` not read yet.
Bytes UnreadBytes(const qel::proglibs::zolv2::ByteStream& stream);

// A stream holding `bytes`, ready to be read, as a transport would hand it over.
std::shared_ptr<qel::proglibs::zolv2::ByteStream> StreamOf(const Bytes& bytes);

// The 4 bytes of `value` in the wire's (little-endian) order.
Bytes Uint32Bytes(std::uint32_t value);
Bytes Int32Bytes(std::int32_t value);

// The value of the 4 little-endian bytes at `at`.
std::uint32_t Uint32At(const unsigned char* at);

// `text` as StringMarshaller writes it: 4-byte length, then the bytes.
Bytes TextBytes(const std::string& text);

Bytes Concat(std::initializer_list<Bytes> parts);

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_BYTES_H_
