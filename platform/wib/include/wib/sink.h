/// \file
/// Where the diagnostics library's reports and traces go.
///
/// By default each report is one line on standard error (FormatRecord). An application that
/// keeps a log of its own installs a sink: from then on every trace and fatal report of every
/// module comes to the sink as a Record, in the order the reports are made, and no longer to
/// standard error (unless asked for both). Record::file names the source file relative to the
/// source tree of the library that reports (e.g. "platform/zolv2/src/core/report.cc").
///
/// Thread-safe: a sink may be installed or removed while other threads report. The sink is
/// called under the library's lock, one report at a time, from whichever thread reports: it
/// must not report itself nor wait for a thread that may report. An exception leaving the sink
/// drops that report (the reporting code goes on).
#ifndef WIB_SINK_H_
#define WIB_SINK_H_

#include <functional>
#include <string>

#include "wib/export.h"

namespace wib {

/// One trace or fatal report, as a sink receives it.
struct Record {
  /// A trace (tracing at some level is on) or a fatal report (always made).
  enum class Kind {
    kTrace,  ///< a trace line
    kFatal   ///< a fatal report; the reporting code goes on all the same
  };
  Kind kind = Kind::kTrace;  ///< trace or fatal report
  int severity = 0;          ///< first argument of wib_sds_fatal; 0 for traces
  int code = 0;              ///< error code of a fatal report (11504 for this module); 0 for traces
  std::string text;          ///< the message; empty for the entry points' traces
  std::string file;          ///< source file, relative to the reporting library's source tree
  int line = 0;              ///< line in that file
  std::string function;      ///< fully qualified name of the reporting function
  std::string module;        ///< log tag of the reporting module, e.g. "TAVKSCANNERERROR"
};

/// A sink: called with each record, one at a time, under the library's lock.
using ReportSink = std::function<void(const Record&)>;

/// Installs `sink` in place of any earlier one; an empty function goes back to standard error.
/// With `alsoToStderr` the line on standard error is written as well. A report that repeats
/// one from the same place within a second is a repeat; repeats go out at 10 a second at most,
/// the count of those held back with the next one that goes out. A sink installed starts with
/// no places seen: its first report from each place goes out.
WIB_EXPORT void SetReportSink(ReportSink sink, bool alsoToStderr = false);

/// Formats a record the way it is written to standard error.
WIB_EXPORT std::string FormatRecord(const Record& record);

}  // namespace wib

#endif  // WIB_SINK_H_
