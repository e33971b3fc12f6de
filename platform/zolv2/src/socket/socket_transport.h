// The client end of a local socket connection: a Transport whose calls travel as frames.
//
// Owned by std::unique_ptr by its ClientConnection. Thread-safe: any number of threads call
// at once, each waits only for the reply with its own tag. There is no reader thread: a
// waiting caller takes the read role (leader/follower), reads frames and hands each reply to
// its waiter, and passes the role on when its own reply has come, so a lone caller reads its
// reply itself with no thread switch.
#ifndef ZOLV2_SRC_SOCKET_TRANSPORT_H_
#define ZOLV2_SRC_SOCKET_TRANSPORT_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/transport.h"
#include "core/mutex.h"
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

  // Over a channel whose handshake is done.
  explicit SocketTransport(std::unique_ptr<SocketChannel> channel);
  // Closes; no call may be running.
  ~SocketTransport() override;

  std::shared_ptr<ByteStream> Call(const ByteStream& request, bool wait) override;
  void Close() override;

 private:
  // A call waiting for its reply, on the caller's stack; filed in a list of its own links,
  // so that a call allocates nothing beyond its streams.
  struct Waiter {
    std::condition_variable_any wake;
    std::shared_ptr<ByteStream> reply;
    std::uint32_t tag = 0;
    bool done = false;
    Waiter* next = nullptr;
  };

  // Reads one frame as the holder of the read role; mutex_ is released while reading. Never
  // throws: a read that does loses the connection.
  void ReadOneFrame() REQUIRES(mutex_);
  // The connection is over: wakes every waiter.
  void LoseLocked() REQUIRES(mutex_);
  // Takes the waiter of `tag` out of the list; null when none waits for it.
  Waiter* UnfileLocked(std::uint32_t tag) REQUIRES(mutex_);

  const std::unique_ptr<SocketChannel> channel_;
  Mutex mutex_;
  Waiter* waiters_ GUARDED_BY(mutex_) = nullptr;  // calls waiting, newest first
  std::uint32_t next_tag_ GUARDED_BY(mutex_) = 1;
  bool reading_ GUARDED_BY(mutex_) = false;  // a caller holds the read role
  bool lost_ GUARDED_BY(mutex_) = false;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_TRANSPORT_H_
