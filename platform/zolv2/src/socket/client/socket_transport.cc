#include "socket/client/socket_transport.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "core/report.h"
#include "socket/frame/runtime_frames.h"
#include "zolv2/call_error.h"
#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

using Clock = SocketChannel::Clock;

std::atomic<long long> ping_interval_for_testing{0};
std::atomic<long long> pong_deadline_for_testing{0};

std::chrono::milliseconds Chosen(const std::atomic<long long>& forced, int constant) {
  const long long value = forced.load();
  return std::chrono::milliseconds(value > 0 ? value : constant);
}

// kTimedOut: no answer came within the handshake's deadline; kFailed: any other failure.
enum class HandshakeResult { kWelcomed, kRefused, kClosed, kTimedOut, kFailed };

// Sends the first frame of a socket and reads the server's answer: kWelcomed with the
// welcome's payload, else `problem` saying why not, to follow the server's name in a message.
HandshakeResult Handshake(SocketChannel& channel, FrameKind kind,
                          const std::vector<unsigned char>& payload,
                          std::shared_ptr<ByteStream>* welcome, std::string* problem) {
  channel.SetReadDeadline(Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs));
  if (!channel.WriteFrame(kind, 0, payload.data(), payload.size())) {
    *problem = ": handshake not sent: " + LastErrorText();
    return HandshakeResult::kFailed;
  }
  FrameHeader header;
  std::string failure;
  switch (channel.ReadFrame(&header, welcome, &failure)) {
    case SocketChannel::ReadStatus::kFrame:
      break;
    case SocketChannel::ReadStatus::kClosed:
      *problem = " closed the connection during the handshake";
      return HandshakeResult::kClosed;
    case SocketChannel::ReadStatus::kTimedOut:
      *problem = ": handshake failed: " + failure;
      return HandshakeResult::kTimedOut;
    default:
      *problem = ": handshake failed: " + failure;
      return HandshakeResult::kFailed;
  }
  if (header.kind == FrameKind::kRefusal) {
    *problem = " refused the connection: " +
               EscapePeerText(DecodeRefusal((*welcome)->Data(), (*welcome)->Size()));
    return HandshakeResult::kRefused;
  }
  if (header.kind != FrameKind::kWelcome) {
    *problem = " answered the handshake with frame kind " +
               std::to_string(static_cast<std::uint32_t>(header.kind));
    return HandshakeResult::kFailed;
  }
  channel.SetReadDeadline(Clock::time_point::max());
  return HandshakeResult::kWelcomed;
}

// Reads one frame within `limit`; kBroken also when reading throws (the channel is then no
// good for reading).
SocketChannel::ReadStatus ReadWithin(SocketChannel& channel, std::chrono::milliseconds limit,
                                     FrameHeader* header) {
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  channel.SetReadDeadline(Clock::now() + limit);
  SocketChannel::ReadStatus status;
  try {
    status = channel.ReadFrame(header, &payload, &problem);
  } catch (...) {
    status = SocketChannel::ReadStatus::kBroken;
  }
  channel.SetReadDeadline(Clock::time_point::max());
  return status;
}

bool IsAnswer(FrameKind kind) {
  return kind == FrameKind::kReply || kind == FrameKind::kNoReply || kind == FrameKind::kErrorReply;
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
  MarkHello(&hello);
  std::vector<unsigned char> payload = EncodeHello(hello);
  if (payload.size() > kMaxHandshakePayload) {
    throw ConnectError(where + ": module list too long for the handshake");
  }
  std::shared_ptr<ByteStream> welcome;
  std::string problem;
  if (Handshake(*channel, FrameKind::kHello, payload, &welcome, &problem) !=
      HandshakeResult::kWelcomed) {
    throw ConnectError(where + problem);
  }
  Welcomed welcomed;
  if (!DecodeAnyWelcome(welcome->Data(), welcome->Size(), &welcomed.offered, &welcomed.ticket,
                        &welcomed.runtimeFrames)) {
    throw ConnectError(where + ": handshake failed: welcome of " + std::to_string(welcome->Size()) +
                       " bytes");
  }
  return std::make_unique<SocketTransport>(std::move(channel), path, welcomed);
}

SocketTransport::SocketTransport(std::unique_ptr<SocketChannel> channel, std::string path,
                                 const Welcomed& welcomed)
    : path_(std::move(path)),
      ticket_(welcomed.ticket),
      request_kind_(welcomed.offered ? FrameKind::kSerialRequest : FrameKind::kRequest),
      runtime_frames_(welcomed.runtimeFrames),
      can_ping_(welcomed.runtimeFrames && welcomed.offered),
      ping_interval_(Chosen(ping_interval_for_testing, kPingIntervalMs)),
      pong_deadline_(Chosen(pong_deadline_for_testing, kPongDeadlineMs)),
      may_open_(welcomed.offered) {
  lanes_[0].channel = std::move(channel);
  lanes_[0].state.store(LaneState::kReady);
}

