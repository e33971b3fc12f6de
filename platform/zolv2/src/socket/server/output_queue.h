// The frames a server socket still has to send, in order: each is written as far as the
// kernel takes it at once, and the rest when the socket becomes writable again. What waits is
// counted by the memory it holds (its entry, and its payload once however many entries share
// it), for the socket (its session stops reading the socket past its budget, so a client that
// does not read its replies stalls only itself) and for the whole listener: nothing waits
// without having been taken from the listener's budget.
//
// Owned by its connection's session. Thread-safe: the pool threads that answer requests push,
// the readiness loop's thread writes on when the socket is writable.
#ifndef ZOLV2_SRC_SOCKET_OUTPUT_QUEUE_H_
#define ZOLV2_SRC_SOCKET_OUTPUT_QUEUE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/mutex.h"
#include "os/socket_os.h"
#include "socket/frame/frame_codec.h"
#include "socket/server/byte_budget.h"
#include "zolv2/byte_stream.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class OutputQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to `socket`, which outlives the queue; what waits is taken from `budget` (null:
  // none), the listener's, which outlives it too.
  OutputQueue(Socket& socket, ByteBudget* budget);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  enum class Pushed {
    kSent,        // written whole at once
    kQueued,      // some or all of it waits for the socket to become writable
    kBroken,      // the connection is broken, or the queue closed: dropped
    kOverBudget,  // what waits for all sockets of the listener would pass its budget: dropped
                  // (perhaps begun: the connection must close)
  };
  // Adds one frame of `kind` and `tag` with `payload` (null: none), and writes what the kernel
  // takes when nothing waits before it.
  Pushed Push(FrameKind kind, std::uint32_t tag, std::shared_ptr<ByteStream> payload);

  // Begins a turn of the readiness loop on the socket: the short frames pushed until Uncork
  // (the loop's own answers, such as pongs, and any reply that comes meanwhile) are gathered
  // and written together there, one write for the turn rather than one for each, each of which
  // would also wake the peer's reader. The loop's thread only.
  void Cork();
  // Ends the turn: writes what it gathered, as far as the kernel takes it, and queues the rest.
  // kSent when nothing waits for the socket to become writable, kQueued when something does;
  // kBroken, or kOverBudget when the rest has no room in the budget (the connection must close).
  Pushed Uncork();

  // Writes what waits as far as the kernel takes it; false when the connection is broken.
  bool Flush();
  // What the frames waiting hold of memory; zero when none waits. Does not wait for the mutex.
  std::size_t Queued() const;
  // When the oldest byte waiting was queued; max() when none waits.
  Clock::time_point OldestQueued();
  // Drops what waits, once what a turn gathered was tried (those frames were reported sent);
  // later pushes are dropped too.
  void Close();

 private:
  // A frame short enough to be gathered in a turn (Cork), and the most a turn gathers: a
  // turn's pongs and replies, a few KiB on one socket of each loop at a time.
  static constexpr std::size_t kGatheredFrameBytes = 64;
  static constexpr std::size_t kMostGatheredBytes = 4096;

  struct Frame {
    unsigned char header[kFrameHeaderSize];
    bool bare = false;  // gathered frames, whole in the payload: no header of its own
    std::shared_ptr<ByteStream> payload;
    std::size_t size = 0;  // header and payload
    std::size_t sent = 0;
    std::size_t held = 0;  // memory counted for it, taken from the budget
    Clock::time_point queued;
  };
  // What an entry holds of memory beyond its payload.
  static constexpr std::size_t kEntryBytes = sizeof(Frame);
  // Writes the frames at the front; false when broken.
  bool WriteFront() REQUIRES(mutex_);
  // Takes what `frame` holds from the budget; false when it has no room.
  bool Charge(Frame& frame) REQUIRES(mutex_);
  void Discharge(std::size_t held) REQUIRES(mutex_);
  // Writes what the turn gathered before anything pushed after it, queueing what the kernel
  // does not take; kSent when nothing of it waits.
  Pushed WriteGathered() REQUIRES(mutex_);

  Socket& socket_;
  ByteBudget* const budget_;  // not ours; may be null

  Mutex mutex_;
  std::deque<Frame> frames_ GUARDED_BY(mutex_);
  // What frames_ hold: changed under mutex_, read without it (Queued), so that a look at it
  // does not wait for a send in progress on another thread, which may take long (under Wine a
  // send is several round trips to the Wine server). What is read is as current as the lock
  // would give: it may change the moment after either way.
  std::atomic<std::size_t> queued_{0};
  bool closed_ GUARDED_BY(mutex_) = false;
  bool corked_ GUARDED_BY(mutex_) = false;
  std::vector<unsigned char> gathered_ GUARDED_BY(mutex_);  // in this turn, after frames_
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_OUTPUT_QUEUE_H_
