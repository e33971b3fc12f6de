/// \file
/// Where the diagnostics library's reports and traces go.
///
/// By default each report is one line on standard error (FormatRecord); the user chooses
/// another destination with WIB_REPORT_TO, a program with SetReportDestination. An application
/// that keeps a log of its own installs a sink: from then on every trace and fatal report of
/// every module comes to the sink as a Record, in the order the reports are made, and no longer
/// to the destination (unless asked for both). Record::file names the source file relative to the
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

/// Installs `sink` in place of any earlier one; an empty function goes back to the
/// destination (SetReportDestination; standard error unless chosen). With `alsoToStderr` the
/// line goes to the destination as well.
///
/// Repeats are held back, grouped by place: a fatal report from the same file and line as one
/// within the last second is a repeat, whatever its text (twenty different texts from one
/// place in one second are one place's repeats). Repeats of all places together go out at 10
/// a second at most; for each place whose repeats were held back, a record of its own (that
/// place's file, line, function, module, code and severity, the text "N repeated reports held
/// back") goes out before the next report that does, and what is still held back at exit is
/// told the same way at the destination. A sink installed starts with no places seen: its
/// first report from each place goes out.
WIB_EXPORT void SetReportSink(ReportSink sink, bool alsoToStderr = false);

/// Where reports go when no sink takes them: each as one line (FormatRecord).
enum class ReportDestination {
  kStandardError,  ///< standard error (the default)
  kNone,           ///< nowhere: every report is dropped
  kFile,           ///< appended to a file
  kSystemLog       ///< the system log: syslog on Linux, OutputDebugString on Windows
};

/// Sends reports to `destination` from now on; `path` names the file for kFile (opened for
/// appending, kept open). The environment variable WIB_REPORT_TO gives the initial choice:
/// "stderr", "none", "syslog" or "file:PATH". Returns false, and changes nothing, when the
/// file cannot be opened.
WIB_EXPORT bool SetReportDestination(ReportDestination destination, const std::string& path = "");

/// Fatal reports of severity up to `level` go out (to the sink or the destination), the rest
/// are dropped; 0 drops every one. The family reports at severity 1, so 0 silences and any
/// other level lets all through. The environment variable WIB_REPORT_LEVEL gives the initial
/// level (default: every severity). Traces have their own level (WIB_TRACE_LEVEL, SetTraceLevel).
WIB_EXPORT void SetReportLevel(int level);

/// Traces at level N are made when N is at most `level`; 0 turns tracing off. The environment
/// variable WIB_TRACE_LEVEL gives the initial level (default 0).
WIB_EXPORT void SetTraceLevel(int level);

/// Formats a record the way it is written to standard error.
WIB_EXPORT std::string FormatRecord(const Record& record);

}  // namespace wib

#endif  // WIB_SINK_H_
