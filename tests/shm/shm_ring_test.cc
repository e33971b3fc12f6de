// The rings of a shared-memory lane: frames in order across the ring's end, a full ring, a
// frame too long for it, and a peer's impossible indices and bytes reported as a broken ring
// (never a read outside it, never a wait), between two threads as between two processes.
#include "socket/shm/shm_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "heap_ring.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;
using zd::FrameHeader;
using zd::FrameKind;
using zd::kFrameHeaderSize;
using Reader = zd::ShmRingReader;
using Writer = zd::ShmRingWriter;

using TestRing = tavk_test::HeapRing;

std::vector<unsigned char> PayloadOf(std::uint32_t tag, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(tag * 31 + i);
  return bytes;
}

Writer::Status Write(Writer& writer, std::uint32_t tag, std::size_t size) {
  FrameHeader header;
  header.kind = FrameKind::kSerialRequest;
  header.tag = tag;
  header.length = static_cast<std::uint32_t>(size);
  const std::vector<unsigned char> payload = PayloadOf(tag, size);
  return writer.TryWrite(header, payload.data());
}

// Where a test reads a frame's payload to: bytes of its own, or the stream the runtime takes.
enum class Into { kBytes, kStream };

void ExpectFrame(Reader& reader, std::uint32_t tag, std::size_t size, Into into = Into::kBytes) {
  FrameHeader header;
  std::vector<unsigned char> payload;
  if (into == Into::kBytes) {
    ASSERT_EQ(reader.TryRead(&header, &payload), Reader::Status::kFrame) << reader.problem();
  } else {
    std::shared_ptr<qel::proglibs::zolv2::ByteStream> stream;
    ASSERT_EQ(reader.TryRead(&header, &stream), Reader::Status::kFrame) << reader.problem();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->ReadPosition(), 0u);
    payload.assign(stream->Data(), stream->Data() + stream->Size());
  }
  EXPECT_EQ(header.kind, FrameKind::kSerialRequest);
  EXPECT_EQ(header.tag, tag);
  EXPECT_EQ(payload, PayloadOf(tag, size));
}

TEST(ShmRingTest, FramesComeOutInOrderAndWholeAcrossTheRingsEnd) {
  TestRing ring(256);
  Writer writer(ring.view);
  Reader reader(ring.view);
  FrameHeader header;
  std::vector<unsigned char> payload;
  EXPECT_EQ(reader.TryRead(&header, &payload), Reader::Status::kEmpty);
  EXPECT_TRUE(writer.Drained());
  // Sizes that put headers and payloads across the end at every offset, two frames in the ring
  // at a time; every third frame is read into a stream, so both ways meet every offset.
  std::uint32_t written = 0;
  std::uint32_t read = 0;
  for (int round = 0; round < 600; ++round) {
    const std::size_t size = static_cast<std::size_t>(round * 7) % 100;
    ASSERT_EQ(Write(writer, written, size), Writer::Status::kWritten);
    ++written;
    EXPECT_FALSE(writer.Drained());
    EXPECT_TRUE(reader.HasData());
    if (round % 2 == 1) {
      for (; read < written; ++read) {
        ExpectFrame(reader, read, static_cast<std::size_t>(read * 7) % 100,
                    read % 3 == 0 ? Into::kStream : Into::kBytes);
      }
      EXPECT_FALSE(reader.HasData());
      EXPECT_TRUE(writer.Drained());
    }
  }
  EXPECT_EQ(reader.TryRead(&header, &payload), Reader::Status::kEmpty);
}

TEST(ShmRingTest, AFullRingTakesNoFrameUntilTheConsumerMakesRoom) {
  TestRing ring(256);
  Writer writer(ring.view);
  Reader reader(ring.view);
  // Four frames of 64 bytes fill it to the byte.
  for (std::uint32_t tag = 0; tag < 4; ++tag) {
    ASSERT_EQ(Write(writer, tag, 64 - kFrameHeaderSize), Writer::Status::kWritten);
  }
  EXPECT_EQ(Write(writer, 4, 0), Writer::Status::kFull);
  EXPECT_FALSE(writer.HasRoom(kFrameHeaderSize));
  ExpectFrame(reader, 0, 64 - kFrameHeaderSize);
  EXPECT_TRUE(writer.HasRoom(64));
  EXPECT_FALSE(writer.HasRoom(65));
  EXPECT_EQ(Write(writer, 4, 64 - kFrameHeaderSize + 1), Writer::Status::kFull);
  EXPECT_EQ(Write(writer, 4, 64 - kFrameHeaderSize), Writer::Status::kWritten);
  for (std::uint32_t tag = 1; tag < 5; ++tag) ExpectFrame(reader, tag, 64 - kFrameHeaderSize);
}

