// ByteStream and the runtime's primitive marshallers: round trips over boundary values, and
// the stream's promise never to touch memory outside its buffer.
#include "zolv2/marshallers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "bytes.h"
#include "zolv2/byte_stream.h"
#include "zolv2/stream_error.h"

// The replacements below pair malloc with free on purpose; GCC, seeing through them after
// inlining, would take that for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// While a limit is set, any allocation larger than it fails: a decoder that allocates for a
// length it has not checked shows up as std::bad_alloc instead of StreamError.
std::atomic<std::size_t> allocation_limit{0};

// Shared by the replaced forms of operator new. It reports failure by returning null, which the
// throwing form turns into std::bad_alloc and the nothrow forms pass on. A limit of 0 means no
// limit.
void* Allocate(std::size_t size) {
  const std::size_t limit = allocation_limit.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) return nullptr;
  // malloc(0) may return null, which operator new would take for a failure, so an empty request
  // asks for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// The replaced allocation functions (all of the plain and nothrow forms, so that every
// new/delete pair stays matched under the sanitizers).
void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Goes through the plain form, so the limit and the throw apply to arrays too.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using qel::proglibs::zolv2::ByteMarshaller;
using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::IntMarshaller;
using qel::proglibs::zolv2::StreamError;
using qel::proglibs::zolv2::StringMarshaller;
using tavk_test::Bytes;
using tavk_test::Concat;
using tavk_test::Int32Bytes;
using tavk_test::StreamOf;
using tavk_test::WrittenBytes;

// Sets the limit for one scope. The limit is global and binds every thread, so keep the scope down
// to the call under test.
class ScopedAllocationLimit {
 public:
  explicit ScopedAllocationLimit(std::size_t bytes) { allocation_limit = bytes; }
  ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
  ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;
  // Resets to 0 and not to the former value, so an inner scope would also end the limit of an
  // outer one.
  ~ScopedAllocationLimit() { allocation_limit = 0; }
};

TEST(ByteStreamTest, WritesUpToCapacityAndReadsBackInOrder) {
  auto stream = std::make_shared<ByteStream>(5);
  const unsigned char first[] = {1, 2, 3};
  const unsigned char second[] = {4, 5};
  stream->Write(first, 3);
  stream->Write(second, 2);
  stream->Write(second, 0);  // nothing, even when full
  EXPECT_EQ(WrittenBytes(*stream), (Bytes{1, 2, 3, 4, 5}));
  // Read returns a pointer to the bytes it consumed: index 1 of the first two is 2, and index 2 of
  // the next three is 5.
  EXPECT_EQ(stream->Read(2)[1], 2);
  EXPECT_EQ(stream->Read(3)[2], 5);
  EXPECT_EQ(stream->Unread(), 0u);
  // A read of nothing at the very end still returns a usable pointer, so null cannot be taken to
  // mean an empty read.
  EXPECT_NE(stream->Read(0), nullptr);
}

TEST(ByteStreamTest, WritePastCapacityThrowsAndWritesNothing) {
  auto stream = std::make_shared<ByteStream>(4);
  const unsigned char bytes[5] = {9, 9, 9, 9, 9};
  stream->Write(bytes, 2);
  // Two of four bytes are used, so three more do not fit. The write is refused whole, not cut to
  // the two that would.
  EXPECT_THROW(stream->Write(bytes, 3), StreamError);
  // In 32 bits 2 + UINT_MAX wraps to 1, which would pass a check of the sum against 4; the check
  // must compare with the room left.
  EXPECT_THROW(stream->Write(bytes, UINT_MAX), StreamError);  // no wrap-around of the check
  EXPECT_EQ(stream->Size(), 2u);
  auto empty = std::make_shared<ByteStream>(0);
  EXPECT_THROW(empty->Write(bytes, 1), StreamError);
  EXPECT_EQ(empty->Size(), 0u);
}

TEST(ByteStreamTest, ShortReadThrowsAndConsumesNothing) {
  auto stream = StreamOf({1, 2, 3, 4});
  stream->Read(1);
  // One byte is consumed and three remain, so four are too many, and the position must stay at 1
  // after both failures.
  EXPECT_THROW(stream->Read(4), StreamError);
  EXPECT_THROW(stream->Read(UINT_MAX), StreamError);
  EXPECT_EQ(stream->ReadPosition(), 1u);
  // Returns the second byte, which shows that the failed reads moved nothing.
  EXPECT_EQ(*stream->Read(3), 2);
}

TEST(ByteStreamTest, NegativeCapacityIsRefused) { EXPECT_THROW(ByteStream(-1), StreamError); }

// Fixes the byte order as well as the round trip: 258 is 1 * 256 + 2, so it is written as 02 01 00
// 00.
TEST(IntMarshallerTest, RoundTripsBoundaryValuesInLittleEndian) {
  const struct {
    int value;
    Bytes bytes;
  } cases[] = {
      {INT_MIN, {0x00, 0x00, 0x00, 0x80}}, {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0, {0x00, 0x00, 0x00, 0x00}},       {1, {0x01, 0x00, 0x00, 0x00}},
      {258, {0x02, 0x01, 0x00, 0x00}},     {INT_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IntMarshaller::SizeOf(c.value), 4);
    auto stream = std::make_shared<ByteStream>(IntMarshaller::SizeOf(c.value));
    IntMarshaller::Encode(stream, c.value, nullptr);
    EXPECT_EQ(WrittenBytes(*stream), c.bytes);
    // Decodes from the expected bytes and not from the encoder's output, so a matching mistake in
    // both directions cannot cancel out.
    auto received = StreamOf(c.bytes);
    EXPECT_EQ(IntMarshaller::Decode(received, nullptr), c.value);
    EXPECT_EQ(received->Unread(), 0u);
  }
}

