// Test hook of the diagnostics library: every trace and fatal report, with its arguments.
//
// A capture installed with SetCaptureForTesting receives each report as a Record, in the
// order the reports are logged, in addition to (or, when `quiet`, instead of) the line on
// standard error. The trace level can be forced for a test too.
//
// Thread-safe: a capture may be installed or removed while other threads report; the capture
// function itself is called under the library's lock, one report at a time.
#ifndef WIB_CAPTURE_H_
#define WIB_CAPTURE_H_

#include <functional>
#include <string>

#include "wib/export.h"

namespace wib {

struct Record {
  enum class Kind { kTrace, kFatal };
  Kind kind = Kind::kTrace;
  int severity = 0;  // first argument of wib_sds_fatal; 0 for traces
  int code = 0;      // error code of a fatal report; 0 for traces
  std::string text;
  std::string file;
  int line = 0;
  std::string function;
  std::string module;
};

using CaptureFunction = std::function<void(const Record&)>;

// Installs `capture` (an empty function removes it). With `quiet`, nothing goes to stderr.
WIB_EXPORT void SetCaptureForTesting(CaptureFunction capture, bool quiet = true);

// Forces the trace level (as if WIB_TRACE_LEVEL held it); a negative value returns to the
// environment's setting.
WIB_EXPORT void SetTraceLevelForTesting(int level);

// Number of trace_enabled calls so far; lets tests see that a level was asked.
WIB_EXPORT long TraceEnabledCallsForTesting();

// Formats a record the way it is written to standard error.
WIB_EXPORT std::string FormatRecord(const Record& record);

}  // namespace wib

#endif  // WIB_CAPTURE_H_
