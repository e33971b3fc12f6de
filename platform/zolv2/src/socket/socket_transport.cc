#include "socket/socket_transport.h"

#include <utility>

#include "core/report.h"
#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
std::unique_ptr<SocketTransport> SocketTransport::Connect(const std::string& logTag,
                                                          const std::string& address,
                                                          const std::string& path,
                                                          const std::vector<std::string>& modules) {
  const std::string where =
      "zolv2: server of " + logTag + " at \"" + (address.empty() ? path : address) + "\"";
  std::string error;
  SocketPtr socket = ConnectToEndpoint(path, &error);
  if (!socket) throw ConnectError(where + " not reached: " + error);
  auto channel = std::make_unique<SocketChannel>(std::move(socket));

  Hello hello;
  hello.logTag = logTag;
  hello.modules = modules;
  std::vector<unsigned char> payload = EncodeHello(hello);
  if (payload.size() > kMaxHandshakePayload) {
    throw ConnectError(where + ": module list too long for the handshake");
  }
  channel->SetReadDeadline(SocketChannel::Clock::now() +
                           std::chrono::milliseconds(kHandshakeTimeoutMs));
  if (!channel->WriteFrame(FrameKind::kHello, 0, payload.data(), payload.size())) {
    throw ConnectError(where + ": handshake not sent: " + LastErrorText());
  }
  FrameHeader header;
  std::shared_ptr<ByteStream> answer;
  std::string problem;
  switch (channel->ReadFrame(&header, &answer, &problem)) {
    case SocketChannel::ReadStatus::kFrame:
      break;
    case SocketChannel::ReadStatus::kClosed:
      throw ConnectError(where + " closed the connection during the handshake");
    default:
      throw ConnectError(where + ": handshake failed: " + problem);
  }
  if (header.kind == FrameKind::kRefusal) {
    throw ConnectError(where + " refused the connection: " +
                       EscapePeerText(DecodeRefusal(answer->Data(), answer->Size())));
  }
  if (header.kind != FrameKind::kWelcome) {
    throw ConnectError(where + " answered the handshake with frame kind " +
                       std::to_string(static_cast<std::uint32_t>(header.kind)));
  }
  channel->SetReadDeadline(SocketChannel::Clock::time_point::max());
  return std::make_unique<SocketTransport>(std::move(channel));
}

SocketTransport::SocketTransport(std::unique_ptr<SocketChannel> channel)
    : channel_(std::move(channel)) {}

SocketTransport::~SocketTransport() { Close(); }

void SocketTransport::Close() {
  MutexLock lock(mutex_);
  LoseLocked();
}

void SocketTransport::LoseLocked() {
  if (!lost_) {
    lost_ = true;
    channel_->Shutdown();  // wakes the holder of the read role
  }
  for (Waiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next) {
    waiter->wake.notify_one();
  }
}

SocketTransport::Waiter* SocketTransport::UnfileLocked(std::uint32_t tag) {
  for (Waiter** link = &waiters_; *link != nullptr; link = &(*link)->next) {
    Waiter* waiter = *link;
    if (waiter->tag == tag) {
      *link = waiter->next;
      waiter->next = nullptr;
      return waiter;
    }
  }
  return nullptr;
}

std::shared_ptr<ByteStream> SocketTransport::Call(const ByteStream& request, bool wait) {
  if (request.Size() > kMaxFramePayload) {
    ZOLV2_REPORT(kSocketProblem, "request of " + std::to_string(request.Size()) +
                                     " bytes is above the frame limit; not sent");
    return nullptr;
  }
  Waiter waiter;
  std::uint32_t tag;
  {
    MutexLock lock(mutex_);
    if (lost_) return nullptr;
    tag = next_tag_++;
    if (next_tag_ == 0) next_tag_ = 1;
    // Filed before the request leaves, so the reply always finds its waiter.
    if (wait) {
      waiter.tag = tag;
      waiter.next = waiters_;
      waiters_ = &waiter;
    }
  }
  bool sent = false;
  try {
    sent = channel_->WriteFrame(wait ? FrameKind::kRequest : FrameKind::kOneWay, tag,
                                request.Data(), request.Size());
  } catch (...) {
    // Half a frame may have left: the connection is no good any more.
  }
  UniqueLock lock(mutex_);
  if (!sent) LoseLocked();
  if (!wait) return nullptr;
  // Nothing below throws (ReadOneFrame loses the connection instead), so the waiter always
  // leaves the list before its frame is gone.
  while (!waiter.done && !lost_) {
    if (reading_) {
      waiter.wake.wait(lock);
    } else {
      ReadOneFrame();
    }
  }
  if (!waiter.done) UnfileLocked(waiter.tag);  // lost: nobody took it out
  // Whoever still waits is given a reader.
  if (!reading_ && !lost_ && waiters_ != nullptr) waiters_->wake.notify_one();
  return std::move(waiter.reply);
}

void SocketTransport::ReadOneFrame() {
  reading_ = true;
  mutex_.unlock();
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  SocketChannel::ReadStatus status;
  try {
    status = channel_->ReadFrame(&header, &payload, &problem);
  } catch (...) {
    // A reply too big to allocate, say: the rest of it is still in the socket, so nothing
    // after it can be read. Lost like a broken connection, every waiter released.
    mutex_.lock();
    reading_ = false;
    const bool was_lost = lost_;
    LoseLocked();
    if (!was_lost) {
      ZOLV2_REPORT_CURRENT_EXCEPTION(kSocketProblem,
                                     "connection to the server lost: reading a reply failed");
    }
    return;
  }
  mutex_.lock();
  reading_ = false;
  if (status != SocketChannel::ReadStatus::kFrame) {
    // A shutdown of ours (Close) is no news; a malformed or failing server is.
    if (!lost_ && status != SocketChannel::ReadStatus::kClosed) {
      ZOLV2_REPORT(kSocketProblem, "connection to the server lost: " + problem);
    }
    LoseLocked();
    return;
  }
  const bool is_reply = header.kind == FrameKind::kReply || header.kind == FrameKind::kNoReply;
  Waiter* waiter = is_reply ? UnfileLocked(header.tag) : nullptr;
  if (waiter == nullptr) {
    ZOLV2_REPORT(kSocketProblem, "server sent frame kind " +
                                     std::to_string(static_cast<std::uint32_t>(header.kind)) +
                                     " with tag " + std::to_string(header.tag) +
                                     " that answers no waiting call; connection closed");
    LoseLocked();
    return;
  }
  if (header.kind == FrameKind::kReply) waiter->reply = std::move(payload);
  waiter->done = true;
  waiter->wake.notify_one();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
