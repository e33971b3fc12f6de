// Holds back reports that peers can trigger at will (a malformed frame, a refused hello, a
// stalled frame): at most kReportsPerWindow go out per kReportWindowMs, the rest are counted
// by the place (file and line) that made them, and before the next report let through each
// place's count goes out as a report of its own from that place, so a flood of bad
// connections writes a few lines a second instead of one per connection, and no count is
// mixed into another place's report.
//
// Owned by what it guards: a listener (which outlives the sessions that use it), or the
// process, for the reports of requests a server connection cannot serve. Thread-safe.
#ifndef ZOLV2_SRC_CORE_REPORT_LIMITER_H_
#define ZOLV2_SRC_CORE_REPORT_LIMITER_H_

#include <chrono>
#include <string>
#include <vector>

#include "core/mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Enough to see what goes on; few enough that a flood costs nothing.
  static constexpr int kReportsPerWindow = 10;
  static constexpr int kReportWindowMs = 1000;

  ReportLimiter() = default;
  ReportLimiter(const ReportLimiter&) = delete;
  ReportLimiter& operator=(const ReportLimiter&) = delete;

  // Reports of one place held back: the place's code, file, line and function (the file and
  // function are the reporting code's __FILE__ and __PRETTY_FUNCTION__: they live as long as
  // the program), and how many.
  struct Held {
    int code = 0;
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    int count = 0;
  };

  // True when a report from the place may go out now, with `*heldBefore` the counts held back
  // since they were last told, one per place, to go out before it; false when it is held back
  // (and counted). `now` is the time of the report.
  bool Admit(int code, const char* file, int line, const char* function,
             std::vector<Held>* heldBefore, Clock::time_point now = Clock::now());

 private:
  Mutex mutex_;
  Clock::time_point window_start_ GUARDED_BY(mutex_);
  int in_window_ GUARDED_BY(mutex_) = 0;       // reports let through in this window
  std::vector<Held> held_ GUARDED_BY(mutex_);  // by place, since the last one let through
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_CORE_REPORT_LIMITER_H_
