/*
 * Decides whether a fatal report is written now or only counted, with one map entry per file and
 * line and one window shared by all repeats. Admit counts refused repeats in their place's entry.
 * The next admitted report collects those counts through TakeHeld.
 */
#include "repeat_limiter.h"

#include <iterator>

namespace wib {

bool RepeatLimiter::Admit(const Record& record, Clock::time_point now,
                          std::vector<Held>* heldBefore) {
  const auto window = std::chrono::milliseconds(kRepeatWindowMs);
  std::string key = record.file + ":" + std::to_string(record.line);
  if (places_.size() >= kMaxPlaces && places_.find(key) == places_.end()) {
    // Only quiet places are forgotten: a count not yet told stays until it is.
    for (auto it = places_.begin(); it != places_.end();) {
      it = it->second.held.count == 0 ? places_.erase(it) : std::next(it);
    }
  }
  Place& place = places_[std::move(key)];
  const bool repeat = place.seen && now - place.last_seen < window;
  // Refused repeats refresh this time too, so a loop stays a repeat until it pauses for a full
  // window.
  place.last_seen = now;
  place.seen = true;
  if (repeat) {
    if (now - window_start_ >= window) {
      window_start_ = now;
      in_window_ = 0;
    }
    // In a fresh window, 15 quick reports from one new place give 11 admitted, the first plus ten
    // repeats, and 4 held.
    if (in_window_ >= kRepeatsPerWindow) {
      place.held.place = record;
      place.held.place.text.clear();
      ++place.held.count;
      return false;
    }
    ++in_window_;
  }
  *heldBefore = TakeHeld();
  return true;
}

void RepeatLimiter::ForgetPlaces() {
  for (auto it = places_.begin(); it != places_.end();) {
    it->second.seen = false;
    it = it->second.held.count == 0 ? places_.erase(it) : std::next(it);
  }
  in_window_ = 0;
}

std::vector<RepeatLimiter::Held> RepeatLimiter::TakeHeld() {
  std::vector<Held> told;
  for (auto& entry : places_) {
    if (entry.second.held.count == 0) continue;
    told.push_back(std::move(entry.second.held));
    // Moving leaves the plain count unchanged, so without this reset it would be told again.
    entry.second.held = Held();
  }
  return told;
}

long RepeatLimiter::held() const {
  long count = 0;
  for (const auto& entry : places_) count += entry.second.held.count;
  return count;
}

}  // namespace wib
