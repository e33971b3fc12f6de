#include "socket/socket_transport.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/report.h"
#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// Sends the first frame of a socket and reads the server's answer: true with the welcome's
// payload, false with `problem` saying why not, to follow the server's name in a message.
bool Handshake(SocketChannel& channel, FrameKind kind, const std::vector<unsigned char>& payload,
               std::shared_ptr<ByteStream>* welcome, std::string* problem) {
  channel.SetReadDeadline(SocketChannel::Clock::now() +
                          std::chrono::milliseconds(kHandshakeTimeoutMs));
  if (!channel.WriteFrame(kind, 0, payload.data(), payload.size())) {
    *problem = ": handshake not sent: " + LastErrorText();
    return false;
  }
  FrameHeader header;
  std::string failure;
  switch (channel.ReadFrame(&header, welcome, &failure)) {
    case SocketChannel::ReadStatus::kFrame:
      break;
    case SocketChannel::ReadStatus::kClosed:
      *problem = " closed the connection during the handshake";
      return false;
    default:
      *problem = ": handshake failed: " + failure;
      return false;
  }
  if (header.kind == FrameKind::kRefusal) {
    *problem = " refused the connection: " +
               EscapePeerText(DecodeRefusal((*welcome)->Data(), (*welcome)->Size()));
    return false;
  }
  if (header.kind != FrameKind::kWelcome) {
    *problem = " answered the handshake with frame kind " +
               std::to_string(static_cast<std::uint32_t>(header.kind));
    return false;
  }
  channel.SetReadDeadline(SocketChannel::Clock::time_point::max());
  return true;
}

// The lane a thread took last, where it looks first: threads that keep to their own lanes
// write nothing in common.
thread_local int last_lane = 0;

}  // namespace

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
  std::shared_ptr<ByteStream> welcome;
  std::string problem;
  if (!Handshake(*channel, FrameKind::kHello, payload, &welcome, &problem)) {
    throw ConnectError(where + problem);
  }
  bool offered = false;
  LaneTicket ticket;
  if (!DecodeWelcome(welcome->Data(), welcome->Size(), &offered, &ticket)) {
    throw ConnectError(where + ": handshake failed: welcome of " + std::to_string(welcome->Size()) +
                       " bytes");
  }
  return std::make_unique<SocketTransport>(std::move(channel), path, offered, ticket);
}

SocketTransport::SocketTransport(std::unique_ptr<SocketChannel> channel, std::string path,
                                 bool offered, const LaneTicket& ticket)
    : path_(std::move(path)),
      ticket_(ticket),
      request_kind_(offered ? FrameKind::kSerialRequest : FrameKind::kRequest),
      may_open_(offered) {
  lanes_[0].channel = std::move(channel);
}

SocketTransport::~SocketTransport() { Close(); }

void SocketTransport::Close() { Lose(); }

bool SocketTransport::Lose() {
  if (lost_.exchange(true)) return false;
  // A lane counted after this look sees lost_ and shuts itself down (OpenLane).
  const int count = lane_count_.load();
  for (int i = 0; i < count; ++i) lanes_[i].channel->Shutdown();  // wakes their readers
  MutexLock lock(wait_mutex_);
  lane_freed_.notify_all();
  return true;
}

SocketTransport::Lane* SocketTransport::TryTakeFreeLane() {
  const int count = lane_count_.load(std::memory_order_acquire);
  const int first = last_lane < count ? last_lane : 0;
  for (int i = 0; i < count; ++i) {
    const int index = (first + i) % count;
    Lane& lane = lanes_[index];
    // Looked at before it is written, so that busy lanes' lines are not taken from their callers.
    if (!lane.busy.load(std::memory_order_relaxed) && !lane.busy.exchange(true)) {
      last_lane = index;
      return &lane;
    }
  }
  return nullptr;
}

SocketTransport::Lane* SocketTransport::TakeLane() {
  if (Lane* lane = TryTakeFreeLane()) return lane;
  if (Lane* lane = OpenLane()) return lane;
  // Counted before the lanes are looked at again, and a lane given back before the count is
  // read (both in the one order of sequentially consistent operations): either this caller
  // finds the lane, or the one that gave it back wakes it.
  waiting_.fetch_add(1);
  Lane* lane = nullptr;
  {
    UniqueLock lock(wait_mutex_);
    while (!lost_.load() && (lane = TryTakeFreeLane()) == nullptr) lane_freed_.wait(lock);
  }
  waiting_.fetch_sub(1);
  return lane;
}

