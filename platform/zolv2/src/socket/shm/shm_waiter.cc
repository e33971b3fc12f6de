#include "socket/shm/shm_waiter.h"

#include <algorithm>

#include "os/shm_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

ShmWaiter::ShmWaiter(std::atomic<std::uint32_t>* sleeping, std::chrono::nanoseconds spin)
    : sleeping_(sleeping), spin_(std::max(spin, std::chrono::nanoseconds(0))) {}

void ShmWaiter::Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool ShmWaiter::SleepUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  const long slice = static_cast<long>(
      std::min<long long>(left.count(), static_cast<long long>(kMaxSleepSliceMs) * 1000));
  sleeps_.fetch_add(1, std::memory_order_relaxed);
  if (!SleepOnWord(sleeping_, kAsleepOnFutex, slice))
    slices_run_out_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

ShmWaiter::Result ShmWaiter::Awake(Result result) {
  // Nobody sleeps now: the other side need not call the kernel.
  SetAwake();
  return result;
}

void ShmWaiter::Close() {
  closed_.store(true, std::memory_order_seq_cst);
  // A waiter between its look at `closed_` and its sleep finds the word changed and does not
  // sleep; one asleep is woken.
  sleeping_->store(kAwake, std::memory_order_seq_cst);
  WakeWord(sleeping_);
}

bool ShmWaiter::WakeIfSleeping(std::atomic<std::uint32_t>* sleeping, bool* onSocket) {
  if (sleeping->load(std::memory_order_seq_cst) == kAwake) return false;
  // The word is the peer's to write too: any value but these two counts as the futex's.
  const std::uint32_t was = sleeping->exchange(kAwake, std::memory_order_seq_cst);
  if (was == kAwake) return false;
  if (was == kAsleepOnSocket) {
    if (onSocket != nullptr) *onSocket = true;
    return true;
  }
  WakeWord(sleeping);
  return true;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
