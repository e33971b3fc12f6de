// One end of a shared-memory lane: the ring it writes, the ring it reads and the waiters of
// both, over a segment both processes map. What a lane's socket end will call once the lane is
// negotiated (docs/wire.md, "A shared-memory lane"): Send a frame, Receive the next one, Close
// when the socket says the peer has gone.
//
// Owned by the lane's end. One thread sends at a time and one thread receives at a time (each
// a debug check); Close may come from any thread, and releases both at once.
#ifndef ZOLV2_SRC_SOCKET_SHM_SHM_CHANNEL_H_
#define ZOLV2_SRC_SOCKET_SHM_SHM_CHANNEL_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "socket/frame/frame_codec.h"
#include "socket/shm/shm_ring.h"
#include "socket/shm/shm_segment.h"
#include "socket/shm/shm_waiter.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ShmChannel {
 public:
  // The end of the segment at `base` (kShmSegmentBytes, mapped) that writes the ring of
  // `outgoing` and reads the other; its waiters spin at most `spin` before they sleep.
  ShmChannel(unsigned char* base, ShmDirection outgoing, std::chrono::nanoseconds spin);

  enum class Status {
    kDone,      // sent, or received into the arguments
    kTooLarge,  // longer than the ring: the caller sends it over the socket
    kTimedOut,  // the deadline passed first
    kClosed,    // Close was called
    kBroken,    // the peer wrote garbage: problem() says what; close the lane with a report
    kParked,    // ReceiveOrPark: nothing yet, and the flag says the peer is to ring the socket
  };

  // Writes the frame (`header.length` payload bytes), waiting for room until `deadline`, and
  // wakes the peer if it sleeps.
  // `*ringOwed` (when not null) is set when the peer waits on the socket: the caller sends it
  // a `ring` frame.
  Status Send(const FrameHeader& header, const unsigned char* payload,
              std::chrono::steady_clock::time_point deadline, bool* ringOwed = nullptr);
  // Takes the next frame, waiting for it until `deadline`, and wakes a peer that sleeps for
  // room. It spins first only while the peer runs on another CPU: not when the last Send had to
  // wake it (it is not running yet; its answer comes after a wake-up at best), nor when it took
  // our last frame on this thread's CPU.
  // `Payload` is std::vector<unsigned char> or std::shared_ptr<ByteStream>, which the runtime
  // takes as it is (no second copy).
  template <typename Payload>
  Status Receive(FrameHeader* header, Payload* payload,
                 std::chrono::steady_clock::time_point deadline);
  // As Receive, but after the spin it does not sleep on the futex: it sets the flag to "asleep
  // on the socket" and answers kParked; the caller waits on the lane's socket for the peer's
  // `ring` frame (or its end), then calls again.
  template <typename Payload>
  Status ReceiveOrPark(FrameHeader* header, Payload* payload);
  // Sets the flag to "asleep on the socket" without waiting: true when nothing waits in the
  // ring after it (the peer rings the socket for the next frame), false when a frame came.
  bool Park();
  // The parked end is back: it looks at the ring itself (its `ring` came, or its wait ended).
  void Unpark() { frame_waiter_.Unpark(); }

  // Whether a wait for a frame spins after this end's last Send woke the peer (by default it
  // does not: the peer was not running, its answer comes after a wake-up at best). An end that
  // waits for the peer's next frame rather than an answer to its own (a server after its reply)
  // spins anyway: the peer runs again as it takes what it was woken for, and a frame it sends at
  // once then costs no wake-up on either side, where not spinning would make both ends sleep
  // for every frame from then on.
  void SpinAfterWaking(bool spin) { spin_after_waking_ = spin; }

  // Waits until every frame sent has been taken (a frame that goes over the socket waits for
  // it), until `deadline`: kDone, kTimedOut or kClosed. It sleeps as a Send waiting for room
  // does: the peer wakes it as it takes a frame.
  Status WaitDrained(std::chrono::steady_clock::time_point deadline);

  // Releases a Send or Receive waiting now, and fails every later one with kClosed.
  void Close();

  // What broke the lane, once a call said kBroken.
  std::string problem() const;
  // How often this end went to sleep waiting for a frame (tests count them).
  std::uint64_t ReceiveSleeps() const { return frame_waiter_.Sleeps(); }
  // How many waits for a frame spun before they slept.
  std::uint64_t ReceiveSpins() const { return frame_waiter_.Spins(); }
  // How many sleeps of both waiters ran a whole slice out (kMaxSleepSliceMs) unwoken.
  std::uint64_t SlicesRunOut() const {
    return frame_waiter_.SlicesRunOut() + room_waiter_.SlicesRunOut();
  }

 private:
  static Status Of(ShmWaiter::Result result);
  // Takes the next frame if one is there: kDone, kBroken, or kTimedOut for none.
  template <typename Payload>
  Status Take(FrameHeader* header, Payload* payload);
  // Whether the peer may answer within a spin (see Receive).
  bool PeerRunsElsewhere() const;

  const ShmRingView out_;
  const ShmRingView in_;
  ShmRingWriter writer_;
  ShmRingReader reader_;
  ShmWaiter room_waiter_;               // sleeps on out_'s writerSleeping
  ShmWaiter frame_waiter_;              // sleeps on in_'s readerSleeping
  std::atomic<bool> woke_peer_{false};  // the last Send woke the peer
  bool spin_after_waking_ = false;
  // What this end last stored in consumerCpu (0: nothing yet). The peer may overwrite the word
  // (it is a hint), which costs it a spin, never us.
  std::uint32_t cpu_told_ = 0;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SHM_SHM_CHANNEL_H_
