// One connected stream socket carrying frames (frame_codec.h) both ways.
//
// Owns the socket (closed with the channel). Reading is buffered: one recv usually brings a
// whole frame, often several. ReadFrame is called by one thread at a time (the thread that
// holds the connection's read role); WriteFrame is thread-safe and writes each frame whole,
// frames of different threads never interleave; Shutdown is thread-safe and wakes a blocked
// reader or writer.
#ifndef ZOLV2_SRC_SOCKET_CHANNEL_H_
#define ZOLV2_SRC_SOCKET_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/socket_os.h"
#include "socket/frame_codec.h"
#include "zolv2/byte_stream.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SocketChannel {
 public:
  explicit SocketChannel(SocketPtr socket);
  ~SocketChannel();
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  enum class ReadStatus {
    kFrame,      // `header` and `payload` hold the next frame
    kClosed,     // the peer ended the stream between frames
    kMalformed,  // the peer sent bytes that are no frame; `problem` says what
    kBroken,     // the socket failed (or was shut down); `problem` says what
  };

  // Reads the next whole frame. The payload is a fresh stream of exactly the frame's length,
  // allocated only after the header passed its checks; when that allocation throws (up to
  // kMaxFramePayload a frame), the exception leaves ReadFrame and the channel is no good for
  // reading any more: the caller ends the connection.
  ReadStatus ReadFrame(FrameHeader* header, std::shared_ptr<ByteStream>* payload,
                       std::string* problem);

  // True when bytes received from the socket wait in the buffer (the socket no longer signals
  // them). Called by the reader only.
  bool HasBufferedBytes() const { return begin_ != end_; }

  // Writes one frame; false when the connection is broken.
  bool WriteFrame(FrameKind kind, std::uint32_t tag, const void* payload, std::size_t size);

  void Shutdown();

  // Limits how long a read may block (0: no limit); for the handshake.
  void SetReceiveTimeout(int milliseconds);
  // A watch of this channel's socket for the threads that take turns reading it; null on
  // failure (LastErrorText says why). The channel outlives the watch.
  ReadinessWatchPtr OpenReadinessWatch();

  // The socket under the frames, for tests that send raw bytes.
  Socket& SocketForTesting() { return *socket_; }

  // Called by every channel of the process with a frame's header once it passed its checks,
  // before the payload is allocated; it may throw, as a failing allocation would. Null (the
  // default) for none. Thread-safe.
  using BeforeFrameAllocationHook = void (*)(const FrameHeader& header);
  static void SetBeforeFrameAllocationHookForTesting(BeforeFrameAllocationHook hook);

 private:
  // Receives more bytes after the buffered ones; the count, 0 at the end, -1 on an error.
  long Fill();

  const SocketPtr socket_;
  std::mutex write_mutex_;  // serializes WriteFrame
  // Bytes received and not yet taken: buffer_[begin_, end_). Touched by the reader only.
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_CHANNEL_H_
