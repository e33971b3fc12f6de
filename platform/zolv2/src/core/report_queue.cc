#include "core/report_queue.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/report.h"
#include "core/report_limiter.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

ReportQueue& ReportQueue::Get() {
  static ReportQueue* queue = new ReportQueue;
  return *queue;
}

void ReportQueue::Post(int code, const char* file, int line, const char* function,
                       const std::string& text) noexcept {
  try {
    UniqueLock lock(mutex_);
    if (entries_.size() >= kMaxQueuedReports) {
      ++dropped_;
      return;
    }
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    entries_.push_back(Entry{code, file, line, function, text});
    posted_.notify_one();
  } catch (const std::system_error&) {
    // No thread for the reports: this one is written here, as it would have been before.
    Report(code, file, line, function, text);
  } catch (...) {
    // No memory for the entry: the report is dropped, as Report itself would drop it.
  }
}

void ReportQueue::Run() {
  UniqueLock lock(mutex_);
  for (;;) {
    while (entries_.empty()) posted_.wait(lock);
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    const std::size_t dropped = dropped_;
    dropped_ = 0;
    writing_ = true;
    lock.unlock();
    std::string text = std::move(entry.text);
    if (dropped > 0) {
      try {
        text += " (" + std::to_string(dropped) +
                " reports were dropped before this one: standard error was slow)";
      } catch (...) {
        // The report goes out without the count.
      }
    }
    Report(entry.code, entry.file, entry.line, entry.function, text);
    lock.lock();
    writing_ = false;
    drained_.notify_all();
  }
}

void ReportFromPeer(ReportLimiter* limiter, int code, const char* file, int line,
                    const char* function, const std::string& text) noexcept {
  try {
    std::vector<ReportLimiter::Held> held;
    if (limiter != nullptr && !limiter->Admit(code, file, line, function, &held)) return;
    for (const ReportLimiter::Held& place : held) {
      ReportQueue::Get().Post(place.code, place.file, place.line, place.function,
                              std::to_string(place.count) + " like reports held back");
    }
    ReportQueue::Get().Post(code, file, line, function, text);
  } catch (...) {
    // No memory for the text: the report is dropped.
  }
}

void ReportQueue::DrainForTesting() {
  UniqueLock lock(mutex_);
  while (!entries_.empty() || writing_) drained_.wait(lock);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
