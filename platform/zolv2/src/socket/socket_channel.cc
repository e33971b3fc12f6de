/*
 * Turns a socket's byte stream into frames and back. Reads go through one buffer: Fill appends
 * what the socket gives, and ReadFrame takes a header, then its payload, from the front, leaving
 * any surplus for the next call. Writes bypass that buffer and share only the socket with the
 * reader, so a reader blocked in Fill does not hold up WriteFrame.
 */
#include "socket/socket_channel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

constexpr std::size_t kBufferSize = std::size_t{64} * 1024;

std::atomic<SocketChannel::BeforeFrameAllocationHook> before_frame_allocation{nullptr};

}  // namespace

SocketChannel::SocketChannel(SocketPtr socket) : socket_(std::move(socket)), buffer_(kBufferSize) {}

SocketChannel::~SocketChannel() = default;

void SocketChannel::Shutdown() { ShutdownSocket(*socket_); }

void SocketChannel::SetReceiveTimeout(int milliseconds) {
  // The qualifier is needed: unqualified, the name would find this member and not the free
  // function.
  detail::SetReceiveTimeout(*socket_, milliseconds);
}

ReadinessWatchPtr SocketChannel::OpenReadinessWatch() {
  return detail::OpenReadinessWatch(*socket_);
}

void SocketChannel::SetBeforeFrameAllocationHookForTesting(BeforeFrameAllocationHook hook) {
  before_frame_allocation.store(hook);
}

// ReadFrame calls this only with less than a header buffered or with the buffer empty, so there is
// room to receive into. With begin_ at 65530 and end_ at 65536, the 6 bytes left move to the front
// and 65530 become free.
long SocketChannel::Fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  long got = ReceiveSome(*socket_, buffer_.data() + end_, buffer_.size() - end_);
  if (got > 0) end_ += static_cast<std::size_t>(got);
  return got;
}

SocketChannel::ReadStatus SocketChannel::ReadFrame(FrameHeader* header,
                                                   std::shared_ptr<ByteStream>* payload,
                                                   std::string* problem) {
  while (end_ - begin_ < kFrameHeaderSize) {
    // Zero here means the stream ended on a frame boundary; anything more means a header was cut
    // short.
    const std::size_t had = end_ - begin_;
    long got = Fill();
    if (got == 0) {
      if (had == 0) return ReadStatus::kClosed;
      *problem = "connection ended inside a frame header (" + std::to_string(had) + " of " +
                 std::to_string(kFrameHeaderSize) + " bytes)";
      return ReadStatus::kMalformed;
    }
    if (got < 0) {
      *problem = "receive failed: " + LastErrorText();
      return ReadStatus::kBroken;
    }
  }
  HeaderStatus status = DecodeFrameHeader(buffer_.data() + begin_, end_ - begin_, header);
  if (status != HeaderStatus::kComplete) {
    *problem = DescribeHeaderStatus(status);
    return ReadStatus::kMalformed;
  }
  // The header is consumed before the allocation below, so after a throw the buffer starts inside
  // a payload.
  begin_ += kFrameHeaderSize;
  if (BeforeFrameAllocationHook hook = before_frame_allocation.load(std::memory_order_relaxed)) {
    hook(*header);
  }
  auto stream = std::make_shared<ByteStream>(static_cast<int>(header->length));
  std::uint32_t missing = header->length;
  // For a length of 100 with 30 bytes buffered, the first round takes 30 and the next at most 70.
  // An empty payload leaves the loop without calling Fill, so it never waits for more bytes.
  for (;;) {
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(missing, end_ - begin_));
    stream->Write(buffer_.data() + begin_, take);
    begin_ += take;
    missing -= take;
    if (missing == 0) break;
    long got = Fill();
    if (got == 0) {
      *problem = "connection ended inside a frame (" + std::to_string(missing) + " of " +
                 std::to_string(header->length) + " payload bytes missing)";
      return ReadStatus::kMalformed;
    }
    if (got < 0) {
      *problem = "receive failed: " + LastErrorText();
      return ReadStatus::kBroken;
    }
  }
  *payload = std::move(stream);
  return ReadStatus::kFrame;
}

bool SocketChannel::WriteFrame(FrameKind kind, std::uint32_t tag, const void* payload,
                               std::size_t size) {
  FrameHeader header;
  header.kind = kind;
  header.tag = tag;
  header.length = static_cast<std::uint32_t>(size);
  // An oversized payload is refused before anything is sent, so the stream stays in step.
  if (size > MaxPayloadOf(kind)) return false;
  unsigned char bytes[kFrameHeaderSize];
  EncodeFrameHeader(header, bytes);
  // Held across header and payload together, since another thread's bytes between them would be
  // read as payload.
  std::lock_guard<std::mutex> lock(write_mutex_);
  return SendAll(*socket_, bytes, sizeof bytes, payload, size);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
