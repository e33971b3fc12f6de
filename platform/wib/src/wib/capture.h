// Test hooks of the diagnostics library: force the trace level, and count how often a level was
// asked. Not installed and not exported: tests reach them by linking the library's internal
// archive (tavkscannererror_wib_internal), which then is the one copy of the library in the
// program. Reports themselves are captured with the public report sink (wib/sink.h).
//
// Owns nothing itself (the level and the count are the library's); thread-safe: both may be
// called from any thread while others trace.
#ifndef WIB_CAPTURE_H_
#define WIB_CAPTURE_H_

namespace wib {

// Forces the trace level (as if WIB_TRACE_LEVEL held it); a negative value returns to the
// environment's setting.
void SetTraceLevelForTesting(int level);

// Number of trace_enabled calls so far; lets tests see that a level was asked.
long TraceEnabledCallsForTesting();

}  // namespace wib

#endif  // WIB_CAPTURE_H_
