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
  if (*used <= ring_.capacity) return true;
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
  std::uint32_t used = 0;
  if (!Used(&used)) return Status::kBroken;
  if (total > ring_.capacity - used) return Status::kFull;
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

ShmRingReader::Status ShmRingReader::TryRead(FrameHeader* header,
                                             std::vector<unsigned char>* payload) {
  OneCallerCheck::Scope scope(caller_);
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
  FrameHeader decoded;
  const HeaderStatus status = DecodeFrameHeader(encoded, kFrameHeaderSize, &decoded);
  if (status != HeaderStatus::kComplete) {
    return Break(std::string("the shared ring holds a ") + DescribeHeaderStatus(status));
  }
  const std::size_t total = kFrameHeaderSize + static_cast<std::size_t>(decoded.length);
  if (total > used) {
    return Break("a frame of " + std::to_string(total) + " bytes in the shared ring, where " +
                 std::to_string(used) + " are written");
  }
  payload->resize(decoded.length);
  if (decoded.length > 0) {
    CopyOut(ring_, tail_ + static_cast<std::uint32_t>(kFrameHeaderSize), payload->data(),
            decoded.length);
  }
  tail_ += static_cast<std::uint32_t>(total);
  ring_.control->tail.store(tail_, std::memory_order_seq_cst);
  *header = decoded;
  return Status::kFrame;
}

bool ShmRingReader::HasData() const {
  return ring_.control->head.load(std::memory_order_seq_cst) != tail_;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
