// A count of bytes that connections may make a listener hold at once: frames still arriving,
// requests waiting for a pool thread, replies waiting for their clients. The sessions take
// from it before they hold the memory and give back once they let it go, so that peers
// together cannot make the listener hold more than the limit.
//
// Owned by its listener, which outlives the sessions that use it. Thread-safe (lock-free).
#ifndef ZOLV2_SRC_SOCKET_BYTE_BUDGET_H_
#define ZOLV2_SRC_SOCKET_BYTE_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

#include "os/socket_os.h"
#include "zolv2/byte_stream.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ByteBudget {
 public:
  // `burstOver` gives the memory a burst freed back to the system (ReturnFreedMemory), at once
  // or on a thread of its choosing (it may take milliseconds); it must not throw.
  explicit ByteBudget(std::size_t limit, std::function<void()> burstOver = ReturnFreedMemory)
      : limit_(limit), burst_over_(std::move(burstOver)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes`; false (taking nothing) when that would exceed the limit.
  bool Take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    const std::size_t now = held + bytes;
    if (now >= kBurstBytes) burst_.store(true, std::memory_order_relaxed);
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return true;
  }
  // Gives back `bytes` taken before. The one that brings a burst (kBurstBytes held at once)
  // back under a quarter of it has the memory the burst freed given back to the system: the
  // allocator keeps what small blocks freed (queue entries, small frames) otherwise.
  void Give(std::size_t bytes) {
    const std::size_t held = held_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    if (held < kBurstBytes / 4 && burst_.load(std::memory_order_relaxed) &&
        burst_.exchange(false, std::memory_order_relaxed) && burst_over_) {
      burst_over_();
    }
  }

  std::size_t limit() const { return limit_; }
  std::size_t HeldForTesting() const { return held_.load(std::memory_order_relaxed); }
  // The most held at once since the budget was made.
  std::size_t PeakForTesting() const { return peak_.load(std::memory_order_relaxed); }

  // Held at once, this is a burst whose end gives memory back to the system.
  static constexpr std::size_t kBurstBytes = std::size_t{4} << 20;

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> burst_{false};
  const std::function<void()> burst_over_;
};

// What a stream made by std::make_shared holds of memory: the object with its shared count,
// and its buffer, each allocation with the allocator's own few bytes.
inline std::size_t HeldBytes(const ByteStream& stream) {
  constexpr std::size_t kAllocatorBytes = 16;  // the allocator's own, per block
  constexpr std::size_t kSharedCountBytes = 16;
  std::size_t held = sizeof(ByteStream) + kSharedCountBytes + kAllocatorBytes;
  if (stream.Capacity() > ByteStream::kInlineCapacity) held += stream.Capacity() + kAllocatorBytes;
  return held;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_BYTE_BUDGET_H_
