// One connected stream socket carrying frames (frame_codec.h) both ways.
//
// The client's end: it waits for its replies, as its callers do. (The server reads and writes
// its sockets without waiting: frame_reader.h, output_queue.h.)
//
// Owns the socket (closed with the channel). Reading is buffered: one recv usually brings a
// whole frame, often several. The buffer and a frame's payload grow as bytes arrive, never on
// what a header claims. A frame cut short by a deadline is kept as far as it came, and the next
// read goes on with it. ReadFrame and ReadFrameNow are called by one thread at a time (the
// lane's caller, or the liveness thread while it holds a late lane); WriteFrame is thread-safe
// and writes each frame whole, frames of different threads never interleave; Shutdown is
// thread-safe and wakes a blocked reader or writer.
#ifndef ZOLV2_SRC_SOCKET_CHANNEL_H_
#define ZOLV2_SRC_SOCKET_CHANNEL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "os/socket_os.h"
#include "socket/frame/frame_codec.h"
#include "zolv2/byte_stream.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SocketChannel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SocketChannel(SocketPtr socket);
  ~SocketChannel();
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  enum class ReadStatus {
    kFrame,      // `header` and `payload` hold the next frame
    kClosed,     // the peer ended the stream between frames
    kMalformed,  // the peer sent bytes that are no frame; `problem` says what
    kBroken,     // the socket failed (or was shut down); `problem` says what
    kTimedOut,   // the read deadline passed; a frame begun is kept, the next read goes on
    kStalled,    // a frame began and did not come whole within the frame bound
    kPending,    // ReadFrameNow only: the frame has not all come yet (kept)
  };
  // Reads fail with kTimedOut once `deadline` has passed, whatever they wait for (the
  // handshake's deadline, a call's); Clock::time_point::max() for none.
  void SetReadDeadline(Clock::time_point deadline);
  // A frame whose first byte came must be whole within `bound` of it, or reads fail with
  // kStalled: a peer that starts a frame and stalls is not waited for (zero: no bound).
  void SetFrameBound(std::chrono::milliseconds bound) { frame_bound_ = bound; }
  // Whether bytes of a frame have come and its end has not.
  bool InFrame() const { return in_frame_ || begin_ != end_; }
  // When the first byte of the frame under way came (while InFrame()).
  Clock::time_point FrameBegan() const { return frame_began_; }

  // Reads the next whole frame. The payload is a fresh stream of exactly the frame's length,
  // made only after the header passed its checks and grown as its bytes arrive; when an
  // allocation throws (up to kMaxFramePayload a frame), the exception leaves ReadFrame and
  // the channel is no good for reading any more: the caller ends the connection.
  // With `spin` false it sleeps at once rather than look at the socket for a while first (a
  // caller that spun for this answer elsewhere already: a shared-memory lane's ring).
  ReadStatus ReadFrame(FrameHeader* header, std::shared_ptr<ByteStream>* payload,
                       std::string* problem, bool spin = true);

  // As ReadFrame, but it never waits: it takes what has come and answers kPending while the
  // frame is not whole (or none has begun). For a socket in a readiness set.
  ReadStatus ReadFrameNow(FrameHeader* header, std::shared_ptr<ByteStream>* payload,
                          std::string* problem);

  // Writes one frame; false when the connection is broken.
  bool WriteFrame(FrameKind kind, std::uint32_t tag, const void* payload, std::size_t size);

  void Shutdown();

  // True when bytes received from the socket wait in the buffer (the socket no longer signals
  // them). Called by the reader only.
  bool HasBufferedBytes() const { return begin_ != end_; }

  // How many of this channel's waits spun before they slept (a test counts them).
  std::uint64_t SpinsForTesting() const { return spins_.load(std::memory_order_relaxed); }

  // The socket under the frames, for the reader's own bounded waits (a call deadline, a late
  // reply) and for tests that send raw bytes.
  Socket& socket() { return *socket_; }

 private:
  // Receives more bytes after the buffered ones, waiting until `deadline` at most; the count,
  // 0 at the end, -1 on an error, kFillTimedOut when the deadline passed.
  static constexpr long kFillTimedOut = -2;
  static constexpr long kFillStalled = -4;
  static constexpr long kFillPending = -5;
  // How a read waits for bytes: not at all, looking at the socket for a while first, or asleep
  // at once.
  enum class Wait { kNow, kSpinFirst, kSleep };
  long Fill(Clock::time_point deadline, Wait wait);
  // Looks at the socket again and again, yielding between looks, for WaitSpin at most and until
  // `until`, when a place to spin is free (spin_places.h): a reply that comes meanwhile costs no
  // wake-up. What came, as Fill counts it (not yet Received), or kFillPending when nothing did.
  long SpinReceive(Clock::time_point until, std::size_t room);
  ReadStatus Read(FrameHeader* header, std::shared_ptr<ByteStream>* payload, std::string* problem,
                  Wait wait);
  // Makes room after the buffered bytes for a receive: the room, at buffer_.data() + end_.
  std::size_t MakeRoom();
  // Ends the frame under way, its payload taken.
  void FrameDone();
  // Counts `got` bytes received into `room`.
  void Received(long got, std::size_t room);
  // The status and problem of a Fill until `deadline` that brought nothing, `what` naming
  // what was read.
  ReadStatus FillFailed(long got, const std::string& what, std::string* problem) const;

  const SocketPtr socket_;
  Mutex write_mutex_;  // serializes WriteFrame
  // Bytes received and not yet taken: buffer_[begin_, end_). Touched by the reader only.
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool grow_ = false;  // the last receive filled the buffer: it grows before the next one
  Clock::time_point read_deadline_ = Clock::time_point::max();
  std::chrono::milliseconds frame_bound_{0};
  // The frame under way: its header is taken, `assembly_` holds its payload so far.
  bool in_frame_ = false;
  FrameHeader frame_header_;
  std::vector<unsigned char> assembly_;
  // When the first byte of the frame under way came; set while InFrame().
  Clock::time_point frame_began_ = Clock::time_point::max();
  std::atomic<std::uint64_t> spins_{0};
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_CHANNEL_H_
