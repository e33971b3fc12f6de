#include "socket/server/output_queue.h"

#include <algorithm>
#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

OutputQueue::OutputQueue(Socket& socket, ByteBudget* budget) : socket_(socket), budget_(budget) {}

OutputQueue::~OutputQueue() { Close(); }

void OutputQueue::Sent(Frame& frame, std::size_t bytes) {
  frame.sent += bytes;
  queued_ -= bytes;
  const std::size_t given = std::min(bytes, frame.held);
  frame.held -= given;
  if (budget_ != nullptr) budget_->Give(given);
}

OutputQueue::Pushed OutputQueue::Push(FrameKind kind, std::uint32_t tag,
                                      std::shared_ptr<ByteStream> payload) {
  Frame frame;
  FrameHeader header;
  header.kind = kind;
  header.tag = tag;
  header.length = payload ? payload->Size() : 0;
  EncodeFrameHeader(header, frame.header);
  frame.size = kFrameHeaderSize + header.length;
  frame.payload = std::move(payload);
  MutexLock lock(mutex_);
  if (closed_) return Pushed::kBroken;
  if (frames_.empty()) {
    // Nothing waits before it: most replies go out whole here, queued for no time.
    const long sent = SendNow(socket_, frame.header, kFrameHeaderSize,
                              frame.payload ? frame.payload->Data() : nullptr, header.length);
    if (sent < 0) return Pushed::kBroken;
    if (static_cast<std::size_t>(sent) == frame.size) return Pushed::kSent;
    frame.sent = static_cast<std::size_t>(sent);
  }
  const std::size_t rest = frame.size - frame.sent;
  if (budget_ == nullptr || budget_->Take(rest)) {
    frame.held = budget_ != nullptr ? rest : 0;
  } else if (frame.sent == 0) {
    return Pushed::kOverBudget;
  }
  // (A frame begun must end, or the stream is cut: past the budget it waits all the same, and
  // the next push finds the budget still short.)
  frame.queued = Clock::now();
  queued_ += rest;
  frames_.push_back(std::move(frame));
  return Pushed::kQueued;
}

bool OutputQueue::WriteFront() {
  while (!frames_.empty()) {
    Frame& frame = frames_.front();
    const unsigned char* payload = frame.payload ? frame.payload->Data() : nullptr;
    const std::size_t payload_size = frame.size - kFrameHeaderSize;
    long sent;
    if (frame.sent < kFrameHeaderSize) {
      sent = SendNow(socket_, frame.header + frame.sent, kFrameHeaderSize - frame.sent, payload,
                     payload_size);
    } else {
      const std::size_t done = frame.sent - kFrameHeaderSize;
      sent = SendNow(socket_, payload + done, payload_size - done, nullptr, 0);
    }
    if (sent < 0) return false;
    if (sent == 0) return true;
    Sent(frame, static_cast<std::size_t>(sent));
    if (frame.sent < frame.size) return true;
    frames_.pop_front();
  }
  return true;
}

bool OutputQueue::Flush() {
  MutexLock lock(mutex_);
  if (closed_) return true;
  return WriteFront();
}

std::size_t OutputQueue::Queued() {
  MutexLock lock(mutex_);
  return queued_;
}

OutputQueue::Clock::time_point OutputQueue::OldestQueued() {
  MutexLock lock(mutex_);
  return frames_.empty() ? Clock::time_point::max() : frames_.front().queued;
}

void OutputQueue::Close() {
  MutexLock lock(mutex_);
  closed_ = true;
  for (Frame& frame : frames_) {
    if (budget_ != nullptr) budget_->Give(frame.held);
  }
  frames_.clear();
  queued_ = 0;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
