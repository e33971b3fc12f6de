// ChildProcess, what both systems share: the child's output split into lines, and the waits.
#include "child_process.h"

#include <utility>

namespace tavk_test {

// Collects a child's stdout as lines and lets callers wait for a line or for the end. A reader
// passes chunks to TakeOutput and the remainder to OutputClosed; the waiters sleep on changed_ and
// recheck the state under mutex_. Stored lines stay for Lines(), while nextLine_ is one cursor for
// all WaitForLine callers, so a line passed over is not offered again.
void ChildProcess::TakeOutput(const char* bytes, size_t size, std::string* partial) {
  partial->append(bytes, size);
  std::vector<std::string> complete;
  size_t start = 0;
  for (size_t end; (end = partial->find('\n', start)) != std::string::npos; start = end + 1) {
    size_t stop = end;
#ifdef _WIN32
    if (stop > start && (*partial)[stop - 1] == '\r') --stop;  // text mode's line ends
#endif
    complete.push_back(partial->substr(start, stop - start));
  }
  // With "ab" kept and "c\nde" arriving, "abc" is complete and "de" stays for the next chunk.
  partial->erase(0, start);
  if (complete.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::string& line : complete) lines_.push_back(std::move(line));
  changed_.notify_all();
}

void ChildProcess::OutputClosed(std::string partial) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial.empty()) lines_.push_back(std::move(partial));
  outputClosed_ = true;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (; nextLine_ < lines_.size(); ++nextLine_) {
      if (lines_[nextLine_].compare(0, prefix.size(), prefix) == 0) {
        return lines_[nextLine_++];
      }
    }
    // Checked after the scan, so lines stored before the close are still found.
    if (outputClosed_) return std::nullopt;
    // A line that arrives just as the deadline passes still gets one more scan.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        nextLine_ == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<std::string> ChildProcess::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return status_.has_value(); });
  return status_;
}

}  // namespace tavk_test
