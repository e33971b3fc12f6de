// ReportCapture: the diagnostics library's records for the life of the object, kept off
// standard error unless asked, with helpers to pick out reports and to wait for one that
// another thread makes. IsFatalReport matches one fatal report field by field.
//
// Owned by the test (or its fixture) that makes it; one capture at a time per process.
// Thread-safe: records may arrive from any thread while the test reads or waits.
#ifndef TESTS_SUPPORT_REPORT_CAPTURE_H_
#define TESTS_SUPPORT_REPORT_CAPTURE_H_

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "wib/sink.h"

namespace wib {
// Failure messages show a record as the line it makes on standard error.
inline void PrintTo(const Record& record, std::ostream* out) { *out << FormatRecord(record); }
}  // namespace wib

namespace tavk_test {

// The file name of a record's source path without folders and extension.
inline std::string FileStem(const wib::Record& record) {
  return std::filesystem::path(record.file).stem().string();
}

// What a fatal report must hold, in the order of its line on standard error.
struct FatalReport {
  int code = 0;
  std::string module;
  std::string file_stem;
  int line = 0;
  std::string function;
  std::string text;
  int severity = 1;  // the family reports every fatal error with severity 1
};

// A fatal record with every field of `expected`.
inline testing::Matcher<const wib::Record&> IsFatalReport(const FatalReport& expected) {
  using testing::Eq;
  using testing::Field;
  using Record = wib::Record;
  return testing::AllOf(Field("kind", &Record::kind, Eq(Record::Kind::kFatal)),
                        Field("code", &Record::code, Eq(expected.code)),
                        Field("module", &Record::module, Eq(expected.module)),
                        testing::ResultOf("the file stem", FileStem, Eq(expected.file_stem)),
                        Field("line", &Record::line, Eq(expected.line)),
                        Field("function", &Record::function, Eq(expected.function)),
                        Field("text", &Record::text, Eq(expected.text)),
                        Field("severity", &Record::severity, Eq(expected.severity)));
}

class ReportCapture {
 public:
  enum class Echo { kQuiet, kToStderr };

  explicit ReportCapture(Echo echo = Echo::kQuiet) {
    wib::SetReportSink(
        [this](const wib::Record& record) {
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(record);
          arrived_.notify_all();
        },
        /*alsoToStderr=*/echo == Echo::kToStderr);
  }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;
  ~ReportCapture() { wib::SetReportSink(nullptr); }

  std::vector<wib::Record> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<wib::Record> Fatals() const { return OfKind(wib::Record::Kind::kFatal); }
  std::vector<wib::Record> Traces() const { return OfKind(wib::Record::Kind::kTrace); }
  // Fatal reports with this text.
  std::vector<wib::Record> FatalsWithText(const std::string& text) const {
    std::vector<wib::Record> found;
    for (const wib::Record& record : Fatals()) {
      if (record.text == text) found.push_back(record);
    }
    return found;
  }
  // Whether a report whose text contains `part` arrives within `limit` (or came already).
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] {
      for (const wib::Record& record : records_) {
        if (record.text.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  std::vector<wib::Record> OfKind(wib::Record::Kind kind) const {
    std::vector<wib::Record> found;
    for (const wib::Record& record : Records()) {
      if (record.kind == kind) found.push_back(record);
    }
    return found;
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<wib::Record> records_;  // guarded by mutex_
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_REPORT_CAPTURE_H_
