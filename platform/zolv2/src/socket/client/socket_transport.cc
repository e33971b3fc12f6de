/*
 * Makes a client connection and ends it. Connect opens the socket, makes the handshake within the
 * calling thread's deadline and hands the channel and the decoded welcome to the constructor,
 * which puts the channel in lane 0, ready for calls. Close, the destructor and LoseReporting all
 * end a connection through Lose, whose exchange on lost_ lets one caller do the work. Lose shuts
 * the sockets down but leaves the channels in place, as other threads may still be using them.
 */
#include "socket/client/socket_transport.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/call_settings.h"
#include "core/report.h"
#include "socket/client/client_shm_lane.h"
#include "socket/client/handshake.h"
#include "socket/client/liveness.h"
#include "socket/frame/runtime_frames.h"
#include "socket/shm/shm_switch.h"
#include "zolv2/call_error.h"
#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

std::atomic<long long> ping_interval_for_testing{0};
std::atomic<long long> pong_deadline_for_testing{0};
std::atomic<std::uint64_t> next_liveness_id{1};

// Zero or less means not forced: SetLivenessForTesting with 50 ms and 0 ms gives later transports
// a ping interval of 50 ms and the usual pong deadline of 8000 ms.
std::chrono::milliseconds Chosen(const std::atomic<long long>& forced, int constant) {
  const long long value = forced.load();
  return std::chrono::milliseconds(value > 0 ? value : constant);
}

}  // namespace

std::unique_ptr<SocketTransport> SocketTransport::Connect(const std::string& logTag,
                                                          const std::string& address,
                                                          const std::string& path,
                                                          const std::vector<std::string>& modules) {
  // LostText cuts the first seven characters off this text, so the prefix must keep its length.
  const std::string where =
      "zolv2: server of " + logTag + " at \"" + (address.empty() ? path : address) + "\"";
  const std::chrono::milliseconds limit = GetCallDeadline();
  const Clock::time_point deadline = CallDeadlineFromNow();
  std::string error;
  SocketPtr socket = ConnectBy(path, deadline, &error);
  if (!socket) throw ConnectError(where + " not reached: " + error);
  // The channel owns the socket from here on, so each throw below also closes the connection.
  auto channel = std::make_unique<SocketChannel>(std::move(socket));

  Hello hello;
  hello.logTag = logTag;
  hello.modules = modules;
  MarkHello(&hello, SharedMemoryLanesOn());
  std::vector<unsigned char> payload = EncodeHello(hello);
  if (payload.size() > kMaxHandshakePayload) {
    throw ConnectError(where + ": module list too long for the handshake");
  }
  std::shared_ptr<ByteStream> welcome;
  std::string problem;
  const Clock::time_point handshake_end =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs));
  const HandshakeResult result =
      Handshake(*channel, FrameKind::kHello, payload, handshake_end, &welcome, &problem);
  // Equality tells which limit was nearer. With 500 ms left of the call deadline and a longer
  // handshake timeout, handshake_end is the deadline itself and the message names it; otherwise
  // the text from Handshake is used.
  if (result == HandshakeResult::kTimedOut && handshake_end == deadline) {
    throw ConnectError(where + " did not answer the handshake within the call deadline of " +
                       std::to_string(limit.count()) + " ms: the server is stopped or hung");
  }
  if (result != HandshakeResult::kWelcomed) throw ConnectError(where + problem);
  Welcomed welcomed;
  if (!DecodeAnyWelcome(welcome->Data(), welcome->Size(), &welcomed.offered, &welcomed.ticket,
                        &welcomed.runtimeFrames, &welcomed.sharedMemory)) {
    throw ConnectError(where + ": handshake failed: welcome of " + std::to_string(welcome->Size()) +
                       " bytes");
  }
  return std::make_unique<SocketTransport>(std::move(channel), path, where, welcomed);
}

