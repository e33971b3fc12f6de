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
  if (corked_ && frames_.empty() && frame.size <= kGatheredFrameBytes &&
      gathered_.size() + frame.size <= kMostGatheredBytes) {
    gathered_.insert(gathered_.end(), frame.header, frame.header + kFrameHeaderSize);
    if (frame.payload) {
      gathered_.insert(gathered_.end(), frame.payload->Data(),
                       frame.payload->Data() + header.length);
    }
    return Pushed::kSent;  // written by Uncork, within this turn
  }
  // What the turn gathered goes first.
  const Pushed before = WriteGathered();
  if (before == Pushed::kBroken || before == Pushed::kOverBudget) return before;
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

OutputQueue::Pushed OutputQueue::WriteGathered() {
  if (gathered_.empty()) return Pushed::kSent;
  Frame frame;
  frame.bare = true;
  frame.size = gathered_.size();
  if (frames_.empty()) {
    const long sent = SendNow(socket_, gathered_.data(), gathered_.size(), nullptr, 0);
    if (sent < 0) return Pushed::kBroken;
    frame.sent = static_cast<std::size_t>(sent);
  }
  if (frame.sent == frame.size) {
    gathered_.clear();
    return Pushed::kSent;
  }
  frame.payload = std::make_shared<ByteStream>(gathered_.data() + frame.sent,
                                               static_cast<unsigned>(frame.size - frame.sent));
  frame.size -= frame.sent;
  frame.sent = 0;
  gathered_.clear();
  if (!Charge(frame)) return Pushed::kOverBudget;
  frame.queued = Clock::now();
  frames_.push_back(std::move(frame));
  return Pushed::kQueued;
}

void OutputQueue::Cork() {
  MutexLock lock(mutex_);
  corked_ = true;
}

OutputQueue::Pushed OutputQueue::Uncork() {
  MutexLock lock(mutex_);
  corked_ = false;
  if (closed_) return Pushed::kBroken;
  const Pushed pushed = WriteGathered();
  if (pushed == Pushed::kBroken || pushed == Pushed::kOverBudget) return pushed;
  return frames_.empty() ? Pushed::kSent : Pushed::kQueued;
}

bool OutputQueue::WriteFront() {
  while (!frames_.empty()) {
    Frame& frame = frames_.front();
    const unsigned char* payload = frame.payload ? frame.payload->Data() : nullptr;
    const std::size_t payload_size = frame.bare ? frame.size : frame.size - kFrameHeaderSize;
    long sent;
    if (frame.bare) {
      sent = SendNow(socket_, payload + frame.sent, payload_size - frame.sent, nullptr, 0);
    } else if (frame.sent < kFrameHeaderSize) {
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

std::size_t OutputQueue::Queued() const { return queued_.load(); }

OutputQueue::Clock::time_point OutputQueue::OldestQueued() {
  MutexLock lock(mutex_);
  return frames_.empty() ? Clock::time_point::max() : frames_.front().queued;
}

void OutputQueue::Close() {
  MutexLock lock(mutex_);
  closed_ = true;
  // What a turn gathered was as good as sent (Push said so): a refusal before the close, say.
  if (!gathered_.empty() && frames_.empty()) {
    SendNow(socket_, gathered_.data(), gathered_.size(), nullptr, 0);
  }
  std::vector<unsigned char>().swap(gathered_);
  for (const Frame& frame : frames_) Discharge(frame.held);
  std::deque<Frame>().swap(frames_);  // its blocks too
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
