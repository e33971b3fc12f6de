/*
 * Decides whether a report goes out from its place's last report time and one repeat budget shared
 * by all places.
 */
#include "repeat_limiter.h"

namespace wib {

bool RepeatLimiter::Admit(const std::string& place, Clock::time_point now, long* heldBefore) {
  const auto window = std::chrono::milliseconds(kRepeatWindowMs);
  if (last_seen_.size() >= kMaxPlaces && last_seen_.find(place) == last_seen_.end()) {
    last_seen_.clear();
  }
  auto found = last_seen_.find(place);
  const bool repeat = found != last_seen_.end() && now - found->second < window;
  // Refreshed even for a report then held back, so a place that keeps reporting stays a repeat.
  last_seen_[place] = now;
  if (repeat) {
    if (now - window_start_ >= window) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= kRepeatsPerWindow) {
      ++held_;
      return false;
    }
    ++in_window_;
  }
  *heldBefore = held_;
  held_ = 0;
  return true;
}

}  // namespace wib