SocketTransport::~SocketTransport() {
  Close();
  std::thread watcher;
  {
    MutexLock lock(watch_mutex_);
    watcher.swap(watcher_);
  }
  if (watcher.joinable()) watcher.join();
}

void SocketTransport::StartWatcher() {
  MutexLock lock(watch_mutex_);
  if (watching_.load() || lost_.load()) return;
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error& error) {
    ZOLV2_REPORT(kSocketProblem,
                 std::string("cannot start the connection's watcher thread (this call waits "
                             "without pings): ") +
                     error.what());
    return;
  }
  watching_.store(true);
}

void SocketTransport::Close() { Lose(); }

void SocketTransport::SetLivenessForTesting(std::chrono::milliseconds pingInterval,
                                            std::chrono::milliseconds pongDeadline) {
  ping_interval_for_testing.store(pingInterval.count());
  pong_deadline_for_testing.store(pongDeadline.count());
}

int SocketTransport::LaneCountForTesting() const {
  int ready = 0;
  for (const Lane& lane : lanes_) ready += lane.state.load() == LaneState::kReady ? 1 : 0;
  return ready;
}

bool SocketTransport::Lose() {
  if (lost_.exchange(true)) return false;
  {
    // Under the lock that joins take to give a socket its lane: a join in progress is reached.
    MutexLock lock(open_mutex_);
    const int count = lane_count_.load();
    for (int i = 0; i < count; ++i) {
      if (lanes_[i].channel) lanes_[i].channel->Shutdown();  // wakes their readers
    }
    if (control_) control_->Shutdown();
  }
  {
    MutexLock lock(wait_mutex_);
    lane_freed_.notify_all();
  }
  WakeWatcher();
  return true;
}

void SocketTransport::WakeWatcher() {
  MutexLock lock(watch_mutex_);
  wake_ = true;
  watch_wake_.notify_one();
}

SocketTransport::Lane* SocketTransport::TryTakeFreeLane(bool ordered) {
  const int count = lane_count_.load(std::memory_order_acquire);
  const int first = last_lane < count ? last_lane : 0;
  for (int i = 0; i < count; ++i) {
    const int index = (first + i) % count;
    Lane& lane = lanes_[index];
    if (lane.state.load(std::memory_order_acquire) != LaneState::kReady) continue;
    // A first caller looks before it writes, so that busy lanes' lines are not taken from
    // their callers; a waiting one must not (see the header).
    if (!ordered && lane.busy.load(std::memory_order_relaxed)) continue;
    if (!lane.busy.exchange(true)) {
      last_lane = index;
      return &lane;
    }
  }
  return nullptr;
}

