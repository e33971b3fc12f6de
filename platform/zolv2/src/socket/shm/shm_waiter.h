// How one end of a shared-memory lane waits for the other: spin for a bounded time, then sleep
// on a word in the segment until the other process wakes it, which it does only when that word
// says someone sleeps. So a busy lane costs no system call either way, and an idle one burns no
// CPU.
//
// The protocol, for one "sleeping" word (a ring's readerSleeping while a consumer waits for a
// frame, its writerSleeping while a producer waits for room):
//
//   waiter:  spin while !ready() for at most the spin budget; then, until ready:
//              sleeping = 1            (sequentially consistent)
//              if ready()  -> sleeping = 0, done
//              sleep while sleeping == 1 (futex on the word, bounded)
//   other:   publish (the ring's index, a sequentially consistent store)
//              if sleeping != 0 and exchange(sleeping, 0) != 0 -> wake the word
//
// No wake-up is lost: the waiter's store of the flag and its look at the ring, and the other's
// store of the index and its look at the flag, are all in one total order, so either the waiter
// sees the new index or the other sees the flag. In the second case the word is 0 before the
// wake-up, and the futex sleeps only while the word still holds 1, so a wake-up that comes
// before the waiter sleeps is not lost either. The other side calls into the kernel only when
// the flag was set, and only one of several publishers does (the exchange).
//
// On Windows "the futex" is an auto-reset event of the word's own (os/shm_os.h): a wake-up set
// before the waiter sleeps leaves the event set, so the sleep returns at once and nothing is
// lost; one left over costs the next wait one more look at the ring.
//
// The word is the peer's to write too. One that sets it for nothing costs us a spurious wake;
// one that keeps it at 1 cannot keep us asleep past a slice (kMaxSleepSliceMs), after which the
// waiter looks at the ring and at Close again. Close, from any thread of ours (the lane's socket
// saw the peer go), releases the waiter at once and every later wait.
//
// A waiter may also sleep elsewhere: with the flag at 2, "asleep on the socket", it waits on
// the lane's socket (a readiness loop that holds many lanes, a caller that learns of a killed
// peer from its socket at once), and the other side, which finds 2 in the exchange, sends a
// `ring` frame on the socket in place of the futex wake. The same order of the flag's store
// and the look at the ring makes that lose no wake-up either.
//
// Owned by the lane's end that waits; one thread waits at a time (a debug check says so).
#ifndef ZOLV2_SRC_SOCKET_SHM_SHM_WAITER_H_
#define ZOLV2_SRC_SOCKET_SHM_SHM_WAITER_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/spin_places.h"
#include "socket/shm/shm_ring.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// How long a waiter spins before it sleeps, by default: as a caller waiting on its socket
// (core/spin_places.h), so that a reply that comes sooner costs no wake-up and one that comes
// later costs at most twice what the sleep alone would.
constexpr std::chrono::microseconds kDefaultShmSpin = kDefaultWaitSpin;
// The longest one sleep lasts before the waiter looks again, whatever the word says.
constexpr int kMaxSleepSliceMs = 1000;
// The values of a "sleeping" word: nobody sleeps; asleep on the futex; asleep on the socket.
constexpr std::uint32_t kAwake = 0;
constexpr std::uint32_t kAsleepOnFutex = 1;
constexpr std::uint32_t kAsleepOnSocket = 2;

class ShmWaiter {
 public:
  // Waits on `sleeping`, a word of the segment (ShmRingControl), spinning at most `spin` first.
  ShmWaiter(std::atomic<std::uint32_t>* sleeping, std::chrono::nanoseconds spin);
  ShmWaiter(const ShmWaiter&) = delete;
  ShmWaiter& operator=(const ShmWaiter&) = delete;

  // kParked: the flag says "asleep on the socket" (SpinThenPark, Park).
  enum class Result { kReady, kTimedOut, kClosed, kParked };

  // Waits until `ready()` (a look at the ring: ShmRingReader::HasData, ShmRingWriter::HasRoom),
  // `deadline` or Close; with `spin` false it sleeps at once (the peer is not running on
  // another CPU, so what it would write cannot come within a spin). `ready` is called by this
  // thread only.
  template <typename Ready>
  Result Wait(Ready&& ready, std::chrono::steady_clock::time_point deadline, bool spin = true) {
    OneCallerCheck::Scope scope(caller_);
    if (SpinUntil(ready, spin)) return Result::kReady;
    for (;;) {
      sleeping_->store(kAsleepOnFutex, std::memory_order_seq_cst);
      if (ready()) return Awake(Result::kReady);
      if (closed_.load(std::memory_order_seq_cst)) return Awake(Result::kClosed);
      if (!SleepUntil(deadline)) return Awake(Result::kTimedOut);
    }
  }