TEST(ShmRingTest, AFrameLongerThanTheRingIsNeverWritten) {
  TestRing ring(256);
  Writer writer(ring.view);
  Reader reader(ring.view);
  EXPECT_EQ(zd::MaxFrameBytes(256), 256u);
  EXPECT_EQ(Write(writer, 1, 256 - kFrameHeaderSize + 1), Writer::Status::kTooLarge);
  EXPECT_TRUE(writer.Drained());
  // Even when the ring is full: too large wins, since waiting would never help.
  ASSERT_EQ(Write(writer, 2, 100), Writer::Status::kWritten);
  EXPECT_EQ(Write(writer, 3, 1000), Writer::Status::kTooLarge);
  ExpectFrame(reader, 2, 100);
  // The whole ring is one frame.
  ASSERT_EQ(Write(writer, 4, 256 - kFrameHeaderSize), Writer::Status::kWritten);
  ExpectFrame(reader, 4, 256 - kFrameHeaderSize);
}

// What a hostile producer can leave in a ring of 256 bytes: the head index and the bytes.
struct HostileRow {
  const char* name;
  std::function<void(TestRing&)> doctor;
  const char* problem;  // a part of the reader's problem text
};

void PutHeader(TestRing& ring, std::size_t offset, std::uint32_t magic, std::uint32_t kind,
               std::uint32_t length) {
  const std::uint32_t words[4] = {magic, kind, 7, length};
  for (std::size_t i = 0; i < 16; ++i) {
    ring.data[(offset + i) % ring.view.capacity] =
        static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
  }
}

TEST(ShmRingTest, AnImpossibleRingIsReportedBrokenAndStaysBroken) {
  const std::uint32_t magic = zd::kFrameMagic;
  const auto request = static_cast<std::uint32_t>(FrameKind::kRequest);
  const auto ping = static_cast<std::uint32_t>(FrameKind::kPing);
  // A header at the ring's start, and the producer's index at `head`.
  const auto published = [](std::uint32_t magic_word, std::uint32_t kind, std::uint32_t length,
                            std::uint32_t head) {
    return [=](TestRing& r) {
      PutHeader(r, 0, magic_word, kind, length);
      r.control.head = head;
    };
  };
  const std::vector<HostileRow> rows = {
      {"head a byte beyond the ring", [](TestRing& r) { r.control.head = 257; }, "ahead of ours"},
      {"head behind the tail", [](TestRing& r) { r.control.head = 0xFFFFFFF0u; }, "ahead of ours"},
      {"part of a header", [](TestRing& r) { r.control.head = 15; }, "less than a header"},
      {"bad magic", published(magic ^ 1, request, 0, 16), "bad frame magic"},
      {"unknown kind", published(magic, 99, 0, 16), "unknown frame kind"},
      {"length above its kind's limit", published(magic, ping, 1, 17), "above the limit"},
      {"length beyond the written bytes", published(magic, request, 41, 56),
       "where 56 are written"},
      {"length beyond the ring", published(magic, request, zd::kMaxFramePayload + 1, 256),
       "above the limit"},
      {"length of the whole ring and more", published(magic, request, 1000, 256),
       "where 256 are written"},
  };
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestRing ring(256);
    Reader reader(ring.view);
    row.doctor(ring);
    FrameHeader header;
    std::vector<unsigned char> payload;
    EXPECT_EQ(reader.TryRead(&header, &payload), Reader::Status::kBroken);
    EXPECT_NE(reader.problem().find(row.problem), std::string::npos) << reader.problem();
    EXPECT_EQ(ring.control.tail.load(), 0u) << "a broken ring was consumed";
    // Mended, it stays broken: the lane is closed, not read again.
    ring.control.head = 0;
    EXPECT_EQ(reader.TryRead(&header, &payload), Reader::Status::kBroken);
  }
}

