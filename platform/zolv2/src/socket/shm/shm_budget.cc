#include "socket/shm/shm_budget.h"

#include <atomic>

#include "core/report.h"
#include "core/report_queue.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

std::atomic<int> g_in_use{0};
std::atomic<int> g_max_for_testing{0};
std::atomic<int> g_idle_for_testing{0};
// A refusal was reported, and the places in use have not fallen to the burst's end since.
std::atomic<bool> g_refusing{false};

int Max() {
  const int forced = g_max_for_testing.load(std::memory_order_relaxed);
  return forced > 0 ? forced : kMaxShmSegments;
}

}  // namespace

bool TakeShmSegment(const std::string& who) {
  int now = g_in_use.load(std::memory_order_relaxed);
  do {
    if (now >= Max()) {
      if (!g_refusing.exchange(true)) {
        // Through the report thread: a server's loop takes offers, and runs no sink.
        ZOLV2_REPORT_LATER(kSocketProblem,
                           who + " keeps the socket: the process maps its " +
                               std::to_string(Max()) +
                               " shared-memory segments already (reported once until a "
                               "quarter of them are free again)");
      }
      return false;
    }
  } while (!g_in_use.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

int ShmIdleMs() {
  const int forced = g_idle_for_testing.load(std::memory_order_relaxed);
  return forced > 0 ? forced : kShmIdleMs;
}

void SetShmIdleForTesting(int ms) { g_idle_for_testing.store(ms); }

void GiveShmSegment() {
  const int now = g_in_use.fetch_sub(1, std::memory_order_relaxed) - 1;
  // A burst ends only well below the budget: lanes that come and go at its edge (a give-back
  // and the next offer) would otherwise report each time.
  if (now <= Max() * 3 / 4 && g_refusing.load(std::memory_order_relaxed)) {
    g_refusing.store(false, std::memory_order_relaxed);
  }
}

int ShmSegmentsInUse() { return g_in_use.load(std::memory_order_relaxed); }

void SetMaxShmSegmentsForTesting(int count) {
  // A new budget begins with no burst.
  g_max_for_testing.store(count);
  g_refusing.store(false);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