  // As Wait, but once the spin is over it sets the flag to "asleep on the socket" and
  // returns kParked, unless `ready()` holds by then: the caller waits on the socket for the
  // other side's `ring` frame (then Unpark and look again).
  template <typename Ready>
  Result SpinThenPark(Ready&& ready, bool spin = true) {
    OneCallerCheck::Scope scope(caller_);
    if (SpinUntil(ready, spin)) return Result::kReady;
    return Parked(ready);
  }
  // Sets the flag to "asleep on the socket" at once: kParked, or kReady when `ready()` holds
  // after the flag is set (the flag is then clear again).
  template <typename Ready>
  Result Park(Ready&& ready) {
    OneCallerCheck::Scope scope(caller_);
    return Parked(ready);
  }
  // The parked waiter is back (its `ring` came, or it looks again itself).
  void Unpark() { SetAwake(); }

  // Releases the waiting thread at once, and every later wait. Any thread.
  void Close();

  // Called by the other end after it published: wakes the waiter if its flag says it sleeps.
  // True when it slept: on the futex it is woken (a system call); asleep on the socket,
  // `*onSocket` (when not null) is set, and the caller sends the `ring` frame.
  static bool WakeIfSleeping(std::atomic<std::uint32_t>* sleeping, bool* onSocket = nullptr);

  // How many times this waiter went to sleep, and how many of its waits spun first (a test
  // counts them).
  std::uint64_t Sleeps() const { return sleeps_.load(std::memory_order_relaxed); }
  std::uint64_t Spins() const { return spins_.load(std::memory_order_relaxed); }
  // How many of those sleeps ran their whole time without a wake-up: with a peer that sends
  // within a slice, each is a lost wake-up.
  std::uint64_t SlicesRunOut() const { return slices_run_out_.load(std::memory_order_relaxed); }

 private:
  static void Pause();
  // Looks at the ring between two looks at the clock while spinning.
  static constexpr unsigned kRoundsPerClock = 64;
  // The spin of a wait, when `spin` and a place to spin is free: true when `ready()` held.
  template <typename Ready>
  bool SpinUntil(Ready& ready, bool spin) {
    if (ready()) return true;
    const SpinPlace slot(spin && spin_.count() > 0);
    if (slot.taken()) spins_.fetch_add(1, std::memory_order_relaxed);
    // The clock is read now and then only: a look at the ring is a load, the clock more. It is
    // first read after the first rounds, which most answers of a busy lane come within, so
    // they cost no clock at all; the spin lasts those rounds longer, well under a microsecond.
    std::chrono::steady_clock::time_point spin_end{};
    for (unsigned round = 1; slot.taken(); ++round) {
      Pause();
      if (ready()) return true;
      if (round % kRoundsPerClock != 0) continue;
      if (closed_.load(std::memory_order_relaxed)) break;
      const auto now = std::chrono::steady_clock::now();
      if (round == kRoundsPerClock) {
        spin_end = now + spin_;
      } else if (now >= spin_end) {
        break;
      }
    }
    return false;
  }
  template <typename Ready>
  Result Parked(Ready& ready) {
    sleeping_->store(kAsleepOnSocket, std::memory_order_seq_cst);
    if (ready()) return Awake(Result::kReady);
    if (closed_.load(std::memory_order_seq_cst)) return Awake(Result::kClosed);
    return Result::kParked;
  }
  // Sleeps one slice, or until `deadline`; false when the deadline has passed.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline);
  Result Awake(Result result);
  // Clears the flag, storing only when it is set: the other side reads it after every frame
  // it publishes, and a store each time would move its cache line between the two CPUs.
  void SetAwake() {
    if (sleeping_->load(std::memory_order_relaxed) != kAwake) {
      sleeping_->store(kAwake, std::memory_order_relaxed);
    }
  }

  std::atomic<std::uint32_t>* const sleeping_;
  const std::chrono::nanoseconds spin_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> sleeps_{0};
  std::atomic<std::uint64_t> spins_{0};
  std::atomic<std::uint64_t> slices_run_out_{0};
  OneCallerCheck caller_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SHM_SHM_WAITER_H_
