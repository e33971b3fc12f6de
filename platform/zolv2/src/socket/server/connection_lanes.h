// The lanes of one connection of a listener: what a socket that joins the connection needs of
// its first socket (the ticket, the room, the connection it serves with), from whichever
// readiness loop serves the joining socket.
//
// Made by the first socket's session once its welcome offered lanes; owned by that session and
// by the listener's table of connections, which it leaves as the first socket ends. Thread-safe:
// joins come from every loop of the listener.
#ifndef ZOLV2_SRC_SOCKET_SERVER_CONNECTION_LANES_H_
#define ZOLV2_SRC_SOCKET_SERVER_CONNECTION_LANES_H_

#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "socket/frame/frame_codec.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ServerConnection;
class SocketSession;

class ConnectionLanes {
 public:
  // The lanes of `connection`, whose client knows the runtime frames when `runtimeFrames`
  // (it then has one socket more, its watcher's, for pings), and shared-memory lanes when
  // `sharedMemory` (the welcome said so), joined with `ticket`.
  ConnectionLanes(std::shared_ptr<ServerConnection> connection, bool runtimeFrames,
                  bool sharedMemory, const LaneTicket& ticket);
  ConnectionLanes(const ConnectionLanes&) = delete;
  ConnectionLanes& operator=(const ConnectionLanes&) = delete;

  bool runtimeFrames() const { return runtime_frames_; }
  bool sharedMemory() const { return shared_memory_; }

  // Takes `lane` on when `ticket` is this connection's (compared in constant time) and there
  // is room: the connection, or null with `reason` set (left as it is for a wrong ticket, so
  // that trying tells a peer nothing).
  std::shared_ptr<ServerConnection> Admit(const LaneTicket& ticket,
                                          const std::shared_ptr<SocketSession>& lane,
                                          std::string* reason);
  // No lane joins from now on: the lanes that joined, for the first socket to end.
  std::vector<std::weak_ptr<SocketSession>> Close();

 private:
  const std::shared_ptr<ServerConnection> connection_;
  const bool runtime_frames_;
  const bool shared_memory_;
  const LaneTicket ticket_;

  Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::weak_ptr<SocketSession>> lanes_ GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SERVER_CONNECTION_LANES_H_
