// Assembles the frames of one server socket from the bytes that come, however they are cut:
// each receive takes what the kernel has (never waiting), and a frame is taken once it is
// whole. A payload grows as its bytes arrive, never on what its header claims, and what it
// holds while it grows is taken from the listener's budget of bytes in frames still arriving.
//
// Owned by its connection's session. Used by the readiness loop's thread that serves the
// socket only.
#ifndef ZOLV2_SRC_SOCKET_FRAME_READER_H_
#define ZOLV2_SRC_SOCKET_FRAME_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/socket_os.h"
#include "socket/frame/frame_codec.h"
#include "socket/server/byte_budget.h"
#include "zolv2/byte_stream.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class FrameReader {
 public:
  // Whether a frame may come now, judged from its header alone (its kind, and the session's
  // phase), before any byte of its payload is taken; false with `problem` set when not.
  using HeaderCheck = std::function<bool(const FrameHeader& header, std::string* problem)>;

  // `budget` (null: none) outlives the reader; `check` (empty: any frame) is asked about every
  // header on the reading thread.
  explicit FrameReader(ByteBudget* budget, HeaderCheck check = HeaderCheck());
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // One receive of what `socket` has now: the count, 0 at the end of the stream, kWouldBlock
  // when nothing waits, -1 on an error.
  long ReceiveNow(Socket& socket);

  // From now on each receive also takes a descriptor that comes with the bytes (a peer that
  // may hand over a segment; before, the kernel drops any it sends). One is kept until taken;
  // another that comes first closes the one kept, so a peer can make us hold one at most.
  void TakeDescriptorsFromNow() { takes_descriptors_ = true; }
  // The descriptor kept, now the caller's (closed by it), or -1 for none.
  std::intptr_t TakeDescriptor();
  // Closes the descriptor kept, if any: true when there was one.
  bool DropDescriptor();
  // Whether a receive brought more than one descriptor (they were closed) since the last look.
  bool TakeExtraDescriptorsSeen();

  enum class Status {
    kFrame,       // `header` and `payload` hold the next frame
    kNeedBytes,   // no whole frame has come yet
    kMalformed,   // the bytes are no frame, or the header check refused it; `problem` says what
    kOverBudget,  // the frame would take more than the budget has left; `problem` says so
  };
  // Takes the next whole frame from the bytes received. The payload is a fresh stream of
  // exactly the frame's length: a long one takes over the pages it was assembled in, so no
  // frame is copied whole. An allocation that throws (up to kMaxFramePayload) leaves the
  // reader no good: the caller ends the connection.
  Status Next(FrameHeader* header, std::shared_ptr<ByteStream>* payload, std::string* problem);

  // Whether some bytes of a frame have come, and not all.
  bool InsideFrame() const { return begin_ != end_ || header_taken_; }
  // What has come of the frame under way, for a report; and the report of a stream that ended
  // inside it.
  std::string DescribeFrameSoFar() const;
  std::string DescribeEndInsideFrame() const;

 private:
  // Room after the buffered bytes, at buffer_.data() + end_.
  std::size_t MakeRoom();
  long Received(long got);
  // Moves buffered bytes into the payload under way; false when the budget has no room.
  bool Assemble(std::string* problem);
  // Drops the buffer when it holds nothing, so that an idle connection holds no buffer.
  void ReleaseIfEmpty();
  // Gives the payload under way back to the OS and its bytes back to the budget.
  void FreeAssembly();
  // Gives the bytes of the payload under way back to the budget; its pages are someone else's.
  void ForgetAssembly();

  ByteBudget* const budget_;  // not ours; may be null
  bool takes_descriptors_ = false;
  std::intptr_t descriptor_ = -1;
  bool extra_descriptors_ = false;
  const HeaderCheck check_;
  // Bytes received and not yet taken: buffer_[begin_, end_).
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool grow_ = false;  // the last receive filled the buffer: it grows before the next one
  // The frame whose header is taken and whose payload is still arriving.
  bool header_taken_ = false;
  FrameHeader header_;
  // Its payload so far, in pages of the OS (AllocatePages): assembly_size_ bytes of
  // assembly_capacity_, which is what it holds of the budget.
  unsigned char* assembly_ = nullptr;
  std::size_t assembly_size_ = 0;
  std::size_t assembly_capacity_ = 0;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_FRAME_READER_H_
