#include "socket/client/socket_channel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "socket/frame/receive_room.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

std::atomic<SocketChannel::BeforeFrameAllocationHook> before_frame_allocation{nullptr};

}  // namespace

SocketChannel::SocketChannel(SocketPtr socket) : socket_(std::move(socket)) {}

SocketChannel::~SocketChannel() = default;

void SocketChannel::Shutdown() { ShutdownSocket(*socket_); }

void SocketChannel::SetReadDeadline(Clock::time_point deadline) { read_deadline_ = deadline; }

void SocketChannel::SetBeforeFrameAllocationHookForTesting(BeforeFrameAllocationHook hook) {
  before_frame_allocation.store(hook);
}

void SocketChannel::BeforeFrameAllocation(const FrameHeader& header) {
  if (BeforeFrameAllocationHook hook = before_frame_allocation.load(std::memory_order_relaxed)) {
    hook(header);
  }
}

std::size_t SocketChannel::MakeRoom() { return MakeReceiveRoom(&buffer_, &begin_, &end_, &grow_); }

void SocketChannel::Received(long got, std::size_t room) {
  if (got <= 0) return;
  end_ += static_cast<std::size_t>(got);
  grow_ = static_cast<std::size_t>(got) == room;
}

long SocketChannel::Fill(Clock::time_point deadline) {
  const std::size_t room = MakeRoom();
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kFillTimedOut;
    const int ready = WaitReadable(*socket_, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready == 0) return kFillTimedOut;
    if (ready < 0) return -1;
  }
  const long got = ReceiveSome(*socket_, buffer_.data() + end_, room);
  Received(got, room);
  return got;
}

SocketChannel::ReadStatus SocketChannel::FillFailed(long got, const std::string& what,
                                                    std::string* problem) const {
  if (got == kFillTimedOut) {
    *problem = "the handshake did not come in time (" + what + ")";
    return ReadStatus::kTimedOut;
  }
  if (got == 0) {
    *problem = "connection ended inside a frame (" + what + ")";
    return ReadStatus::kMalformed;
  }
  *problem = "receive failed: " + LastErrorText();
  return ReadStatus::kBroken;
}

SocketChannel::ReadStatus SocketChannel::ReadFrame(FrameHeader* header,
                                                   std::shared_ptr<ByteStream>* payload,
                                                   std::string* problem) {
  const Clock::time_point deadline = read_deadline_;
  while (end_ - begin_ < kFrameHeaderSize) {
    const std::size_t had = end_ - begin_;
    const long got = Fill(deadline);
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
  if (status != HeaderStatus::kComplete) {
    *problem = DescribeHeaderStatus(status);
    return ReadStatus::kMalformed;
  }
  begin_ += kFrameHeaderSize;
  BeforeFrameAllocation(*header);
  const std::size_t length = header->length;
  if (end_ - begin_ >= length) {
    // The usual case: the whole payload came with the header.
    *payload = std::make_shared<ByteStream>(buffer_.data() + begin_, header->length);
    begin_ += length;
    return ReadStatus::kFrame;
  }
  // The rest is still to come: the payload grows as it arrives.
  std::vector<unsigned char> assembly;
  for (;;) {
    const std::size_t take = std::min(length - assembly.size(), end_ - begin_);
    if (assembly.size() + take > assembly.capacity()) {
      assembly.reserve(std::min(length, std::max(assembly.size() + take, assembly.capacity() * 2)));
    }
    assembly.insert(assembly.end(), buffer_.data() + begin_, buffer_.data() + begin_ + take);
    begin_ += take;
    if (assembly.size() == length) break;
    const long got = Fill(deadline);
    if (got <= 0) {
      const std::string what = std::to_string(length - assembly.size()) + " of " +
                               std::to_string(length) + " payload bytes missing";
      return FillFailed(got, what, problem);
    }
  }
  *payload = std::make_shared<ByteStream>(assembly.data(), header->length);
  return ReadStatus::kFrame;
}

bool SocketChannel::WriteFrame(FrameKind kind, std::uint32_t tag, const void* payload,
                               std::size_t size) {
  FrameHeader header;
  header.kind = kind;
  header.tag = tag;
  header.length = static_cast<std::uint32_t>(size);
  if (size > MaxPayloadOf(kind)) return false;
  unsigned char bytes[kFrameHeaderSize];
  EncodeFrameHeader(header, bytes);
  MutexLock lock(write_mutex_);
  return SendAll(*socket_, bytes, sizeof bytes, payload, size);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
