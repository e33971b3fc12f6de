// The client end of a local socket connection: a Transport whose calls travel as frames.
//
// Owned by std::unique_ptr by its ClientConnection. Thread-safe: any number of threads call
// at once. A connection is one or more sockets to the same server connection, its lanes
// (docs/wire.md): a calling thread takes a free lane, writes its request on it and reads its
// own reply from it, so callers share no reader, no list of waiting calls and, while each
// finds a free lane, no lock. Connect makes the first lane; a caller that finds every lane
// busy joins another with the ticket of the server's welcome, up to kMaxLanesPerConnection,
// and at the most lanes (or when the server offers none) waits for one to come free.
#ifndef ZOLV2_SRC_SOCKET_TRANSPORT_H_
#define ZOLV2_SRC_SOCKET_TRANSPORT_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/transport.h"
#include "core/mutex.h"
#include "socket/frame_codec.h"
#include "socket/socket_channel.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SocketTransport : public Transport {
 public:
  // Connects to the endpoint at `path` and makes the handshake for `logTag` with `modules`.
  // Throws ConnectError naming `address` (what the caller asked for) and the path when no
  // server answers or the server refuses.
  static std::unique_ptr<SocketTransport> Connect(const std::string& logTag,
                                                  const std::string& address,
                                                  const std::string& path,
                                                  const std::vector<std::string>& modules);

  // Over a channel whose handshake is done; further lanes join at `path` with `ticket` when
  // `offered`.
  SocketTransport(std::unique_ptr<SocketChannel> channel, std::string path, bool offered,
                  const LaneTicket& ticket);
  // Closes; no call may be running.
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  std::shared_ptr<ByteStream> Call(const ByteStream& request, bool wait) override;
  void Close() override;

  // Sockets of this connection so far.
  int LaneCountForTesting() const { return lane_count_.load(); }

 private:
  // One socket of the connection. On a cache line of its own: the callers of different lanes
  // write nothing in common.
  struct alignas(64) Lane {
    std::atomic<bool> busy{false};
    // Set before the lane is counted, never changed after.
    std::unique_ptr<SocketChannel> channel;
    std::uint32_t next_tag = 1;  // by the caller that holds the lane
  };

  // A free lane, taken; null once the connection is lost.
  Lane* TakeLane();
  Lane* TryTakeFreeLane();
  // Joins a further lane, taken, when there may be one; null otherwise.
  Lane* OpenLane();
  void GiveBack(Lane& lane);
  // One request (and with `wait` its reply) on a lane the caller holds.
  std::shared_ptr<ByteStream> CallOn(Lane& lane, const ByteStream& request, bool wait);
  // The connection is over: every lane is shut down and every waiting caller woken. True for
  // the caller that lost it first.
  bool Lose();

  const std::string path_;
  const LaneTicket ticket_;
  // The server offered lanes: it takes serial requests (frame_codec.h).
  const FrameKind request_kind_;
  std::array<Lane, kMaxLanesPerConnection> lanes_;
  std::atomic<int> lane_count_{1};
  std::atomic<bool> lost_{false};

  // Held while a lane is joined, so that lanes are counted in the order they were made.
  Mutex open_mutex_;
  bool may_open_ GUARDED_BY(open_mutex_);  // the server offers lanes and refused none yet

  // Callers that wait for a lane to come free, woken by the caller that gives one back.
  std::atomic<int> waiting_{0};
  Mutex wait_mutex_;
  std::condition_variable_any lane_freed_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_TRANSPORT_H_
