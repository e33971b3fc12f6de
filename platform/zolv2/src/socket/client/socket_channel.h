// One connected stream socket carrying frames (frame_codec.h) both ways.
//
// The client's end: it waits for its replies, as its callers do. (The server reads and writes
// its sockets without waiting: frame_reader.h, output_queue.h.)
//
// Owns the socket (closed with the channel). Reading is buffered: one recv usually brings a
// whole frame, often several. The buffer and a frame's payload grow as bytes arrive, never on
// what a header claims. ReadFrame is called by one thread at a time (the connection's reader);
// WriteFrame is thread-safe and writes each frame whole, frames of different threads never
// interleave; Shutdown is thread-safe and wakes a blocked reader or writer.
#ifndef ZOLV2_SRC_SOCKET_CHANNEL_H_
#define ZOLV2_SRC_SOCKET_CHANNEL_H_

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
    kTimedOut,   // the read deadline passed
  };
  // Reads fail with kTimedOut once `deadline` has passed, whatever they wait for (the
  // handshake's deadline); Clock::time_point::max() for none.
  void SetReadDeadline(Clock::time_point deadline);

  // Reads the next whole frame. The payload is a fresh stream of exactly the frame's length,
  // made only after the header passed its checks and grown as its bytes arrive; when an
  // allocation throws (up to kMaxFramePayload a frame), the exception leaves ReadFrame and
  // the channel is no good for reading any more: the caller ends the connection.
  ReadStatus ReadFrame(FrameHeader* header, std::shared_ptr<ByteStream>* payload,
                       std::string* problem);

  // Writes one frame; false when the connection is broken.
  bool WriteFrame(FrameKind kind, std::uint32_t tag, const void* payload, std::size_t size);

  void Shutdown();

  // True when bytes received from the socket wait in the buffer (the socket no longer signals
  // them). Called by the reader only.
  bool HasBufferedBytes() const { return begin_ != end_; }

  // The socket under the frames, for the reader's own bounded waits (a call deadline, a late
  // reply) and for tests that send raw bytes.
  Socket& socket() { return *socket_; }

  // Called by every channel of the process with a frame's header once it passed its checks,
  // before the payload is allocated; it may throw, as a failing allocation would. Null (the
  // default) for none. Thread-safe.
  using BeforeFrameAllocationHook = void (*)(const FrameHeader& header);
  static void SetBeforeFrameAllocationHookForTesting(BeforeFrameAllocationHook hook);
  // Calls that hook, if any; by every reader of frames, the server's too.
  static void BeforeFrameAllocation(const FrameHeader& header);

 private:
  // Receives more bytes after the buffered ones, waiting until `deadline` at most; the count,
  // 0 at the end, -1 on an error, kFillTimedOut when the deadline passed.
  static constexpr long kFillTimedOut = -2;
  long Fill(Clock::time_point deadline);
  // Makes room after the buffered bytes for a receive: the room, at buffer_.data() + end_.
  std::size_t MakeRoom();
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
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_CHANNEL_H_
