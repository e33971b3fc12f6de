#include "wib/wib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

std::atomic<int> forced_level{kUseEnvironment};
std::atomic<long> trace_enabled_calls{0};

int EnvironmentLevel() {
  // Read once: tracing is asked on hot paths and the environment does not change under us.
  static const int level = [] {
    const char* value = std::getenv("WIB_TRACE_LEVEL");
    if (value == nullptr || *value == '\0') return 0;
    char* end = nullptr;
    long parsed = std::strtol(value, &end, 10);
    if (end == value || parsed < 0) return 0;
    return parsed > 1000 ? 1000 : static_cast<int>(parsed);
  }();
  return level;
}

struct Sink {
  std::mutex mutex;
  ReportSink sink;          // guarded by mutex
  bool alsoStderr = false;  // guarded by mutex
  RepeatLimiter repeats;    // guarded by mutex; fatal reports only (traces are asked for)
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
  if (sink.alsoStderr || !sink.sink) {
    std::string line = FormatRecord(record);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// Done here, once, so that every sink and stderr get the same safe text, whoever reported.
void Emit(Record record) {
  record.text = EscapeText(record.text);
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  if (record.kind == Record::Kind::kFatal) {
    long held = 0;
    const std::string place = record.file + ":" + std::to_string(record.line);
    if (!sink.repeats.Admit(place, RepeatLimiter::Clock::now(), &held)) return;
    if (held > 0) record.text += " (" + std::to_string(held) + " repeated reports held back)";
  }
  Write(sink, record);
}

// Reports still held back when the process ends are told, not lost without a word: on
// stderr, since an installed sink may belong to what static destruction has ended.
struct HeldReportsAtExit {
  HeldReportsAtExit() = default;
  HeldReportsAtExit(const HeldReportsAtExit&) = delete;
  HeldReportsAtExit& operator=(const HeldReportsAtExit&) = delete;
  ~HeldReportsAtExit() {
    Sink& sink = GetSink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    if (sink.repeats.held() == 0) return;
    Record record;
    record.kind = Record::Kind::kFatal;
    record.module = "wib";
    record.text = std::to_string(sink.repeats.held()) + " repeated reports held back at exit";
    const std::string line = FormatRecord(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
} held_reports_at_exit;

}  // namespace

void SetReportSink(ReportSink reportSink, bool alsoToStderr) {
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.sink = std::move(reportSink);
  sink.alsoStderr = alsoToStderr;
}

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
