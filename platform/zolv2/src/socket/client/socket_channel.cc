/*
 * Cuts a socket's byte stream into frames for one reading thread and sends whole frames for any
 * number of writers. Both public reads end in Read, which asks Fill for bytes until a header, then
 * its payload, is complete; Fill chooses between a look without waiting, a spin and a sleep. Bytes
 * go from the socket into buffer_ and from there to the payload, by way of assembly_ when the
 * payload did not all come with its header. This state outlives a call, so a read that ran out of
 * time is resumed by the next one.
 */
#include "socket/client/socket_channel.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "core/spin_places.h"
#include "socket/frame/receive_room.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
SocketChannel::SocketChannel(SocketPtr socket) : socket_(std::move(socket)) {}

SocketChannel::~SocketChannel() = default;

void SocketChannel::Shutdown() { ShutdownSocket(*socket_); }

void SocketChannel::SetReadDeadline(Clock::time_point deadline) { read_deadline_ = deadline; }

// The helper gets begin_ and end_ by pointer and can change them, so no position or pointer into
// buffer_ may be kept across a Fill.
std::size_t SocketChannel::MakeRoom() { return MakeReceiveRoom(&buffer_, &begin_, &end_, &grow_); }

// A receive that filled its room exactly hints that more is waiting: 4096 bytes into a room of
// 4096 set grow_, 100 bytes clear it. An end, an error or a kFill code changes nothing.
void SocketChannel::Received(long got, std::size_t room) {
  if (got <= 0) return;
  end_ += static_cast<std::size_t>(got);
  grow_ = static_cast<std::size_t>(got) == room;
}

// Brings what one receive yields, not a wanted number of bytes, so Read calls it in a loop. The
// kFill codes lie below -1, which keeps them apart from a count, the end (0) and an error (-1).
long SocketChannel::Fill(Clock::time_point deadline, Wait wait) {
  const std::size_t room = MakeRoom();
  long got;
  if (wait == Wait::kNow) {
    got = ReceiveNow(*socket_, buffer_.data() + end_, room);
    if (got == kWouldBlock) return kFillPending;
  } else {
    // A frame under way is bounded as well, whichever ends first.
    Clock::time_point until = deadline;
    bool by_frame = false;
    // The max() test comes first because adding the bound to max() would overflow. With 3 s left
    // to the deadline and a frame that began 6 s ago under a bound of 8 s, the frame's end is 2 s
    // away and wins, so running out of time gives kFillStalled. On a tie the deadline wins.
    if (frame_began_ != Clock::time_point::max() && frame_bound_.count() > 0 &&
        frame_began_ + frame_bound_ < until) {
      until = frame_began_ + frame_bound_;
      by_frame = true;
    }
    // What comes within the spin (or the socket's end, or its failure) needs no wait.
    got = wait == Wait::kSpinFirst ? SpinReceive(until, room) : kFillPending;
    if (got == kFillPending && until != Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as 0 and ending early; the
      // cap below keeps the value within an int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      const int ready =
          left <= 0 ? 0
                    : WaitReadable(*socket_, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready == 0) return by_frame ? kFillStalled : kFillTimedOut;
      if (ready < 0) return -1;
      got = ReceiveSome(*socket_, buffer_.data() + end_, room);
    } else if (got == kFillPending) {
      got = ReceiveWaiting(*socket_, buffer_.data() + end_, room);
    }
  }
  Received(got, room);
  if (got > 0 && frame_began_ == Clock::time_point::max()) frame_began_ = Clock::now();
  return got;
}

long SocketChannel::SpinReceive(Clock::time_point until, std::size_t room) {
  if (!kReceiveMaySpin) return kFillPending;
  const std::chrono::nanoseconds spin = WaitSpin();
  const SpinPlace place(spin.count() > 0);
  if (!place.taken()) return kFillPending;
  spins_.fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point end = std::min(Clock::now() + spin, until);
  for (;;) {
    const long got = ReceiveNow(*socket_, buffer_.data() + end_, room);
    if (got != kWouldBlock) return got;
    // Tested after the receive, so bytes that have already come are taken even when `until` has
    // passed.
    if (Clock::now() >= end) return kFillPending;
    // A peer that shares this CPU runs meanwhile: it is what the spin waits for.
    std::this_thread::yield();
  }
}

// kPending leaves *problem untouched, as nothing went wrong. A 0 here is an end inside a frame:
// Read answers an end between frames with kClosed before it gets this far.
SocketChannel::ReadStatus SocketChannel::FillFailed(long got, const std::string& what,
                                                    std::string* problem) const {
  switch (got) {
    case kFillPending:
      return ReadStatus::kPending;
    case kFillTimedOut:
      *problem = "nothing more came in time (" + what + ")";
      return ReadStatus::kTimedOut;
    case kFillStalled:
      *problem = "a frame began and did not come whole within " +
                 std::to_string(frame_bound_.count()) + " ms (" + what + ")";
      return ReadStatus::kStalled;
    case 0:
      *problem = "connection ended inside a frame (" + what + ")";
      return ReadStatus::kMalformed;
    default:
      *problem = "receive failed: " + LastErrorText();
      return ReadStatus::kBroken;
  }
}

