#include "core/report_limiter.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

bool ReportLimiter::Admit(int code, const char* file, int line, const char* function,
                          std::vector<Held>* heldBefore, Clock::time_point now) {
  MutexLock lock(mutex_);
  if (in_window_ == 0 || now - window_start_ >= std::chrono::milliseconds(kReportWindowMs)) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= kReportsPerWindow) {
    // A report site is code: the places are few, so a plain search does.
    for (Held& place : held_) {
      if (place.line == line && place.file == file) {
        ++place.count;
        return false;
      }
    }
    held_.push_back(Held{code, file, line, function, 1});
    return false;
  }
  ++in_window_;
  heldBefore->swap(held_);
  held_.clear();
  return true;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