SocketTransport::Lane* SocketTransport::TakeLane() {
  if (Lane* lane = TryTakeFreeLane(false)) return lane;
  if (Lane* lane = OpenLane()) return lane;
  // Counted before the lanes are looked at again, and a lane given back before the count is
  // read (both in the one order of sequentially consistent operations, the look included):
  // either this caller finds the lane, or the one that gave it back wakes it.
  waiting_.fetch_add(1);
  Lane* lane = nullptr;
  {
    UniqueLock lock(wait_mutex_);
    while (!lost_.load() && (lane = TryTakeFreeLane(true)) == nullptr) lane_freed_.wait(lock);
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
  Lane* lane = nullptr;
  {
    // Only the slot is chosen under the lock; the connect and the handshake are done outside
    // it, so that other callers take lanes freed meanwhile and Close is not held up.
    MutexLock lock(open_mutex_);
    if (!may_open_ || lost_.load() || Clock::now() < next_join_) return nullptr;
    const int count = lane_count_.load();
    for (int i = 1; i < kMaxLanesPerConnection && lane == nullptr; ++i) {
      if (i >= count || lanes_[i].state.load() == LaneState::kEmpty) lane = &lanes_[i];
    }
    if (lane == nullptr) return nullptr;
    lane->busy.store(true);  // the joiner's once it is ready
    lane->state.store(LaneState::kJoining);
    const int index = static_cast<int>(lane - lanes_.data());
    if (index >= count) lane_count_.store(index + 1, std::memory_order_release);
  }
  std::string problem;
  if (Join(lane, &problem) != Joined::kWelcomed) {
    MutexLock lock(open_mutex_);
    lane->state.store(LaneState::kEmpty);  // busy stays set: no caller takes an empty slot
    // The server is at its most connections, say: the lanes there are serve, in turn, until
    // a later caller tries again.
    next_join_ = Clock::now() + std::chrono::milliseconds(kJoinBackOffMs);
    return nullptr;
  }
  lane->state.store(LaneState::kReady, std::memory_order_release);
  last_lane = static_cast<int>(lane - lanes_.data());
  return lane;
}

SocketTransport::Joined SocketTransport::Join(Lane* lane, std::string* problem) {
  std::string error;
  SocketPtr socket = ConnectToEndpoint(path_, &error);
  if (!socket) {
    *problem = "the server was not reached: " + error;
    return Joined::kFailed;
  }
  SocketChannel* channel = nullptr;
  {
    MutexLock lock(open_mutex_);
    if (lost_.load()) {
      *problem = "the connection was lost meanwhile";
      return Joined::kFailed;
    }
    std::unique_ptr<SocketChannel>& holder = lane != nullptr ? lane->channel : control_;
    holder = std::make_unique<SocketChannel>(std::move(socket));
    channel = holder.get();
  }
  detail::Join join;
  join.ticket = ticket_;
  std::shared_ptr<ByteStream> welcome;
  const HandshakeResult result =
      Handshake(*channel, FrameKind::kJoin, EncodeJoin(join), &welcome, &error);
  if (result == HandshakeResult::kWelcomed) return Joined::kWelcomed;
  *problem = "the server" + error;
  {
    MutexLock lock(open_mutex_);
    (lane != nullptr ? lane->channel : control_).reset();
  }
  // A server that refuses, closes or resets the joining socket (at its connection cap it
  // closes it at once) has answered: only silence until the deadline is a failure.
  return result == HandshakeResult::kTimedOut ? Joined::kSilent : Joined::kTurnedDown;
}

std::shared_ptr<ByteStream> SocketTransport::Call(const ByteStream& request, bool wait) {
  if (request.Size() > kMaxFramePayload) {
    ZOLV2_REPORT(kSocketProblem, "request of " + std::to_string(request.Size()) +
                                     " bytes is above the frame limit; not sent");
    return nullptr;
  }
  if (lost_.load(std::memory_order_acquire)) return nullptr;
  if (wait && !watching_.load(std::memory_order_acquire)) StartWatcher();
  Lane* lane = TakeLane();
  if (lane == nullptr) return nullptr;
  // After the lane was taken (the watcher's look for busy lanes is ordered against it).
  if (parked_.load()) WakeWatcher();
  std::shared_ptr<ByteStream> reply;
  std::string failure;
  const Outcome outcome = CallOn(*lane, request, wait, &reply, &failure);
  if (outcome == Outcome::kLate) {
    WakeWatcher();  // it reads the late reply and gives the lane back
    throw DeadlineError(failure);
  }
  GiveBack(*lane);
  if (outcome == Outcome::kFailed) throw RemoteCallError(failure);
  return reply;
}

SocketTransport::Outcome SocketTransport::CallOn(Lane& lane, const ByteStream& request, bool wait,
                                                 std::shared_ptr<ByteStream>* reply,
                                                 std::string* failure) {
  const std::uint32_t tag = lane.next_tag.load(std::memory_order_relaxed);
  lane.next_tag.store(tag + 1 == 0 ? 1 : tag + 1, std::memory_order_relaxed);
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
    return Outcome::kNothing;
  }
  if (!wait) return Outcome::kNothing;
  const std::chrono::milliseconds deadline = GetCallDeadline();
  if (deadline.count() > 0 && !lane.channel->HasBufferedBytes() &&
      WaitReadable(lane.channel->socket(),
                   static_cast<int>(std::min<long long>(deadline.count(), 1 << 30))) == 0) {
    lane.late_tag.store(tag);
    *failure =
        "zolv2: no reply within the call deadline of " + std::to_string(deadline.count()) + " ms";
    return Outcome::kLate;
  }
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
    return Outcome::kNothing;
  }
  if (status != SocketChannel::ReadStatus::kFrame) {
    // A shutdown of ours (Close) is no news; a malformed or failing server is.
    if (Lose() && status != SocketChannel::ReadStatus::kClosed) {
      ZOLV2_REPORT(kSocketProblem, "connection to the server lost: " + problem);
    }
    return Outcome::kNothing;
  }
  const bool known =
      IsAnswer(header.kind) && (header.kind != FrameKind::kErrorReply || runtime_frames_);
  if (!known || header.tag != tag) {
    if (Lose()) {
      ZOLV2_REPORT(kSocketProblem, "server sent frame kind " +
                                       std::to_string(static_cast<std::uint32_t>(header.kind)) +
                                       " with tag " + std::to_string(header.tag) +
                                       " that answers no waiting call; connection closed");
    }
    return Outcome::kNothing;
  }
  if (header.kind == FrameKind::kErrorReply) {
    *failure = DecodeErrorReply(payload->Data(), payload->Size());
    return Outcome::kFailed;
  }
  if (header.kind == FrameKind::kNoReply) return Outcome::kNothing;
  *reply = std::move(payload);
  return Outcome::kReply;
}