TEST(ShmRingTest, AProducerMovingItsIndexBetweenFramesIsCaughtAtTheNextRead) {
  TestRing ring(256);
  Writer writer(ring.view);
  Reader reader(ring.view);
  ASSERT_EQ(Write(writer, 1, 10), Writer::Status::kWritten);
  ExpectFrame(reader, 1, 10);
  // The peer takes its head back below what was consumed.
  ring.control.head = 10;
  FrameHeader header;
  std::vector<unsigned char> payload;
  EXPECT_EQ(reader.TryRead(&header, &payload), Reader::Status::kBroken);
}

// The writer looks at the consumer's index only when the room it last saw runs out (or when
// asked whether the ring is drained or has room): an impossible one breaks it then, before it
// writes past what the consumer could have taken.
TEST(ShmRingTest, AnImpossibleConsumerIndexBreaksTheWriter) {
  const std::vector<std::pair<const char*, std::uint32_t>> rows = {
      {"tail ahead of head", 257}, {"tail far behind", 0x80000000u}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    TestRing ring(256);
    Writer writer(ring.view);
    ring.control.tail = row.second;  // impossible once the head is at 256
    // Sixteen empty frames fill the 256 bytes the writer knows are free; the next one needs a
    // look at the index.
    for (std::uint32_t tag = 0; tag < 16; ++tag) {
      ASSERT_EQ(Write(writer, tag, 0), Writer::Status::kWritten) << "frame " << tag;
    }
    const std::uint32_t head = ring.control.head.load();
    EXPECT_EQ(head, 256u);
    EXPECT_EQ(Write(writer, 16, 0), Writer::Status::kBroken);
    EXPECT_EQ(ring.control.head.load(), head) << "written past the consumer";
    EXPECT_NE(writer.problem().find("behind ours"), std::string::npos) << writer.problem();
    EXPECT_FALSE(writer.Drained());
    EXPECT_TRUE(writer.HasRoom(16));  // a waiter for room stops at once
    ring.control.tail = head;
    EXPECT_EQ(Write(writer, 17, 0), Writer::Status::kBroken);
    EXPECT_EQ(ring.control.head.load(), head);
  }
}

// A consumer index that is impossible at once is found by the first question that reads it.
TEST(ShmRingTest, AnImpossibleConsumerIndexIsSeenByDrainedAndHasRoom) {
  struct Row {
    const char* name;
    std::function<bool(Writer&)> ask;
    bool answer;
  };
  const Row rows[] = {
      {"Drained", [](Writer& writer) { return writer.Drained(); }, false},
      // A waiter for room stops at once: the next write says the ring is broken.
      {"HasRoom", [](Writer& writer) { return writer.HasRoom(16); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRing ring(256);
    Writer writer(ring.view);
    ring.control.tail = 0x80000000u;
    EXPECT_EQ(row.ask(writer), row.answer);
    EXPECT_EQ(Write(writer, 1, 0), Writer::Status::kBroken);
    EXPECT_EQ(ring.control.head.load(), 0u);
  }
}

TEST(ShmRingTest, FramesPassBetweenTwoThreadsWholeAndInOrder) {
  TestRing ring(1024);
  constexpr std::uint32_t kFrames = 20000;
  std::thread producer([&] {
    Writer writer(ring.view);
    for (std::uint32_t tag = 0; tag < kFrames;) {
      const Writer::Status status = Write(writer, tag, tag % 200);
      ASSERT_NE(status, Writer::Status::kBroken) << writer.problem();
      if (status == Writer::Status::kWritten) {
        ++tag;
      } else {
        std::this_thread::yield();
      }
    }
  });
  Reader reader(ring.view);
  for (std::uint32_t tag = 0; tag < kFrames;) {
    if (!reader.HasData()) {
      std::this_thread::yield();
      continue;
    }
    ExpectFrame(reader, tag, tag % 200);
    if (testing::Test::HasFailure()) break;
    ++tag;
  }
  producer.join();
}

}  // namespace