// Callers move begin_ past the payload first, since whatever is left up to end_ is taken here for
// the next frame. That frame's bound counts from now, not from when its bytes were received.
void SocketChannel::FrameDone() {
  in_frame_ = false;
  std::vector<unsigned char>().swap(assembly_);  // a long reply's bytes go back at once
  // Bytes beyond it are the next frame's, which has begun.
  frame_began_ = begin_ != end_ ? Clock::now() : Clock::time_point::max();
}

SocketChannel::ReadStatus SocketChannel::ReadFrame(FrameHeader* header,
                                                   std::shared_ptr<ByteStream>* payload,
                                                   std::string* problem, bool spin) {
  return Read(header, payload, problem, spin ? Wait::kSpinFirst : Wait::kSleep);
}

SocketChannel::ReadStatus SocketChannel::ReadFrameNow(FrameHeader* header,
                                                      std::shared_ptr<ByteStream>* payload,
                                                      std::string* problem) {
  return Read(header, payload, problem, Wait::kNow);
}

SocketChannel::ReadStatus SocketChannel::Read(FrameHeader* header,
                                              std::shared_ptr<ByteStream>* payload,
                                              std::string* problem, Wait wait) {
  if (!in_frame_) {
    // Bytes left from an earlier receive may already hold the header; then the socket is not
    // touched.
    while (end_ - begin_ < kFrameHeaderSize) {
      const std::size_t had = end_ - begin_;
      const long got = Fill(read_deadline_, wait);
      if (got == 0 && had == 0) return ReadStatus::kClosed;
      if (got <= 0) {
        const ReadStatus status = FillFailed(
            got, std::to_string(had) + " of " + std::to_string(kFrameHeaderSize) + " header bytes",
            problem);
        if (status == ReadStatus::kMalformed) {
          *problem = "connection ended inside a frame header (" + std::to_string(had) + " of " +
                     std::to_string(kFrameHeaderSize) + " bytes)";
        }
        return status;
      }
    }
    HeaderStatus status = DecodeFrameHeader(buffer_.data() + begin_, end_ - begin_, header);
    // begin_ has not moved, so a further read would meet the same bytes and fail the same way.
    if (status != HeaderStatus::kComplete) {
      *problem = DescribeHeaderStatus(status);
      return ReadStatus::kMalformed;
    }
    begin_ += kFrameHeaderSize;
    BeforeFrameAllocation(*header);
    // Also true for a length of 0, which ends the frame without another receive.
    if (end_ - begin_ >= header->length) {
      // The usual case: the whole payload came with the header.
      *payload = std::make_shared<ByteStream>(buffer_.data() + begin_, header->length);
      begin_ += header->length;
      FrameDone();
      return ReadStatus::kFrame;
    }
    // The header's bytes have been taken from buffer_, so a copy is kept for the read that goes on
    // after a timeout; in_frame_ leads that read past the header part.
    frame_header_ = *header;
    in_frame_ = true;
  }
  // The rest is still to come: the payload grows as it arrives, across reads if need be.
  *header = frame_header_;
  const std::size_t length = frame_header_.length;
  for (;;) {
    // Bounded by what the frame still lacks, so the next frame's bytes stay in buffer_. A resumed
    // read may take 0 here and goes on to Fill.
    const std::size_t take = std::min(length - assembly_.size(), end_ - begin_);
    if (assembly_.size() + take > assembly_.capacity()) {
      // Doubles the capacity but asks for no more than the frame's length. For 10000 bytes: the
      // first 4000 reserve 4000, the next 1000 reserve 8000, and at 8500 it is min(10000, 16000) =
      // 10000.
      assembly_.reserve(
          std::min(length, std::max(assembly_.size() + take, assembly_.capacity() * 2)));
    }
    assembly_.insert(assembly_.end(), buffer_.data() + begin_, buffer_.data() + begin_ + take);
    begin_ += take;
    if (assembly_.size() == length) break;
    const long got = Fill(read_deadline_, wait);
    if (got <= 0) {
      const std::string what = std::to_string(length - assembly_.size()) + " of " +
                               std::to_string(length) + " payload bytes missing";
      return FillFailed(got, what, problem);
    }
  }
  *payload = std::make_shared<ByteStream>(assembly_.data(), length);
  // Has to follow the making of the stream, because it frees assembly_.
  FrameDone();
  return ReadStatus::kFrame;
}

bool SocketChannel::WriteFrame(FrameKind kind, std::uint32_t tag, const void* payload,
                               std::size_t size) {
  FrameHeader header;
  header.kind = kind;
  header.tag = tag;
  header.length = static_cast<std::uint32_t>(size);
  // Tested before the header is encoded, since the cast above would cut a size of 2^32 + 5 down to
  // 5. Nothing has been sent yet, so the peer's view of the stream is undisturbed.
  if (size > MaxPayloadOf(kind)) return false;
  unsigned char bytes[kFrameHeaderSize];
  EncodeFrameHeader(header, bytes);
  // Held over header and payload together: a second writer's bytes in between would be read by the
  // peer as part of this frame.
  MutexLock lock(write_mutex_);
  return SendAll(*socket_, bytes, sizeof bytes, payload, size);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
