#include "wib/wib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <syslog.h>
#endif

#include "repeat_limiter.h"
#include "wib/capture.h"
#include "wib/escape.h"
#include "wib/sink.h"

struct wib_message {
  std::string text;
};

struct wib_event {
  int severity;
  int code;
  std::string text;
};

namespace wib {
namespace {

constexpr int kUseEnvironment = -1;
constexpr int kEverySeverity = 1 << 30;

std::atomic<int> forced_level{kUseEnvironment};
std::atomic<long> trace_enabled_calls{0};

// A level from the environment: a count of at least 0 (what follows its digits is ignored, as
// WIB_TRACE_LEVEL always was read), else `fallback`.
int LevelFromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  long parsed = std::strtol(value, &end, 10);
  if (end == value || parsed < 0) return fallback;
  return parsed > 1000 ? 1000 : static_cast<int>(parsed);
}

int EnvironmentLevel() {
  // Read once: tracing is asked on hot paths and the environment does not change under us.
  static const int level = LevelFromEnvironment("WIB_TRACE_LEVEL", 0);
  return level;
}

std::atomic<int>& ReportLevel() {
  static std::atomic<int> level{LevelFromEnvironment("WIB_REPORT_LEVEL", kEverySeverity)};
  return level;
}

// Where lines go when no sink takes them. Owned by the sink; used under its lock.
class Destination {
 public:
  Destination() = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination() { CloseFile(); }

  // WIB_REPORT_TO, once; a value that cannot be followed leaves standard error, and says so
  // there.
  void FromEnvironment() {
    const char* value = std::getenv("WIB_REPORT_TO");
    if (value == nullptr || *value == '\0') return;
    const std::string text = value;
    const std::string file_prefix = "file:";
    bool taken = false;
    if (text == "stderr") {
      taken = Choose(ReportDestination::kStandardError, "");
    } else if (text == "none") {
      taken = Choose(ReportDestination::kNone, "");
    } else if (text == "syslog") {
      taken = Choose(ReportDestination::kSystemLog, "");
    } else if (text.compare(0, file_prefix.size(), file_prefix) == 0) {
      taken = Choose(ReportDestination::kFile, text.substr(file_prefix.size()));
    }
    if (!taken) {
      const std::string line = "wib: WIB_REPORT_TO=\"" + EscapeText(text) +
                               "\" is not stderr, none, syslog or file:PATH (a file that can be"
                               " opened); reports go to standard error\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  bool Choose(ReportDestination destination, const std::string& path) {
    std::FILE* file = nullptr;
    if (destination == ReportDestination::kFile) {
      if (path.empty()) return false;
#ifdef _WIN32
      file = std::fopen(path.c_str(), "a");
#else
      file = std::fopen(path.c_str(), "ae");  // not inherited by programs the process starts
#endif
      if (file == nullptr) return false;
    }
    CloseFile();
    file_ = file;
    destination_ = destination;
    return true;
  }

  void Write(const Record& record) {
    if (destination_ == ReportDestination::kNone) return;
    std::string line = FormatRecord(record);
    if (destination_ == ReportDestination::kSystemLog) {
      WriteToSystemLog(record, line);
      return;
    }
    line += '\n';
    std::FILE* out = destination_ == ReportDestination::kFile ? file_ : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }

 private:
  static void WriteToSystemLog(const Record& record, const std::string& line) {
#ifdef _WIN32
    (void)record;
    ::OutputDebugStringA((line + "\n").c_str());
#else
    ::syslog(record.kind == Record::Kind::kFatal ? LOG_ERR : LOG_DEBUG, "%s", line.c_str());
#endif
  }

  void CloseFile() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  ReportDestination destination_ = ReportDestination::kStandardError;
  std::FILE* file_ = nullptr;  // open while the destination is a file
};

struct Sink {
  Sink() { destination.FromEnvironment(); }

