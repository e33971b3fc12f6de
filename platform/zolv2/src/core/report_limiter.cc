/*
 * Admits reports by windows, each opened by the first report to arrive after the last window
 * expired.
 */
#include "core/report_limiter.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

bool ReportLimiter::Admit(std::string* note) {
  MutexLock lock(mutex_);
  const Clock::time_point now = Clock::now();
  // A zero count means no window has opened yet.
  if (in_window_ == 0 || now - window_start_ >= std::chrono::milliseconds(kReportWindowMs)) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= kReportsPerWindow) {
    ++held_back_;
    return false;
  }
  ++in_window_;
  note->clear();
  // After 25 reports in one window, the next window's first note says 15.
  if (held_back_ > 0) {
    *note = " (" + std::to_string(held_back_) + " like reports held back before this one)";
    held_back_ = 0;
  }
  return true;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
