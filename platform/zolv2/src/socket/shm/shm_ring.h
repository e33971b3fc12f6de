// One direction of a shared-memory lane: frames as on the socket (the 16-byte header of
// frame_codec.h, then the payload) in a ring of bytes in the segment, written by one process
// and read by the other.
//
// The producer alone writes `head`, the consumer alone `tail`; each keeps its own copy of the
// index it writes and reads only the other's from the segment. Everything read from the
// segment is the peer's and may be garbage: an index is read once per call and checked (the
// bytes it claims lie within the ring), a frame's header and payload are copied out of the
// ring before they are looked at, and a ring found inconsistent stays broken: every later call
// says so at once, so the caller closes the lane (with a report) and never loops on it.
//
// A frame is written whole or not at one time: the consumer never sees part of one. A frame
// longer than the ring (MaxFrameBytes) is not written at all; the lane sends it over its socket
// once the ring is drained, so that it still comes after the frames before it (docs/wire.md).
//
// Each object belongs to one end of the lane and is called by one thread at a time (the lane's
// writer, the lane's reader); a debug check says so. Frames are published with sequentially
// consistent stores, which the waiters' sleep and wake-up protocol relies on (shm_waiter.h).
#ifndef ZOLV2_SRC_SOCKET_SHM_SHM_RING_H_
#define ZOLV2_SRC_SOCKET_SHM_SHM_RING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "socket/frame/frame_codec.h"
#include "socket/shm/shm_segment.h"
#include "zolv2/byte_stream.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// The longest frame, header included, a ring of `capacity` bytes carries.
std::size_t MaxFrameBytes(std::size_t capacity);

// Checks, in debug builds, that the calls of one object never overlap (one thread at a time).
class OneCallerCheck {
 public:
  // Marks one call: entered when made, left when it goes.
  class Scope {
   public:
    explicit Scope(OneCallerCheck& check) : check_(check) { check_.Enter(); }
    ~Scope() { check_.Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    OneCallerCheck& check_;
  };
  void Enter();
  void Leave();

 private:
  std::atomic<bool> inside_{false};
};

class ShmRingWriter {
 public:
  // Writes into `ring`, whose `head` is 0 (a fresh, zeroed segment).
  explicit ShmRingWriter(const ShmRingView& ring);

  enum class Status {
    kWritten,
    kFull,      // no room now: wait for the consumer (shm_waiter.h), or send nothing yet
    kTooLarge,  // longer than MaxFrameBytes: it goes over the socket
    kBroken,    // the consumer's index is impossible (problem() says how); the lane is lost
  };
  // Writes the frame `header` with its `header.length` payload bytes.
  Status TryWrite(const FrameHeader& header, const unsigned char* payload);

  // Whether the consumer has taken every frame written: a frame that goes over the socket
  // waits for this, so it follows them.
  bool Drained();
  // Whether `frame_bytes` would fit now (the waiter's test while the ring is full).
  bool HasRoom(std::size_t frame_bytes);

  const std::string& problem() const { return problem_; }

 private:
  // The bytes in use, from the consumer's `tail` read once; false when that is impossible.
  bool Used(std::uint32_t* used);

  const ShmRingView ring_;
  std::uint32_t head_ = 0;  // ours alone: never read back from the segment
  // The consumer's `tail` as last read (and checked): the room it leaves is at most the room
  // there is, so a write that fits it needs no look at the consumer's cache line, which would
  // cost a transfer between the two CPUs at every frame.
  std::uint32_t tail_seen_ = 0;
  bool broken_ = false;
  std::string problem_;
  OneCallerCheck caller_;
};

class ShmRingReader {
 public:
  // Reads from `ring`, whose `tail` is 0 (a fresh, zeroed segment).
  explicit ShmRingReader(const ShmRingView& ring);

  enum class Status {
    kFrame,   // `header` and `payload` are the next frame
    kEmpty,   // nothing written since the last frame
    kBroken,  // the ring holds no frame where one must be (problem() says what)
  };
  // Takes the next frame out of the ring, the payload copied into `payload`.
  Status TryRead(FrameHeader* header, std::vector<unsigned char>* payload);
  // The same, the payload copied straight into a new stream of its size: the one copy out of
  // the segment that the runtime takes as it is.
  Status TryRead(FrameHeader* header, std::shared_ptr<ByteStream>* payload);

  // Whether the producer has written past what this reader has taken (the waiter's test): one
  // load, no check; TryRead checks.
  bool HasData() const;

  const std::string& problem() const { return problem_; }

 private:
  Status Break(std::string problem);
  // Checks the next frame without taking it: kFrame with its header in `*header`, or why not.
  Status Next(FrameHeader* header);
  // Calls `piece(bytes, size)` once or twice with the next frame's payload, in order (twice
  // when it wraps round the ring's end).
  template <typename Piece>
  void PayloadPieces(const FrameHeader& header, Piece&& piece) const;
  // Takes the frame Next checked out of the ring.
  void Consume(const FrameHeader& header);

  const ShmRingView ring_;
  std::uint32_t tail_ = 0;  // ours alone: never read back from the segment
  bool broken_ = false;
  std::string problem_;
  OneCallerCheck caller_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SHM_SHM_RING_H_
