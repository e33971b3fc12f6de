// Holds back reports that repeat: a report from a place (file and line) that reported within
// the last kRepeatWindowMs is a repeat, and all repeats of the process together go out at
// kRepeatsPerWindow per window at most. The ones held back are counted by place, so a loop
// that fails on every call writes a few lines a second, and says, for each place, how many it
// did not write; a count is never mixed into another place's report.
//
// Owned by the library's sink, and called under its lock: not thread-safe by itself.
#ifndef WIB_SRC_REPEAT_LIMITER_H_
#define WIB_SRC_REPEAT_LIMITER_H_

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "wib/sink.h"

namespace wib {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // A loop's failure reported ten times a second is seen; a hundred thousand are not written.
  static constexpr int kRepeatsPerWindow = 10;
  static constexpr int kRepeatWindowMs = 1000;
  // Places remembered at most: a report site is code, so few; past this the quiet ones are
  // forgotten.
  static constexpr std::size_t kMaxPlaces = 1024;

  // How many reports of one place were held back; `place` is the last of them, without text.
  struct Held {
    Record place;
    long count = 0;
  };

  RepeatLimiter() = default;
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // Whether `record` (a fatal report) goes out at `now`. When it does, `*heldBefore` gets the
  // counts held back since they were last told, one per place, to go out before it.
  bool Admit(const Record& record, Clock::time_point now, std::vector<Held>* heldBefore);

  // Forgets which places reported (a new sink has seen none of them); the counts held back
  // stay, to be told before the next report.
  void ForgetPlaces();

  // The counts held back and not yet told, one per place; they count as told afterwards.
  std::vector<Held> TakeHeld();

  // Reports held back and not yet told, over all places.
  long held() const;

 private:
  struct Place {
    Clock::time_point last_seen{};
    bool seen = false;  // false once forgotten: its next report is new
    Held held;
  };

  std::unordered_map<std::string, Place> places_;
  Clock::time_point window_start_{};
  int in_window_ = 0;  // repeats let through in this window
};

}  // namespace wib

#endif  // WIB_SRC_REPEAT_LIMITER_H_
