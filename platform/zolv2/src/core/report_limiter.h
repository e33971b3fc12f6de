// Holds back reports that peers can trigger at will (a malformed frame, a refused hello, a
// stalled frame): at most kReportsPerWindow go out per kReportWindowMs, the rest are counted,
// and the count goes out with the next report let through, so a flood of bad connections
// writes a few lines a second instead of one per connection.
//
// Owned by what it guards: a listener (which outlives the sessions that use it), or the
// process, for the reports of requests a server connection cannot serve. Thread-safe.
#ifndef ZOLV2_SRC_CORE_REPORT_LIMITER_H_
#define ZOLV2_SRC_CORE_REPORT_LIMITER_H_

#include <chrono>
#include <string>

#include "core/mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ReportLimiter {
 public:
  // Enough to see what goes on; few enough that a flood costs nothing.
  static constexpr int kReportsPerWindow = 10;
  static constexpr int kReportWindowMs = 1000;

  ReportLimiter() = default;
  ReportLimiter(const ReportLimiter&) = delete;
  ReportLimiter& operator=(const ReportLimiter&) = delete;

  // True when a report may go out now, with `*note` the text to add to it (how many were
  // held back before it, or empty); false when it is held back (and counted).
  bool Admit(std::string* note);

 private:
  using Clock = std::chrono::steady_clock;

  Mutex mutex_;
  Clock::time_point window_start_ GUARDED_BY(mutex_);
  int in_window_ GUARDED_BY(mutex_) = 0;  // reports let through in this window
  int held_back_ GUARDED_BY(mutex_) = 0;  // since the last one let through
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_REPORT_LIMITER_H_
