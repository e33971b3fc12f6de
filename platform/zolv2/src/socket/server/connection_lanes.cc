/*
 * Decides which sockets may join an existing connection and keeps weak references to those that
 * did. Admitting and closing share one mutex, so a lane is either in the list that closing hands
 * back or refused.
 */
#include "socket/server/connection_lanes.h"

#include <algorithm>
#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

ConnectionLanes::ConnectionLanes(std::shared_ptr<ServerConnection> connection, bool runtimeFrames,
                                 bool sharedMemory, const LaneTicket& ticket)
    : connection_(std::move(connection)),
      runtime_frames_(runtimeFrames),
      shared_memory_(sharedMemory),
      ticket_(ticket) {}

std::shared_ptr<ServerConnection> ConnectionLanes::Admit(const LaneTicket& ticket,
                                                         const std::shared_ptr<SocketSession>& lane,
                                                         std::string* reason) {
  // The ticket never changes after construction, so it is compared before the lock is taken.
  if (!SameTicket(ticket, ticket_)) return nullptr;
  MutexLock lock(mutex_);
  if (closed_) return nullptr;
  // Ended sessions are dropped first, so that their places can be used again.
  lanes_.erase(
      std::remove_if(lanes_.begin(), lanes_.end(),
                     [](const std::weak_ptr<SocketSession>& weak) { return weak.expired(); }),
      lanes_.end());
  // A client that knows the runtime frames has one socket more, its watcher's, for pings.
  const int most = kMaxLanesPerConnection + (runtime_frames_ ? 1 : 0);
  // The added one is the first socket, which is not in the list: with runtime frames the limit is
  // 9, so eight lanes may join.
  if (static_cast<int>(lanes_.size()) + 1 >= most) {
    *reason = "the connection has " + std::to_string(kMaxLanesPerConnection) +
              " sockets, the most there may be";
    return nullptr;
  }
  lanes_.push_back(lane);
  return connection_;
}

std::vector<std::weak_ptr<SocketSession>> ConnectionLanes::Close() {
  MutexLock lock(mutex_);
  closed_ = true;
  std::vector<std::weak_ptr<SocketSession>> lanes;
  lanes.swap(lanes_);
  return lanes;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
