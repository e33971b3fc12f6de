// Raises of one count that must be applied one at a time, without a lock that threads wait
// for: a thread files its raise in one atomic word, and if another thread is applying raises
// just then, that thread applies this one too; otherwise the filing thread applies every raise
// filed until none is left. A raise thus costs one atomic add on the shared word, and no thread
// waits for another. Applied raises never overlap, and by the time the raising threads have
// all returned, every raise has been applied (the one applying is one of them).
//
// Held by value beside the count it orders. Thread-safe.
#ifndef ZOLV2_SRC_CORE_SERIAL_RAISES_H_
#define ZOLV2_SRC_CORE_SERIAL_RAISES_H_

#include <atomic>
#include <cstdint>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SerialRaises {
 public:
  SerialRaises() = default;
  SerialRaises(const SerialRaises&) = delete;
  SerialRaises& operator=(const SerialRaises&) = delete;

  // Files one raise. `apply(n)` applies n raises; it runs on this thread or on the one
  // applying raises now, never on two threads at once.
  template <typename Apply>
  void Raise(Apply&& apply) {
    std::uint64_t word = word_.fetch_add(kOne, std::memory_order_acq_rel);
    // Another thread is applying: it sees this raise before it stops.
    if ((word & kApplying) != 0) return;
    word += kOne;
    for (;;) {
      // Take every filed raise and the right to apply them; a thread that took them first
      // (this one's included) applies them instead.
      if ((word & kApplying) != 0 || word < kOne) return;
      if (word_.compare_exchange_weak(word, kApplying, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        break;
      }
    }
    for (;;) {
      apply(word / kOne);
      // Give up the right only when nothing was filed meanwhile; else take what was.
      word = kApplying;
      if (word_.compare_exchange_strong(word, 0, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        return;
      }
      while (!word_.compare_exchange_weak(word, kApplying, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
      }
    }
  }

 private:
  // The low bit: a thread is applying raises; the rest: the raises filed and not yet taken.
  static constexpr std::uint64_t kApplying = 1;
  static constexpr std::uint64_t kOne = 2;
  std::atomic<std::uint64_t> word_{0};
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_SERIAL_RAISES_H_
