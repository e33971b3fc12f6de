// ScopedTraceLevel: forces the diagnostics library's trace level for a scope, then returns to
// the environment's setting. Owned by the test that makes it, on the test's thread.
#ifndef TESTS_SUPPORT_SCOPED_TRACE_LEVEL_H_
#define TESTS_SUPPORT_SCOPED_TRACE_LEVEL_H_

#include "wib/capture.h"

namespace tavk_test {

class ScopedTraceLevel {
 public:
  explicit ScopedTraceLevel(int level) { wib::SetTraceLevelForTesting(level); }
  ScopedTraceLevel(const ScopedTraceLevel&) = delete;
  ScopedTraceLevel& operator=(const ScopedTraceLevel&) = delete;
  ~ScopedTraceLevel() { wib::SetTraceLevelForTesting(-1); }
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_SCOPED_TRACE_LEVEL_H_
