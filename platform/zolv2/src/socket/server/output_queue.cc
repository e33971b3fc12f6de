#include "socket/server/output_queue.h"

#include <algorithm>
#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

OutputQueue::OutputQueue(Socket& socket, ByteBudget* budget) : socket_(socket), budget_(budget) {}

OutputQueue::~OutputQueue() { Close(); }

bool OutputQueue::Charge(Frame& frame) {
  std::size_t held = kEntryBytes;
  std::size_t moved = 0;  // of the payload's share, from the entry before that shares it
  if (frame.payload) {
    const std::size_t payload = HeldBytes(*frame.payload);
    if (!frames_.empty() && frames_.back().payload == frame.payload) {
      // Counted once, by the last entry that holds it: entries leave in order.
      moved = payload;
    } else {
      held += payload;
    }
  }
  if (budget_ != nullptr && !budget_->Take(held)) return false;
  if (moved > 0) frames_.back().held -= moved;
  frame.held = held + moved;
  queued_ += held;
  return true;
}

void OutputQueue::Discharge(std::size_t held) {
  queued_ -= held;
  if (budget_ != nullptr) budget_->Give(held);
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
    // Nothing waits before it: most replies go out whole here, queued for no time and
    // counted for none.
    const long sent = SendNow(socket_, frame.header, kFrameHeaderSize,
                              frame.payload ? frame.payload->Data() : nullptr, header.length);
    if (sent < 0) return Pushed::kBroken;
    if (static_cast<std::size_t>(sent) == frame.size) return Pushed::kSent;
    frame.sent = static_cast<std::size_t>(sent);
  }
  // A frame begun must end, or the stream is cut: one that finds no room is dropped all the
  // same, and its connection closes.
  if (!Charge(frame)) return Pushed::kOverBudget;
  frame.queued = Clock::now();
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
    frame.sent += static_cast<std::size_t>(sent);
    if (frame.sent < frame.size) return true;
    // Its memory goes with it (a payload shared with the next entry stays, counted there).
    Discharge(frame.held);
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
  for (const Frame& frame : frames_) Discharge(frame.held);
  std::deque<Frame>().swap(frames_);  // its blocks too
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
