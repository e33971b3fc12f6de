#include "socket/shm/shm_ring.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// Copies `size` bytes out of the ring from the free-running position `position`, across the
// ring's end when they wrap. The position is ours (masked here), never the peer's raw index.
void CopyOut(const ShmRingView& ring, std::uint32_t position, unsigned char* out,
             std::size_t size) {
  const std::size_t start = position & (ring.capacity - 1);
  const std::size_t first = std::min(size, ring.capacity - start);
  std::memcpy(out, ring.data + start, first);
  std::memcpy(out + first, ring.data, size - first);
}

void CopyIn(const ShmRingView& ring, std::uint32_t position, const unsigned char* in,
            std::size_t size) {
  const std::size_t start = position & (ring.capacity - 1);
  const std::size_t first = std::min(size, ring.capacity - start);
  std::memcpy(ring.data + start, in, first);
  std::memcpy(ring.data, in + first, size - first);
}

}  // namespace

std::size_t MaxFrameBytes(std::size_t capacity) { return capacity; }

void OneCallerCheck::Enter() {
#ifndef NDEBUG
  const bool was_inside = inside_.exchange(true, std::memory_order_acquire);
  assert(!was_inside && "a ring end is called by one thread at a time");
  (void)was_inside;
#endif
}

void OneCallerCheck::Leave() {
#ifndef NDEBUG
  inside_.store(false, std::memory_order_release);
#endif
}

ShmRingWriter::ShmRingWriter(const ShmRingView& ring) : ring_(ring) {}

bool ShmRingWriter::Used(std::uint32_t* used) {
  const std::uint32_t tail = ring_.control->tail.load(std::memory_order_seq_cst);
  *used = head_ - tail;  // wraps as the indices do
  if (*used <= ring_.capacity) {
    tail_seen_ = tail;
    return true;
  }
  broken_ = true;
  problem_ = "the consumer's index of the shared ring is " + std::to_string(*used) +
             " bytes behind ours, in a ring of " + std::to_string(ring_.capacity);
  return false;
}

ShmRingWriter::Status ShmRingWriter::TryWrite(const FrameHeader& header,
                                              const unsigned char* payload) {
  OneCallerCheck::Scope scope(caller_);
  if (broken_) return Status::kBroken;
  const std::size_t total = kFrameHeaderSize + static_cast<std::size_t>(header.length);
  if (total > MaxFrameBytes(ring_.capacity)) return Status::kTooLarge;
  // What the consumer had taken when we last looked: it only moves on, so it leaves no more
  // room than there is; only a frame that does not fit it makes us look again.
  std::uint32_t used = head_ - tail_seen_;
  if (total > ring_.capacity - used) {
    if (!Used(&used)) return Status::kBroken;
    if (total > ring_.capacity - used) return Status::kFull;
  }
  unsigned char encoded[kFrameHeaderSize];
  EncodeFrameHeader(header, encoded);
  CopyIn(ring_, head_, encoded, kFrameHeaderSize);
  if (header.length > 0) {
    CopyIn(ring_, head_ + static_cast<std::uint32_t>(kFrameHeaderSize), payload, header.length);
  }
  head_ += static_cast<std::uint32_t>(total);
  ring_.control->head.store(head_, std::memory_order_seq_cst);
  return Status::kWritten;
}

bool ShmRingWriter::Drained() {
  OneCallerCheck::Scope scope(caller_);
  std::uint32_t used = 0;
  return !broken_ && Used(&used) && used == 0;
}

bool ShmRingWriter::HasRoom(std::size_t frame_bytes) {
  OneCallerCheck::Scope scope(caller_);
  std::uint32_t used = 0;
  // A broken ring has "room": the waiter stops, and the next write reports it.
  return broken_ || !Used(&used) || frame_bytes <= ring_.capacity - used;
}

ShmRingReader::ShmRingReader(const ShmRingView& ring) : ring_(ring) {}

ShmRingReader::Status ShmRingReader::Break(std::string problem) {
  broken_ = true;
  problem_ = std::move(problem);
  return Status::kBroken;
}

ShmRingReader::Status ShmRingReader::Next(FrameHeader* header) {
  if (broken_) return Status::kBroken;
  // Read once: every check below is of this one value.
  const std::uint32_t head = ring_.control->head.load(std::memory_order_seq_cst);
  const std::uint32_t used = head - tail_;
  if (used == 0) return Status::kEmpty;
  if (used > ring_.capacity) {
    return Break("the producer's index of the shared ring is " + std::to_string(used) +
                 " bytes ahead of ours, in a ring of " + std::to_string(ring_.capacity));
  }
  // Frames are published whole, so written bytes always begin with a whole header.
  if (used < kFrameHeaderSize) {
    return Break("the shared ring holds " + std::to_string(used) + " bytes, less than a header");
  }
  unsigned char encoded[kFrameHeaderSize];
  CopyOut(ring_, tail_, encoded, kFrameHeaderSize);
  const HeaderStatus status = DecodeFrameHeader(encoded, kFrameHeaderSize, header);
  if (status != HeaderStatus::kComplete) {
    return Break(std::string("the shared ring holds a ") + DescribeHeaderStatus(status));
  }
  const std::size_t total = kFrameHeaderSize + static_cast<std::size_t>(header->length);
  if (total > used) {
    return Break("a frame of " + std::to_string(total) + " bytes in the shared ring, where " +
                 std::to_string(used) + " are written");
  }
  return Status::kFrame;
}

template <typename Piece>
void ShmRingReader::PayloadPieces(const FrameHeader& header, Piece&& piece) const {
  // Within what Next checked: our own position, masked, and a length the written bytes hold.
  const std::size_t start =
      (tail_ + static_cast<std::uint32_t>(kFrameHeaderSize)) & (ring_.capacity - 1);
  const std::size_t size = header.length;
  const std::size_t first = std::min(size, ring_.capacity - start);
  if (first > 0) piece(ring_.data + start, first);
  if (size > first) piece(ring_.data, size - first);
}

void ShmRingReader::Consume(const FrameHeader& header) {
  tail_ += static_cast<std::uint32_t>(kFrameHeaderSize + header.length);
  ring_.control->tail.store(tail_, std::memory_order_seq_cst);
}

ShmRingReader::Status ShmRingReader::TryRead(FrameHeader* header,
                                             std::vector<unsigned char>* payload) {
  OneCallerCheck::Scope scope(caller_);
  FrameHeader decoded;
  const Status status = Next(&decoded);
  if (status != Status::kFrame) return status;
  payload->clear();
  PayloadPieces(decoded, [payload](const unsigned char* bytes, std::size_t size) {
    payload->insert(payload->end(), bytes, bytes + size);
  });
  Consume(decoded);
  *header = decoded;
  return Status::kFrame;
}

ShmRingReader::Status ShmRingReader::TryRead(FrameHeader* header,
                                             std::shared_ptr<ByteStream>* payload) {
  OneCallerCheck::Scope scope(caller_);
  FrameHeader decoded;
  const Status status = Next(&decoded);
  if (status != Status::kFrame) return status;
  // At most a ring long (Next checked it against the bytes written), so the capacity fits.
  auto stream = std::make_shared<ByteStream>(static_cast<int>(decoded.length));
  PayloadPieces(decoded, [&stream](const unsigned char* bytes, std::size_t size) {
    stream->Write(bytes, static_cast<unsigned>(size));
  });
  Consume(decoded);
  *header = decoded;
  *payload = std::move(stream);
  return Status::kFrame;
}

bool ShmRingReader::HasData() const {
  return ring_.control->head.load(std::memory_order_seq_cst) != tail_;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
