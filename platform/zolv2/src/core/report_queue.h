// Hands the server's reports to a thread of their own, so that a slow or blocked
// standard error (a pipe nobody reads) holds up neither a request, nor the acceptor, nor a
// stop: at most kMaxQueuedReports wait, the ones beyond are dropped and counted, and the count
// goes out with the next report written.
//
// One per process, made on first use and never destroyed (servers may report until the
// process ends); its thread is never joined, as it may be blocked in a write for good.
// Thread-safe.
#ifndef ZOLV2_SRC_CORE_REPORT_QUEUE_H_
#define ZOLV2_SRC_CORE_REPORT_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>

#include "core/mutex.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ReportQueue {
 public:
  // Enough for a burst the report limiter lets through; little memory when stderr is stuck.
  static constexpr std::size_t kMaxQueuedReports = 64;

  static ReportQueue& Get();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Queues a report as ZOLV2_REPORT would make it at `file`:`line` in `function` (literals,
  // which live for good). Never blocks on the writing, never throws.
  void Post(int code, const char* file, int line, const char* function,
            const std::string& text) noexcept;

  // Waits until every report queued so far has been written.
  void DrainForTesting();

 private:
  struct Entry {
    int code;
    const char* file;
    int line;
    const char* function;
    std::string text;
  };

  ReportQueue() = default;
  void Run();

  Mutex mutex_;
  std::condition_variable_any posted_;
  std::condition_variable_any drained_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;  // since the last one written
  bool writing_ GUARDED_BY(mutex_) = false;     // the thread writes an entry taken out
  bool started_ GUARDED_BY(mutex_) = false;     // the thread runs
};

class ReportLimiter;

// Reports what a peer can trigger at will: held back beyond what `limiter` lets through
// (counted by place; before the next report that goes out, each place's count goes out as a
// report of its own from that place, "N like reports held back"), and written by the report
// thread, so the caller never waits on standard error. A null `limiter` holds nothing back.
void ReportFromPeer(ReportLimiter* limiter, int code, const char* file, int line,
                    const char* function, const std::string& text) noexcept;

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

// A report from the function it is written in, written by the report thread.
#define ZOLV2_REPORT_LATER(code, text)                                                \
  ::qel::proglibs::zolv2::detail::ReportQueue::Get().Post((code), __FILE__, __LINE__, \
                                                          __PRETTY_FUNCTION__, (text))

#define ZOLV2_REPORT_FROM_PEER(limiter, code, text)                                     \
  ::qel::proglibs::zolv2::detail::ReportFromPeer((limiter), (code), __FILE__, __LINE__, \
                                                 __PRETTY_FUNCTION__, (text))

#endif  // ZOLV2_SRC_CORE_REPORT_QUEUE_H_