TEST(ByteMarshallerTest, RoundTripsEveryBoundaryByte) {
  // 0x7F and 0x80 lie on either side of the sign bit, where a signed char on the way would change
  // the value.
  for (unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(value));
    EXPECT_EQ(ByteMarshaller::SizeOf(value), 1);
    auto stream = std::make_shared<ByteStream>(1);
    ByteMarshaller::Encode(stream, value, nullptr);
    EXPECT_EQ(WrittenBytes(*stream), Bytes{value});
    EXPECT_EQ(ByteMarshaller::Decode(StreamOf({value}), nullptr), value);
  }
}

TEST(StringMarshallerTest, RoundTripsEmptyLongAndEmbeddedNulTexts) {
  // Texts with a NUL are built with an explicit length, since a plain literal would end at the
  // first NUL.
  const std::string cases[] = {
      "",
      "a",
      std::string(1, '\0'),
      std::string("a\0b\0", 4),
      std::string(70000, 'x'),
      std::string("18.0.0"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    const int size = StringMarshaller::SizeOf(text);
    // A text costs four bytes of length plus its characters, with no terminator: 70000 characters
    // take 70004 bytes.
    EXPECT_EQ(size, 4 + static_cast<int>(text.size()));
    auto stream = std::make_shared<ByteStream>(size);
    StringMarshaller::Encode(stream, text, nullptr);
    EXPECT_EQ(stream->Size(), static_cast<unsigned>(size));
    EXPECT_EQ(WrittenBytes(*stream), tavk_test::TextBytes(text));
    auto received = StreamOf(WrittenBytes(*stream));
    EXPECT_EQ(StringMarshaller::Decode(received, nullptr), text);
    EXPECT_EQ(received->Unread(), 0u);
  }
}

TEST(MarshallerTest, EncodeThatDoesNotFitThrowsAndWritesNothing) {
  // Seven bytes: the byte and the int use five, and the two left hold neither another int nor even
  // an empty text, whose length alone takes four. Two single bytes then fill the stream, which
  // shows that the failed writes used no room.
  auto stream = std::make_shared<ByteStream>(7);
  ByteMarshaller::Encode(stream, 1, nullptr);
  IntMarshaller::Encode(stream, 2, nullptr);
  EXPECT_THROW(IntMarshaller::Encode(stream, 3, nullptr), StreamError);
  EXPECT_THROW(StringMarshaller::Encode(stream, "", nullptr), StreamError);
  EXPECT_EQ(stream->Size(), 5u);
  ByteMarshaller::Encode(stream, 4, nullptr);
  ByteMarshaller::Encode(stream, 5, nullptr);
  EXPECT_THROW(ByteMarshaller::Encode(stream, 6, nullptr), StreamError);
  EXPECT_EQ(stream->Size(), 7u);

  // The length alone would fit; the text would not: not even the length is written.
  auto text_stream = std::make_shared<ByteStream>(6);
  // Needs 4 + 3 = 7 bytes and the stream has 6.
  EXPECT_THROW(StringMarshaller::Encode(text_stream, "abc", nullptr), StreamError);
  EXPECT_EQ(text_stream->Size(), 0u);
}

TEST(MarshallerTest, ShortReadsThrowStreamErrorAndConsumeNothing) {
  const struct {
    const char* name;
    Bytes bytes;
    void (*decode)(std::shared_ptr<ByteStream>);
  } cases[] = {
      {"int from 3 bytes", {1, 2, 3}, [](auto s) { IntMarshaller::Decode(s, nullptr); }},
      {"int from none", {}, [](auto s) { IntMarshaller::Decode(s, nullptr); }},
      {"byte from none", {}, [](auto s) { ByteMarshaller::Decode(s, nullptr); }},
      {"text length from 3 bytes", {1, 0, 0}, [](auto s) { StringMarshaller::Decode(s, nullptr); }},
      {"text of 3 with 2 left", Concat({Int32Bytes(3), {'a', 'b'}}),
       [](auto s) { StringMarshaller::Decode(s, nullptr); }},
      {"text of 1 with none left", Int32Bytes(1),
       [](auto s) { StringMarshaller::Decode(s, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = StreamOf(c.bytes);
    EXPECT_THROW(c.decode(stream), StreamError);
    // For the texts cut short the length itself is readable, yet it must not count as consumed
    // when the characters after it are missing.
    EXPECT_EQ(stream->ReadPosition(), 0u);
  }
}

TEST(StringMarshallerTest, LengthBeyondTheStreamThrowsBeforeAllocating) {
  // Two lengths far beyond the two bytes present and two negative ones, which would become huge if
  // converted to an unsigned size.
  const std::int32_t lengths[] = {INT_MAX, 1 << 24, -1, INT_MIN};
  for (std::int32_t length : lengths) {
    SCOPED_TRACE(length);
    auto stream = StreamOf(Concat({Int32Bytes(length), {'x', 'y'}}));
    {
      // The limit is 1 MiB and even the smallest positive length, 1 << 24, asks for 16 MiB. A
      // decoder that allocated first would throw std::bad_alloc and fail the check, while small
      // allocations such as the exception's own still succeed.
      ScopedAllocationLimit limit(1 << 20);
      EXPECT_THROW(StringMarshaller::Decode(stream, nullptr), StreamError);
    }
    EXPECT_EQ(stream->ReadPosition(), 0u);
  }
}

}  // namespace
