// How a thread that waits for another process's answer may spin before it sleeps: the places
// to spin that the process has, and how long a spin lasts.
//
// An answer that comes within the spin costs no wake-up of the waiting thread, which on a
// machine whose CPUs go idle is most of what a call across processes costs (docs/performance.md);
// one that comes later costs the spin on top of the sleep. So the spin is short (about one
// wake-up), and few threads spin at once: a waiter that finds every place taken sleeps at once,
// so that many callers waiting together burn one CPU, not many.
//
// Process-wide state. Thread-safe.
#ifndef ZOLV2_SRC_CORE_SPIN_PLACES_H_
#define ZOLV2_SRC_CORE_SPIN_PLACES_H_

#include <chrono>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// How long a waiter spins by default: about what waking a sleeping thread on another core costs.
constexpr std::chrono::microseconds kDefaultWaitSpin{20};
// The longest spin ZOLV2_SPIN_US may ask for.
constexpr long kMostWaitSpinUs = 1000;
// How many waiters of this process spin at once, by default.
constexpr int kDefaultMaxSpinningWaiters = 1;

// How long a waiter spins: ZOLV2_SPIN_US (microseconds, 0 to kMostWaitSpinUs; 0 never spins)
// when it is set, else kDefaultWaitSpin; or what SetWaitSpin set last.
std::chrono::nanoseconds WaitSpin();
// What ZOLV2_SPIN_US's `text` (null: unset) asks for.
std::chrono::nanoseconds WaitSpinFromText(const char* text);
void SetWaitSpin(std::chrono::nanoseconds spin);

// Sets how many waiters of this process may spin at once (0: none ever spins). A wait already
// spinning finishes its spin.
void SetMaxSpinningWaiters(int count);

// One of the process's places to spin, taken if one is free and `wanted`, for the life of the
// object.
class SpinPlace {
 public:
  explicit SpinPlace(bool wanted);
  ~SpinPlace();
  SpinPlace(const SpinPlace&) = delete;
  SpinPlace& operator=(const SpinPlace&) = delete;
  bool taken() const { return taken_; }

 private:
  const bool taken_;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_SPIN_PLACES_H_
