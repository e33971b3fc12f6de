// A count of bytes that connections may hold at once: the sessions of a listener take from it
// as the bytes of a frame arrive and give back when the frame is whole, so that peers who
// claim long frames and send them slowly cannot together hold more than the limit.
//
// Owned by its listener, which outlives the sessions that use it. Thread-safe (lock-free).
#ifndef ZOLV2_SRC_SOCKET_BYTE_BUDGET_H_
#define ZOLV2_SRC_SOCKET_BYTE_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes`; false (taking nothing) when that would exceed the limit.
  bool Take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_BYTE_BUDGET_H_
