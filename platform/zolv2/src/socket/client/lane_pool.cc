// The lanes of a connection: taking a free one, joining a further one, waiting for one to
// come free within the call's deadline, and giving one back.
#include <string>
#include <utility>

#include "socket/client/handshake.h"
#include "socket/client/socket_transport.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The lane a thread took last, where it looks first: threads that keep to their own lanes
// write nothing in common.
thread_local int last_lane = 0;

}  // namespace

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

SocketTransport::Lane* SocketTransport::TakeLane(Clock::time_point deadline, bool* late) {
  if (Lane* lane = TryTakeFreeLane(false)) return lane;
  if (Lane* lane = OpenLane(deadline, late)) return lane;
  if (*late) return nullptr;
  // Counted before the lanes are looked at again, and a lane given back before the count is
  // read (both in the one order of sequentially consistent operations, the look included):
  // either this caller finds the lane, or the one that gave it back wakes it.
  waiting_.fetch_add(1);
  Lane* lane = nullptr;
  {
    UniqueLock lock(wait_mutex_);
    while (!lost_.load() && (lane = TryTakeFreeLane(true)) == nullptr) {
      if (deadline == Clock::time_point::max()) {
        lane_freed_.wait(lock);
      } else if (lane_freed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lane = TryTakeFreeLane(true);
        *late = lane == nullptr && !lost_.load();
        break;
      }
    }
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

SocketTransport::Lane* SocketTransport::OpenLane(Clock::time_point deadline, bool* late) {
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
  // The slot goes back on every path that does not end welcomed, a throw included.
  struct SlotGuard {
    SocketTransport* transport;
    Lane* lane;
    ~SlotGuard() {
      if (lane == nullptr) return;
      MutexLock lock(transport->open_mutex_);
      lane->channel.reset();
      lane->state.store(LaneState::kEmpty);  // busy stays set: no caller takes an empty slot
      // The server is at its most connections, say: the lanes there are serve, in turn, until
      // a later caller tries again.
      transport->next_join_ = Clock::now() + std::chrono::milliseconds(kJoinBackOffMs);
    }
  } guard{this, lane};
  std::string problem;
  if (!JoinLane(*lane, deadline, &problem, late)) return nullptr;
  guard.lane = nullptr;
  // Sequentially consistent: the store that makes this call visible to the liveness thread
  // (see EnsureWatched).
  lane->state.store(LaneState::kReady, std::memory_order_seq_cst);
  last_lane = static_cast<int>(lane - lanes_.data());
  return lane;
}

bool SocketTransport::JoinLane(Lane& lane, Clock::time_point deadline, std::string* problem,
                               bool* late) {
  const Clock::time_point end =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs));
  std::string error;
  SocketPtr socket = ConnectBy(path_, end, &error);
  if (!socket) {
    *problem = "the server was not reached: " + error;
    *late = deadline != Clock::time_point::max() && Clock::now() >= deadline;
    return false;
  }
  SocketChannel* channel = nullptr;
  {
    MutexLock lock(open_mutex_);
    if (lost_.load()) {
      *problem = "the connection was lost meanwhile";
      return false;
    }
    lane.channel = std::make_unique<SocketChannel>(std::move(socket));
    lane.channel->SetFrameBound(pong_deadline_);
    channel = lane.channel.get();
  }
  std::shared_ptr<ByteStream> welcome;
  const HandshakeResult result =
      Handshake(*channel, FrameKind::kJoin, JoinPayload(ticket_), end, &welcome, &error);
  if (result == HandshakeResult::kWelcomed) return true;
  *problem = "the server" + error;
  *late = result == HandshakeResult::kTimedOut && end == deadline;
  return false;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
