/*
 * Gathers the diagnostics library's records while a capture object lives, and offers ways to
 * match, filter and await them. The installed callback appends each record under mutex_ and wakes
 * WaitFor. Filters work on a copy taken under that mutex, so records arriving meanwhile are not in
 * their result.
 */
#include "report_capture.h"

#include <filesystem>

namespace wib {

void PrintTo(const Record& record, std::ostream* out) { *out << FormatRecord(record); }

}  // namespace wib

namespace tavk_test {

using testing::AllOf;
using testing::Eq;
using testing::Field;
using testing::ResultOf;

// Drops folders and the last extension, so "src/a/proxy.cc" gives "proxy" and expectations do not
// depend on the build's paths.
std::string FileStem(const wib::Record& record) {
  return std::filesystem::path(record.file).stem().string();
}

testing::Matcher<const wib::Record&> IsFatalReport(const FatalReport& expected) {
  // Eq copies each expected value, so the matcher may outlive `expected`.
  return AllOf(Field("kind", &wib::Record::kind, Eq(wib::Record::Kind::kFatal)),
               Field("code", &wib::Record::code, Eq(expected.code)),
               Field("module", &wib::Record::module, Eq(expected.module)),
               ResultOf("the file stem", FileStem, Eq(expected.file_stem)),
               Field("line", &wib::Record::line, Eq(expected.line)),
               Field("function", &wib::Record::function, Eq(expected.function)),
               Field("text", &wib::Record::text, Eq(expected.text)),
               Field("severity", &wib::Record::severity, Eq(expected.severity)));
}

ReportCapture::ReportCapture(Echo echo) {
  wib::SetCaptureForTesting(
      [this](const wib::Record& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
        arrived_.notify_all();
      },
      /*quiet=*/echo == Echo::kQuiet);
}

// The callback holds a bare `this`, so it is uninstalled before the members it uses are destroyed.
ReportCapture::~ReportCapture() { wib::SetCaptureForTesting(nullptr, /*quiet=*/false); }

std::vector<wib::Record> ReportCapture::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<wib::Record> ReportCapture::FatalsWithText(const std::string& text) const {
  std::vector<wib::Record> found;
  for (const wib::Record& record : Fatals()) {
    if (record.text == text) found.push_back(record);
  }
  return found;
}

bool ReportCapture::WaitFor(const std::string& part, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with mutex_ held, and once before any waiting, so earlier records count;
  // calling Records() here would lock the mutex twice.
  return arrived_.wait_for(lock, limit, [&] {
    for (const wib::Record& record : records_) {
      if (record.text.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

void ReportCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::vector<wib::Record> ReportCapture::OfKind(wib::Record::Kind kind) const {
  std::vector<wib::Record> found;
  for (const wib::Record& record : Records()) {
    if (record.kind == kind) found.push_back(record);
  }
  return found;
}

}  // namespace tavk_test
