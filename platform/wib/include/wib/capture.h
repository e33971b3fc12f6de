// Test hook of the diagnostics library: every trace and fatal report, with its arguments.
//
// A capture installed with SetCaptureForTesting receives each report as a Record, in the
// order the reports are logged, in addition to (or, when `quiet`, instead of) the line on
// standard error: it is the report sink of wib/sink.h. The trace level can be forced for a
// test too.
//
// Thread-safe: as the report sink (wib/sink.h).
#ifndef WIB_CAPTURE_H_
#define WIB_CAPTURE_H_

#include <utility>

#include "wib/export.h"
#include "wib/sink.h"

namespace wib {

using CaptureFunction = ReportSink;

// Installs `capture` (an empty function removes it). With `quiet`, nothing goes to stderr.
inline void SetCaptureForTesting(CaptureFunction capture, bool quiet = true) {
  SetReportSink(std::move(capture), !quiet);
}

// Forces the trace level (as if WIB_TRACE_LEVEL held it); a negative value returns to the
// environment's setting.
WIB_EXPORT void SetTraceLevelForTesting(int level);

// Number of trace_enabled calls so far; lets tests see that a level was asked.
WIB_EXPORT long TraceEnabledCallsForTesting();

}  // namespace wib

#endif  // WIB_CAPTURE_H_
