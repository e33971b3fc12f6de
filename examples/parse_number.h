// ParseNumber: a command-line number of the example programs, checked whole.
//
// Owns nothing; thread-safe (errno is per thread).
#ifndef TAVKSCANNERERROR_EXAMPLES_PARSE_NUMBER_H_
#define TAVKSCANNERERROR_EXAMPLES_PARSE_NUMBER_H_

#include <cerrno>
#include <cstdlib>

namespace demo {

// True, with *value set, when `text` is a decimal number in [min, max] and nothing else: "abc",
// "12x", " 12", "" and numbers out of range are errors, not 0.
inline bool ParseNumber(const char* text, long min, long max, long* value) {
  if (text == nullptr || !((*text >= '0' && *text <= '9') || *text == '-')) return false;
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

}  // namespace demo

#endif  // TAVKSCANNERERROR_EXAMPLES_PARSE_NUMBER_H_
