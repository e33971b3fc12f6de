#include "wib/wib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "wib/capture.h"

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
  CaptureFunction capture;  // guarded by mutex
  bool quiet = false;       // guarded by mutex
};

Sink& GetSink() {
  // Never destroyed: reports may come from static destructors of other libraries.
  static Sink* sink = new Sink;
  return *sink;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

void Emit(Record record) {
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  if (sink.capture) sink.capture(record);
  if (!sink.quiet || !sink.capture) {
    std::string line = FormatRecord(record);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

void SetCaptureForTesting(CaptureFunction capture, bool quiet) {
  Sink& sink = GetSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.capture = std::move(capture);
  sink.quiet = quiet;
}

void SetTraceLevelForTesting(int level) {
  forced_level.store(level < 0 ? kUseEnvironment : level);
}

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

int trace_enabled(int level) {
  wib::trace_enabled_calls.fetch_add(1, std::memory_order_relaxed);
  int forced = wib::forced_level.load(std::memory_order_relaxed);
  int current = forced >= 0 ? forced : wib::EnvironmentLevel();
  return current >= level && level > 0 ? 1 : 0;
}

wib_msg_handle wib_trc_msg(const char* text) {
  return new (std::nothrow) wib_message{wib::OrEmpty(text)};
}

void wib_trc_log(const char* file, int line, const char* function, const char* module,
                 wib_msg_handle message) {
  wib::Record record;
  record.kind = wib::Record::Kind::kTrace;
  if (message != nullptr) record.text = std::move(message->text);
  delete message;
  record.file = wib::OrEmpty(file);
  record.line = line;
  record.function = wib::OrEmpty(function);
  record.module = wib::OrEmpty(module);
  wib::Emit(std::move(record));
}

wib_event_handle wib_sds_fatal(int severity, int code, const char* text) {
  return new (std::nothrow) wib_event{severity, code, wib::OrEmpty(text)};
}

void wib_sds_log(const char* file, int line, const char* function, const char* module,
                 wib_event_handle event) {
  wib::Record record;
  record.kind = wib::Record::Kind::kFatal;
  if (event != nullptr) {
    record.severity = event->severity;
    record.code = event->code;
    record.text = std::move(event->text);
  }
  delete event;
  record.file = wib::OrEmpty(file);
  record.line = line;
  record.function = wib::OrEmpty(function);
  record.module = wib::OrEmpty(module);
  wib::Emit(std::move(record));
}

}  // extern "C"
