// Captures the diagnostics library's records for the life of the object (and keeps them off
// standard error), with helpers to pick out the module's reports. Also a scoped trace level.
//
// One capture at a time per process. Thread-safe: records may arrive from any thread.
#ifndef TESTS_SUPPORT_REPORT_CAPTURE_H_
#define TESTS_SUPPORT_REPORT_CAPTURE_H_

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "wib/capture.h"

namespace tavk_test {

// The file name of a record's source path without folders and extension.
inline std::string FileStem(const wib::Record& record) {
  return std::filesystem::path(record.file).stem().string();
}

class ReportCapture {
 public:
  ReportCapture() {
    wib::SetCaptureForTesting([this](const wib::Record& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;
  ~ReportCapture() { wib::SetCaptureForTesting(nullptr, false); }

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
  std::vector<wib::Record> records_;  // guarded by mutex_
};

// Forces the trace level for the scope, then returns to the environment's setting.
class ScopedTraceLevel {
 public:
  explicit ScopedTraceLevel(int level) { wib::SetTraceLevelForTesting(level); }
  ScopedTraceLevel(const ScopedTraceLevel&) = delete;
  ScopedTraceLevel& operator=(const ScopedTraceLevel&) = delete;
  ~ScopedTraceLevel() { wib::SetTraceLevelForTesting(-1); }
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_REPORT_CAPTURE_H_
