// Fuzz target: the reader of a shared-memory lane's ring against a hostile producer, which
// sets the ring's bytes and moves its index at will between reads; and the writer against a
// hostile consumer's index.
//
// Input: the ring's first bytes (kCapacity of them, fewer are zero-padded), then moves of five
// bytes each, an operation and a u32:
//   0  set head to the value                  (any index at all)
//   1  set head to the reader's tail + value % 2 * kCapacity   (near-plausible indices)
//   2  write the value's low byte at ring offset (value >> 8) % kCapacity
//   3  write a well-formed frame of value % kCapacity payload bytes with the real writer
//   4  set the writer's view of the consumer's tail to the value
// and after every move one read (and for 3 and 4, the write).
//
// Beyond "no crash, no read outside the ring" (the sanitizers' part: the ring's bytes are a
// heap block of exactly its size) it checks what the reader promises: a frame it returns lies
// within what the producer published and within the ring, has a header the socket's decoder
// accepts and the very bytes the ring held; its tail moves by exactly the frame; a broken ring
// stays broken and says why; a written frame reads back as written unless the input broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "heap_ring.h"
#include "socket/frame/frame_codec.h"
#include "socket/shm/shm_ring.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;

constexpr std::size_t kCapacity = 512;

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_shm_ring: %s\n", what);
  std::abort();
}

std::uint32_t U32At(const std::uint8_t* data) {
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// Its bytes are a heap block of exactly kCapacity.
struct Ring : tavk_test::HeapRing {
  Ring() : HeapRing(kCapacity) {}
};

// The reader and what it must have done so far, followed from outside.
struct Followed {
  explicit Followed(Ring& ring) : ring(ring), reader(ring.view) {}

  // One read, checked against the ring as it stands.
  void Read() {
    const std::uint32_t head = ring.control.head.load();
    const std::uint32_t published_tail = ring.control.tail.load();  // the input may set it
    // What the ring holds at the reader's tail, copied before the read moves it.
    std::vector<unsigned char> at_tail(kCapacity);
    for (std::size_t i = 0; i < kCapacity; ++i) at_tail[i] = ring.data[(tail + i) % kCapacity];
    zd::FrameHeader header;
    std::vector<unsigned char> payload;
    // Every other read into a stream, the form the runtime takes: both meet every input.
    zd::ShmRingReader::Status status;
    if (reads++ % 2 == 0) {
      status = reader.TryRead(&header, &payload);
    } else {
      std::shared_ptr<qel::proglibs::zolv2::ByteStream> stream;
      status = reader.TryRead(&header, &stream);
      if (status == zd::ShmRingReader::Status::kFrame) {
        Check(stream != nullptr && stream->ReadPosition() == 0, "a stream not ready to read");
        payload.assign(stream->Data(), stream->Data() + stream->Size());
      }
    }
    if (broken) {
      Check(status == zd::ShmRingReader::Status::kBroken, "a broken ring was read again");
      return;
    }
    switch (status) {
      case zd::ShmRingReader::Status::kEmpty:
        Check(head == tail, "an empty read of a ring with bytes");
        break;
      case zd::ShmRingReader::Status::kBroken:
        Check(!reader.problem().empty(), "a broken ring without a problem");
        Check(ring.control.tail.load() == published_tail, "a broken ring was consumed");
        broken = true;
        break;
      case zd::ShmRingReader::Status::kFrame: {
        const std::size_t total = zd::kFrameHeaderSize + payload.size();
        Check(payload.size() == header.length, "a payload of another length than its header");
        Check(header.length <= zd::MaxPayloadOf(header.kind), "a frame above its kind's cap");
        Check(total <= kCapacity, "a frame longer than the ring");
        Check(total <= static_cast<std::uint32_t>(head - tail), "a frame beyond the published");
        zd::FrameHeader again;
        Check(zd::DecodeFrameHeader(at_tail.data(), zd::kFrameHeaderSize, &again) ==
                      zd::HeaderStatus::kComplete &&
                  again.kind == header.kind && again.tag == header.tag &&
                  again.length == header.length,
              "a header other than the ring's");
        Check(payload.empty() || std::memcmp(payload.data(), at_tail.data() + zd::kFrameHeaderSize,
                                             payload.size()) == 0,
              "a payload other than the ring's bytes");
        tail += static_cast<std::uint32_t>(total);
        Check(ring.control.tail.load() == tail, "the tail moved by other than the frame");
        last_tag = header.tag;
        last_payload = payload;
        ++frames;
        break;
      }
    }
  }

  Ring& ring;
  zd::ShmRingReader reader;
  std::uint32_t tail = 0;
  bool broken = false;
  unsigned reads = 0;
  std::uint32_t last_tag = 0;
  std::vector<unsigned char> last_payload;
  std::size_t frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Ring ring;
  const std::size_t initial = size < kCapacity ? size : kCapacity;
  if (initial > 0) std::memcpy(ring.data.get(), data, initial);
  Followed followed(ring);
  // The writer writes into the same ring as a producer of ours would; its consumer's index
  // is the reader's tail unless the input sets it.
  zd::ShmRingWriter writer(ring.view);
  std::uint32_t written_tag = 0;
  std::uint32_t writer_head = 0;  // the writer's own index, followed from outside
  for (std::size_t at = initial; at + 5 <= size; at += 5) {
    const std::uint32_t value = U32At(data + at + 1);
    switch (data[at] % 5) {
      case 0:
        ring.control.head.store(value);
        break;
      case 1:
        ring.control.head.store(followed.tail + value % (2 * kCapacity));
        break;
      case 2:
        ring.data[(value >> 8) % kCapacity] = static_cast<unsigned char>(value);
        break;
      case 3: {
        const std::vector<unsigned char> payload(value % kCapacity,
                                                 static_cast<unsigned char>(value >> 8));
        zd::FrameHeader header;
        header.kind = zd::FrameKind::kReply;
        header.tag = ++written_tag;
        header.length = static_cast<std::uint32_t>(payload.size());
        const std::uint32_t head_before = ring.control.head.load();
        const zd::ShmRingWriter::Status status = writer.TryWrite(header, payload.data());
        if (status == zd::ShmRingWriter::Status::kTooLarge) {
          Check(zd::kFrameHeaderSize + payload.size() > kCapacity, "a frame that fits refused");
        }
        if (status == zd::ShmRingWriter::Status::kBroken) {
          Check(!writer.problem().empty(), "a broken writer without a problem");
        }
        if (status != zd::ShmRingWriter::Status::kWritten) break;
        Check(ring.control.head.load() ==
                  writer_head + zd::kFrameHeaderSize + static_cast<std::uint32_t>(payload.size()),
              "the writer published another index than its frame's end");
        // A frame written at the reader's tail, into a ring the input left alike on both
        // sides, reads back whole.
        const bool clean = !followed.broken && head_before == followed.tail &&
                           writer_head == followed.tail &&
                           ring.control.tail.load() == followed.tail;
        writer_head = ring.control.head.load();
        followed.Read();
        if (clean) {
          Check(followed.last_tag == header.tag && followed.last_payload == payload,
                "a written frame did not read back");
        }
        continue;
      }
      case 4:
        ring.control.tail.store(value);
        break;
    }
    followed.Read();
  }
  followed.Read();
  return 0;
}
