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
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "wib/capture.h"

namespace wib {
// Failure messages show a record as the line it makes on standard error.
void PrintTo(const Record& record, std::ostream* out);
}  // namespace wib

namespace tavk_test {

// The file name of a record's source path without folders and extension.
std::string FileStem(const wib::Record& record);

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
testing::Matcher<const wib::Record&> IsFatalReport(const FatalReport& expected);

class ReportCapture {
 public:
  enum class Echo { kQuiet, kToStderr };

  explicit ReportCapture(Echo echo = Echo::kQuiet);
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;
  ~ReportCapture();

  std::vector<wib::Record> Records() const;
  std::vector<wib::Record> Fatals() const { return OfKind(wib::Record::Kind::kFatal); }
  std::vector<wib::Record> Traces() const { return OfKind(wib::Record::Kind::kTrace); }
  // Fatal reports with this text.
  std::vector<wib::Record> FatalsWithText(const std::string& text) const;
  // Whether a report whose text contains `part` arrives within `limit` (or came already).
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(5));
  void Clear();

 private:
  std::vector<wib::Record> OfKind(wib::Record::Kind kind) const;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<wib::Record> records_;  // guarded by mutex_
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_REPORT_CAPTURE_H_
