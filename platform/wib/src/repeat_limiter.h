// Holds back reports that repeat: a report from a place (file and line) that reported within
// the last kRepeatWindowMs is a repeat, and all repeats of the process together go out at
// kRepeatsPerWindow per window at most. The ones held back are counted, and the count goes out
// with the next report let through, so a loop that fails on every call writes a few lines a
// second, and says how many it did not write.
//
// Owned by the library's sink, and called under its lock: not thread-safe by itself.
#ifndef WIB_SRC_REPEAT_LIMITER_H_
#define WIB_SRC_REPEAT_LIMITER_H_

#include <chrono>
#include <string>
#include <unordered_map>

namespace wib {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // A loop's failure reported ten times a second is seen; a hundred thousand are not written.
  static constexpr int kRepeatsPerWindow = 10;
  static constexpr int kRepeatWindowMs = 1000;
  // Places remembered at most: a report site is code, so few; past this they are forgotten.
  static constexpr std::size_t kMaxPlaces = 1024;

  RepeatLimiter() = default;
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // Whether the report from `place` at `now` goes out; when it does, `*heldBefore` is the
  // count of reports held back since the last one that went out.
  bool Admit(const std::string& place, Clock::time_point now, long* heldBefore);

  // Reports held back and not yet told.
  long held() const { return held_; }

 private:
  std::unordered_map<std::string, Clock::time_point> last_seen_;
  Clock::time_point window_start_{};
  int in_window_ = 0;  // repeats let through in this window
  long held_ = 0;
};

}  // namespace wib

#endif  // WIB_SRC_REPEAT_LIMITER_H_