// The values forced for tests are read once, here, so a later change does not reach a transport
// already made.
SocketTransport::SocketTransport(std::unique_ptr<SocketChannel> channel, std::string path,
                                 std::string where, const Welcomed& welcomed)
    : path_(std::move(path)),
      where_(std::move(where)),
      ticket_(welcomed.ticket),
      request_kind_(welcomed.offered ? FrameKind::kSerialRequest : FrameKind::kRequest),
      runtime_frames_(welcomed.runtimeFrames),
      shared_memory_(welcomed.sharedMemory),
      can_ping_(welcomed.runtimeFrames && welcomed.offered),
      ping_interval_(Chosen(ping_interval_for_testing, kPingIntervalMs)),
      pong_deadline_(Chosen(pong_deadline_for_testing, kPongDeadlineMs)),
      liveness_id_(next_liveness_id.fetch_add(1)),
      may_open_(welcomed.offered),
      next_join_() {
  // Has to come before the move below, which leaves `channel` null.
  channel->SetFrameBound(pong_deadline_);
  lanes_[0].channel = std::move(channel);
  // Stored after the channel is in place: a thread that finds kReady may use the lane's channel at
  // once.
  lanes_[0].state.store(LaneState::kReady);
}

// After a Close, Lose does nothing more, but Forget is needed either way: EnsureWatched gives the
// liveness thread a plain pointer to this transport, which must not be used once its members are
// gone.
SocketTransport::~SocketTransport() {
  Lose();
  // The liveness thread lets go of this connection: it never waits on a peer, so this is at
  // most one of its steps.
  Liveness::Get().Forget(liveness_id_);
}

void SocketTransport::Close() { Lose(); }

void SocketTransport::SetLivenessForTesting(std::chrono::milliseconds pingInterval,
                                            std::chrono::milliseconds pongDeadline) {
  ping_interval_for_testing.store(pingInterval.count());
  pong_deadline_for_testing.store(pongDeadline.count());
}

int SocketTransport::LaneCountForTesting() const {
  int ready = 0;
  // Goes over every slot, not just lane_count_ of them; one still joining adds nothing. Lose
  // changes no state, so it does not lower this count.
  for (const Lane& lane : lanes_) ready += lane.state.load() == LaneState::kReady ? 1 : 0;
  return ready;
}

bool SocketTransport::Lose() {
  // Set before either lock is taken. A later caller returns at once, possibly while the first is
  // still shutting sockets down.
  if (lost_.exchange(true)) return false;
  {
    // Under the lock that joins take to give a socket its lane: a join in progress is reached.
    MutexLock lock(open_mutex_);
    const int count = lane_count_.load();
    for (int i = 0; i < count; ++i) {
      // lane_count_ includes a slot that is still joining, so its channel may be null.
      if (lanes_[i].channel) lanes_[i].channel->Shutdown();  // wakes their readers
    }
  }
  // Taken once open_mutex_ is released, so the two are not held together here. Notifying under
  // this lock means that a caller that tests lost_ under it and then sleeps cannot miss the
  // wake-up.
  MutexLock lock(wait_mutex_);
  lane_freed_.notify_all();
  return true;
}

std::string SocketTransport::LostText(const std::string& why) const {
  // Drops "zolv2: ", seven characters, so that the text goes on with "server of". A where_ shorter
  // than that would make substr throw.
  return "connection to the " + where_.substr(7) + " lost: " + why;
}

void SocketTransport::LoseReporting(const std::string& why) {
  // A failure that follows a Close or an earlier loss is not reported.
  if (Lose()) ZOLV2_REPORT(kSocketProblem, LostText(why));
}

void SocketTransport::EnsureWatched() {
  // Called once the lane is visibly taken. The load is sequentially consistent by default; a
  // relaxed one could miss that the liveness thread has just stopped looking, and the call would
  // go unwatched.
  if (!can_ping_ || watched_.load()) return;
  Liveness::Get().Watch(this, false);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