void SocketTransport::Watch() {
  std::array<std::uint32_t, kMaxLanesPerConnection> seen{};
  UniqueLock lock(watch_mutex_);
  while (!lost_.load()) {
    lock.unlock();
    const bool late = ReadLateReplies();
    bool any_busy = false;
    const bool stalled = FindStalledCall(&seen, &any_busy);
    std::string silence;
    if (stalled && can_ping_ && !Ping(&silence) && Lose()) {
      ZOLV2_REPORT(kSocketProblem, "connection to the server lost: " + silence);
    }
    lock.lock();
    if (lost_.load()) break;
    wake_ = false;
    if (!any_busy && !late) {
      // Parked until a call begins: a call that took its lane before parked_ was set is seen
      // by this look, one after it wakes the watcher (both orders are sequentially consistent).
      parked_.store(true);
      FindStalledCall(&seen, &any_busy);
      while (!any_busy && !wake_ && !lost_.load()) watch_wake_.wait(lock);
      parked_.store(false);
      wake_ = false;
      // Woken by a call that began: the next look takes its tag. A call this look found busy
      // has been seen once: it has stalled only if it is still there an interval from now.
      if (!any_busy) continue;
    }
    // A late reply is looked for often: its lane is out of use until then.
    const auto pause =
        late ? std::min(ping_interval_, std::chrono::milliseconds(20)) : ping_interval_;
    watch_wake_.wait_for(lock, pause,
                         [this]() REQUIRES(watch_mutex_) { return wake_ || lost_.load(); });
  }
}

bool SocketTransport::FindStalledCall(std::array<std::uint32_t, kMaxLanesPerConnection>* seen,
                                      bool* anyBusy) {
  bool stalled = false;
  const int count = lane_count_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    Lane& lane = lanes_[i];
    if (lane.state.load(std::memory_order_acquire) != LaneState::kReady) continue;
    // The tag moves on as each call begins: the same tag on a busy lane is the same call.
    const std::uint32_t tag = lane.next_tag.load(std::memory_order_relaxed);
    const bool busy = lane.busy.load();
    if (busy) {
      *anyBusy = true;
      if (tag == (*seen)[i]) stalled = true;
    }
    // An idle lane's mark is cleared (tags are never 0): a call that takes the lane is new at
    // the next look even before its tag has moved on.
    (*seen)[i] = busy ? tag : 0;
  }
  return stalled;
}

bool SocketTransport::ReadLateReplies() {
  bool owed = false;
  const int count = lane_count_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    Lane& lane = lanes_[i];
    const std::uint32_t tag = lane.late_tag.load();
    if (tag == 0) continue;
    if (!lane.channel->HasBufferedBytes() && WaitReadable(lane.channel->socket(), 0) == 0) {
      owed = true;
      continue;
    }
    // The reply has begun to come: it is read whole within the liveness bound, or the
    // connection is lost. Its references stay counted on the server until the connection ends.
    FrameHeader header;
    const SocketChannel::ReadStatus status = ReadWithin(*lane.channel, pong_deadline_, &header);
    if (status != SocketChannel::ReadStatus::kFrame || header.tag != tag ||
        !IsAnswer(header.kind)) {
      if (Lose() && status != SocketChannel::ReadStatus::kClosed) {
        ZOLV2_REPORT(kSocketProblem,
                     "connection to the server lost: the late reply of a call "
                     "whose deadline passed did not come whole");
      }
      return false;
    }
    lane.late_tag.store(0);
    GiveBack(lane);
  }
  return owed;
}

bool SocketTransport::Ping(std::string* silence) {
  SocketChannel* channel = nullptr;
  {
    MutexLock lock(open_mutex_);
    channel = control_.get();
  }
  if (channel == nullptr) {
    // A server that turns the join down has answered: it lives, and is asked again later.
    std::string problem;
    const Joined joined = Join(nullptr, &problem);
    if (joined == Joined::kSilent) {
      *silence = "it did not take the socket for pings within " +
                 std::to_string(kHandshakeTimeoutMs) + " ms";
    } else if (joined == Joined::kFailed) {
      *silence = "the socket for pings was not joined: " + problem;
    }
    if (joined != Joined::kWelcomed) return joined == Joined::kTurnedDown;
    MutexLock lock(open_mutex_);
    channel = control_.get();
  }
  pings_sent_.fetch_add(1);
  const std::uint32_t tag = ++ping_tag_;
  *silence = "it answered no ping within " + std::to_string(pong_deadline_.count()) + " ms";
  if (!channel->WriteFrame(FrameKind::kPing, tag, nullptr, 0)) return false;
  FrameHeader header;
  return ReadWithin(*channel, pong_deadline_, &header) == SocketChannel::ReadStatus::kFrame &&
         header.kind == FrameKind::kPong && header.tag == tag;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