void SocketTransport::GiveBack(Lane& lane) {
  lane.busy.store(false);
  if (waiting_.load() == 0) return;
  MutexLock lock(wait_mutex_);
  lane_freed_.notify_one();
}

SocketTransport::Lane* SocketTransport::OpenLane() {
  MutexLock lock(open_mutex_);
  // A lane may have come free while another caller was joining one.
  if (Lane* lane = TryTakeFreeLane()) return lane;
  const int count = lane_count_.load();
  if (!may_open_ || count >= kMaxLanesPerConnection || lost_.load()) return nullptr;
  std::string error;
  SocketPtr socket = ConnectToEndpoint(path_, &error);
  auto channel = socket ? std::make_unique<SocketChannel>(std::move(socket)) : nullptr;
  Join join;
  join.ticket = ticket_;
  std::shared_ptr<ByteStream> welcome;
  if (!channel || !Handshake(*channel, FrameKind::kJoin, EncodeJoin(join), &welcome, &error)) {
    // The server is at its most connections, say: the lanes there are serve, in turn.
    may_open_ = false;
    return nullptr;
  }
  Lane& lane = lanes_[count];
  lane.channel = std::move(channel);
  lane.busy.store(true);
  lane_count_.store(count + 1);
  if (lost_.load()) lane.channel->Shutdown();  // Lose looked before this lane was counted
  last_lane = count;
  return &lane;
}

std::shared_ptr<ByteStream> SocketTransport::Call(const ByteStream& request, bool wait) {
  if (request.Size() > kMaxFramePayload) {
    ZOLV2_REPORT(kSocketProblem, "request of " + std::to_string(request.Size()) +
                                     " bytes is above the frame limit; not sent");
    return nullptr;
  }
  if (lost_.load(std::memory_order_acquire)) return nullptr;
  Lane* lane = TakeLane();
  if (lane == nullptr) return nullptr;
  std::shared_ptr<ByteStream> reply = CallOn(*lane, request, wait);
  GiveBack(*lane);
  return reply;
}

std::shared_ptr<ByteStream> SocketTransport::CallOn(Lane& lane, const ByteStream& request,
                                                    bool wait) {
  const std::uint32_t tag = lane.next_tag++;
  if (lane.next_tag == 0) lane.next_tag = 1;
  bool sent = false;
  try {
    // A caller holds its lane until the reply has come: its requests are serial.
    sent = lane.channel->WriteFrame(wait ? request_kind_ : FrameKind::kOneWay, tag, request.Data(),
                                    request.Size());
  } catch (...) {
    // Half a frame may have left: the connection is no good any more.
  }
  if (!sent) {
    Lose();
    return nullptr;
  }
  if (!wait) return nullptr;
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  SocketChannel::ReadStatus status;
  try {
    status = lane.channel->ReadFrame(&header, &payload, &problem);
  } catch (...) {
    // A reply too big to allocate, say: the rest of it is still in the socket, so nothing
    // after it can be read. Lost like a broken connection, every caller released.
    if (Lose()) {
      ZOLV2_REPORT_CURRENT_EXCEPTION(kSocketProblem,
                                     "connection to the server lost: reading a reply failed");
    }
    return nullptr;
  }
  if (status != SocketChannel::ReadStatus::kFrame) {
    // A shutdown of ours (Close) is no news; a malformed or failing server is.
    if (Lose() && status != SocketChannel::ReadStatus::kClosed) {
      ZOLV2_REPORT(kSocketProblem, "connection to the server lost: " + problem);
    }
    return nullptr;
  }
  const bool is_reply = header.kind == FrameKind::kReply || header.kind == FrameKind::kNoReply;
  if (!is_reply || header.tag != tag) {
    if (Lose()) {
      ZOLV2_REPORT(kSocketProblem, "server sent frame kind " +
                                       std::to_string(static_cast<std::uint32_t>(header.kind)) +
                                       " with tag " + std::to_string(header.tag) +
                                       " that answers no waiting call; connection closed");
    }
    return nullptr;
  }
  return header.kind == FrameKind::kReply ? std::move(payload) : nullptr;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
