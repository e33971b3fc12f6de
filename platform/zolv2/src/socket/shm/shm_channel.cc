/*
 * Moves whole frames between two processes through a pair of rings in one mapped segment, one ring
 * per direction. Sending and receiving share one pattern: try the ring first, wait only when it is
 * full or empty, then try again, since a finished wait promises nothing but another look. Each end
 * wakes the other after moving a frame, and leaves its CPU number in the segment so that the peer
 * can judge whether spinning for an answer pays.
 */
#include "socket/shm/shm_channel.h"

#include "os/shm_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

ShmDirection Other(ShmDirection direction) {
  return direction == ShmDirection::kToServer ? ShmDirection::kToClient : ShmDirection::kToServer;
}

}  // namespace

// The two ends pass opposite directions over the same segment, so one end's outgoing ring is the
// other's incoming one. The views come first because the ring ends and the waiters are built from
// them.
ShmChannel::ShmChannel(unsigned char* base, ShmDirection outgoing, std::chrono::nanoseconds spin)
    : out_(RingOfSegment(base, outgoing)),
      in_(RingOfSegment(base, Other(outgoing))),
      writer_(out_),
      reader_(in_),
      room_waiter_(&out_.control->writerSleeping, spin),
      frame_waiter_(&in_.control->readerSleeping, spin) {}

// kDone from here means only that the awaited condition held; no frame has moved yet.
ShmChannel::Status ShmChannel::Of(ShmWaiter::Result result) {
  switch (result) {
    case ShmWaiter::Result::kReady:
      return Status::kDone;
    case ShmWaiter::Result::kTimedOut:
      return Status::kTimedOut;
    case ShmWaiter::Result::kParked:
      return Status::kParked;
    case ShmWaiter::Result::kClosed:
      break;
  }
  return Status::kClosed;
}

ShmChannel::Status ShmChannel::Send(const FrameHeader& header, const unsigned char* payload,
                                    std::chrono::steady_clock::time_point deadline,
                                    bool* ringOwed) {
  const std::size_t bytes = kFrameHeaderSize + static_cast<std::size_t>(header.length);
  for (;;) {
    switch (writer_.TryWrite(header, payload)) {
      case ShmRingWriter::Status::kWritten:
        // Overwritten by each frame written, so a Send that finds the peer awake lets the next
        // receive spin again.
        woke_peer_.store(ShmWaiter::WakeIfSleeping(&out_.control->readerSleeping, ringOwed),
                         std::memory_order_relaxed);
        return Status::kDone;
      case ShmRingWriter::Status::kTooLarge:
        return Status::kTooLarge;
      case ShmRingWriter::Status::kBroken:
        return Status::kBroken;
      case ShmRingWriter::Status::kFull:
        break;
    }
    // HasRoom also answers true on a broken ring, so the wait ends and the next TryWrite returns
    // kBroken. A payload of 100 bytes waits for 116, the header included.
    const Status waited = Of(room_waiter_.Wait([&] { return writer_.HasRoom(bytes); }, deadline));
    if (waited != Status::kDone) return waited;
  }
}

ShmChannel::Status ShmChannel::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  return Of(room_waiter_.Wait([&] { return writer_.Drained(); }, deadline));
}

template <typename Payload>
ShmChannel::Status ShmChannel::Take(FrameHeader* header, Payload* payload) {
  switch (reader_.TryRead(header, payload)) {
    case ShmRingReader::Status::kFrame: {
      // Stored only when it changed: the producer reads the word before each wait, and a store
      // at every frame would move its cache line between the two CPUs each time.
      const auto cpu = static_cast<std::uint32_t>(CurrentCpu() + 1);
      // The number is one above the CPU's, so CPU 0 is told as 1 and 0 is left to mean that
      // nothing was told.
      if (cpu != cpu_told_) {
        in_.control->consumerCpu.store(cpu, std::memory_order_relaxed);
        cpu_told_ = cpu;
      }
      // TryRead has advanced the tail by now, so a woken writer finds the room this frame left.
      ShmWaiter::WakeIfSleeping(&in_.control->writerSleeping);
      return Status::kDone;
    }
    case ShmRingReader::Status::kBroken:
      return Status::kBroken;
    case ShmRingReader::Status::kEmpty:
      break;
  }
  // Stands for an empty ring here, no deadline being involved; the callers take it as the sign to
  // wait.
  return Status::kTimedOut;
}

template <typename Payload>
ShmChannel::Status ShmChannel::Receive(FrameHeader* header, Payload* payload,
                                       std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const Status taken = Take(header, payload);
    if (taken != Status::kTimedOut) return taken;
    const Status waited =
        Of(frame_waiter_.Wait([&] { return reader_.HasData(); }, deadline, PeerRunsElsewhere()));
    if (waited != Status::kDone) return waited;
  }
}

template <typename Payload>
ShmChannel::Status ShmChannel::ReceiveOrPark(FrameHeader* header, Payload* payload) {
  for (;;) {
    // Runs on each round, so a call that follows kParked first withdraws the flag and then looks
    // at the ring itself.
    frame_waiter_.Unpark();
    const Status taken = Take(header, payload);
    if (taken != Status::kTimedOut) return taken;
    const Status waited =
        Of(frame_waiter_.SpinThenPark([&] { return reader_.HasData(); }, PeerRunsElsewhere()));
    if (waited != Status::kDone) return waited;
  }
}

using Bytes = std::vector<unsigned char>;
using Stream = std::shared_ptr<ByteStream>;
// The template bodies live in this source file, so a payload type not instantiated here fails to
// link.
template ShmChannel::Status ShmChannel::Receive(FrameHeader*, Bytes*,
                                                std::chrono::steady_clock::time_point);
template ShmChannel::Status ShmChannel::Receive(FrameHeader*, Stream*,
                                                std::chrono::steady_clock::time_point);
template ShmChannel::Status ShmChannel::ReceiveOrPark(FrameHeader*, Bytes*);
template ShmChannel::Status ShmChannel::ReceiveOrPark(FrameHeader*, Stream*);

bool ShmChannel::Park() {
  return frame_waiter_.Park([&] { return reader_.HasData(); }) == ShmWaiter::Result::kParked;
}

bool ShmChannel::PeerRunsElsewhere() const {
  // The peer's CPU is read from our outgoing ring, which the peer consumes. With 3 stored there, a
  // thread on CPU 2 gets false, as the peer would need this very CPU to answer; 0 counts as
  // elsewhere.
  if (!spin_after_waking_ && woke_peer_.load(std::memory_order_relaxed)) return false;
  const std::uint32_t peer = out_.control->consumerCpu.load(std::memory_order_relaxed);
  return peer == 0 || peer != static_cast<std::uint32_t>(CurrentCpu() + 1);
}

// Ends the waits and leaves the rings alone: a frame already written can still be taken, because
// Receive tries the ring before it waits.
void ShmChannel::Close() {
  room_waiter_.Close();
  frame_waiter_.Close();
}

std::string ShmChannel::problem() const {
  return !reader_.problem().empty() ? reader_.problem() : writer_.problem();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