  std::mutex mutex;
  ReportSink sink;               // guarded by mutex
  bool alsoDestination = false;  // guarded by mutex
  RepeatLimiter repeats;         // guarded by mutex; fatal reports only (traces are asked for)
  Destination destination;       // guarded by mutex
};

Sink& GetSink() {
  // Never destroyed: reports may come from static destructors of other libraries.
  static Sink* sink = new Sink;
  return *sink;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Where a report comes from; the caller's pointers may be null.
void FillPlace(const char* file, int line, const char* function, const char* module,
               Record* record) {
  record->file = OrEmpty(file);
  record->line = line;
  record->function = OrEmpty(function);
  record->module = OrEmpty(module);
}

void Write(Sink& sink, const Record& record) {
  if (sink.sink) sink.sink(record);
  if (sink.alsoDestination || !sink.sink) sink.destination.Write(record);
}

// The record that tells how many reports of one place were held back.
Record HeldRecord(RepeatLimiter::Held held, const char* when) {
  Record record = std::move(held.place);
  record.text = std::to_string(held.count) + " repeated reports held back" + when;
  return record;
}

// Done here, once, so that every sink and destination get the same safe text, whoever
// reported.
void Emit(Record record) {
  const bool fatal = record.kind == Record::Kind::kFatal;
  if (fatal) {
    const int level = ReportLevel().load(std::memory_order_relaxed);
    if (level == 0 || record.severity > level) return;
  }
  record.text = EscapeText(record.text);
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  if (fatal) {
    std::vector<RepeatLimiter::Held> held;
    if (!sink.repeats.Admit(record, RepeatLimiter::Clock::now(), &held)) return;
    for (RepeatLimiter::Held& place : held) Write(sink, HeldRecord(std::move(place), ""));
  }
  Write(sink, record);
}

// Reports still held back when the process ends are told, not lost without a word: at the
// destination, since an installed sink may belong to what static destruction has ended.
struct HeldReportsAtExit {
  HeldReportsAtExit() = default;
  HeldReportsAtExit(const HeldReportsAtExit&) = delete;
  HeldReportsAtExit& operator=(const HeldReportsAtExit&) = delete;
  ~HeldReportsAtExit() {
    try {
      Sink& sink = GetSink();
      std::lock_guard<std::mutex> lock(sink.mutex);
      for (RepeatLimiter::Held& place : sink.repeats.TakeHeld()) {
        sink.destination.Write(HeldRecord(std::move(place), " at exit"));
      }
    } catch (...) {
      // No memory for the lines at exit: the counts go untold.
    }
  }
} held_reports_at_exit;

}  // namespace

void SetReportSink(ReportSink reportSink, bool alsoToStderr) {
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.sink = std::move(reportSink);
  sink.alsoDestination = alsoToStderr;
  sink.repeats.ForgetPlaces();
}

bool SetReportDestination(ReportDestination destination, const std::string& path) {
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  return sink.destination.Choose(destination, path);
}

void SetReportLevel(int level) { ReportLevel().store(level < 0 ? 0 : level); }

void SetTraceLevel(int level) { forced_level.store(level < 0 ? 0 : level); }

void SetTraceLevelForTesting(int level) { forced_level.store(level < 0 ? kUseEnvironment : level); }

long TraceEnabledCallsForTesting() { return trace_enabled_calls.load(); }

std::string FormatRecord(const Record& record) {
  std::string line;
  if (record.kind == Record::Kind::kFatal) {
    line = "FATAL(" + std::to_string(record.severity) + ") code " + std::to_string(record.code);
  } else {
    line = "TRACE";
  }
  line += " [" + record.module + "] " + record.file + ":" + std::to_string(record.line) + " " +
          record.function;
  if (!record.text.empty()) line += ": " + record.text;
  return line;
}

}  // namespace wib

extern "C" {

// No exception may leave these functions: their callers may be C or another compiler's C++.
// On failure (no memory for a string, a throwing capture) a handle comes back null and a report
// is dropped; the caller's handle is released either way.

int trace_enabled(int level) {
  // Nothing here can throw: atomics and a level read once.
  wib::trace_enabled_calls.fetch_add(1, std::memory_order_relaxed);
  int forced = wib::forced_level.load(std::memory_order_relaxed);
  int current = forced >= 0 ? forced : wib::EnvironmentLevel();
  return current >= level && level > 0 ? 1 : 0;
}

wib_msg_handle wib_trc_msg(const char* text) {
  try {
    return new wib_message{wib::OrEmpty(text)};
  } catch (...) {
    return nullptr;
  }
}

void wib_trc_log(const char* file, int line, const char* function, const char* module,
                 wib_msg_handle message) {
  std::unique_ptr<wib_message> owned(message);
  try {
    wib::Record record;
    record.kind = wib::Record::Kind::kTrace;
    if (owned) record.text = std::move(owned->text);
    owned.reset();
    wib::FillPlace(file, line, function, module, &record);
    wib::Emit(std::move(record));
  } catch (...) {
    // Dropped: a trace line is not worth ending the caller.
  }
}

wib_event_handle wib_sds_fatal(int severity, int code, const char* text) {
  try {
    return new wib_event{severity, code, wib::OrEmpty(text)};
  } catch (...) {
    return nullptr;
  }
}

void wib_sds_log(const char* file, int line, const char* function, const char* module,
                 wib_event_handle event) {
  std::unique_ptr<wib_event> owned(event);
  try {
    wib::Record record;
    record.kind = wib::Record::Kind::kFatal;
    if (owned) {
      record.severity = owned->severity;
      record.code = owned->code;
      record.text = std::move(owned->text);
    }
    owned.reset();
    wib::FillPlace(file, line, function, module, &record);
    wib::Emit(std::move(record));
  } catch (...) {
    // Dropped: the caller goes on as its contract says whether or not the report was written.
  }
}

}  // extern "C"
