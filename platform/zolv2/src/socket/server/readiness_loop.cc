#include "socket/server/readiness_loop.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "core/report.h"
#include "core/report_queue.h"
#include "os/thread_name.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// Events served per wait at most; the rest are reported again by the next wait.
constexpr int kEventsPerWait = 128;
// Busy sockets served between two looks for the others in a round of them.
constexpr std::size_t kBusyBetweenLooks = 8;

}  // namespace

ReadinessLoop::ReadinessLoop(std::function<void()> threadStarted, ReportLimiter* reports)
    : thread_started_(std::move(threadStarted)), reports_(reports) {}

ReadinessLoop::~ReadinessLoop() {
  Stop(nullptr);
  Join();
}

bool ReadinessLoop::Start() {
  set_ = OpenReadinessSet();
  if (!set_) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ReadinessLoop::Post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    const bool wake = posted_.empty();
    posted_.push_back(std::move(task));
    if (!wake) return;  // the wake-up for the first task is on its way
  }
  Wake();
}

void ReadinessLoop::PostAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    posted_later_.emplace_back(Clock::now() + delay, std::move(task));
  }
  // The loop's wait is to end by then: it looks at its timers again.
  Wake();
}

void ReadinessLoop::Wake() {
  // The loop waits for readiness or this wake-up only: one lost would leave a task, or a Stop,
  // waiting until some socket happens to become ready. One the system does not take now (short
  // of buffers) is tried again.
  int delay_ms = 1;
  while (!WakeWaiter(*set_)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, kMostBackOffMs);
  }
}

void ReadinessLoop::Stop(std::function<void()> atExit) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    at_exit_ = std::move(atExit);
  }
  if (set_) Wake();
}

void ReadinessLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void ReadinessLoop::FailWaitsForTesting(int count) {
  MutexLock lock(mutex_);
  failing_waits_ = count;
}

bool ReadinessLoop::Watch(Socket& socket, std::uint64_t key, unsigned interest, Handler* handler) {
  assert(InLoopThread());
  handlers_[key] = handler;
  return WatchSocket(*set_, socket, key, interest);
}

void ReadinessLoop::Forget(Socket& socket, std::uint64_t key) {
  assert(InLoopThread());
  if (handlers_.erase(key) > 0) Unwatch(*set_, socket);
  SetTimer(key, Clock::time_point::max());
}

void ReadinessLoop::SetTimer(std::uint64_t key, Clock::time_point when) {
  assert(InLoopThread());
  auto found = timer_of_.find(key);
  if (found != timer_of_.end()) {
    if (found->second == when) return;
    timers_.erase({found->second, key});
    timer_of_.erase(found);
  }
  if (when == Clock::time_point::max()) return;
  timers_.emplace(when, key);
  timer_of_.emplace(key, when);
}

void ReadinessLoop::ReadyAgain(std::uint64_t key) {
  assert(InLoopThread());
  again_.push_back(key);
}

void ReadinessLoop::Run() {
  NameCurrentThread("zolv2-loop");
  thread_id_ = std::this_thread::get_id();
  if (thread_started_) thread_started_();
  for (;;) {
    try {
      if (!RunPosted()) return;
      RunTimers();
      // A socket with bytes left does not wait for the others' readiness: the wait only looks.
      WaitAndServe(again_.empty() ? MillisecondsToNextTimer() : 0);
      ServeAgain();
      // Busy sockets fill every turn: the threads that the turn's requests woke (the runtime
      // thread with a new client's root request, a pool thread) may be waiting for this CPU,
      // and a loop that never sleeps would keep them waiting for the scheduler's whole slice.
      if (!again_.empty()) std::this_thread::yield();
    } catch (...) {
      // Nothing may leave the loop's thread (that would end the process). The handlers keep
      // their own failures in (a session ends); what is left is the loop's own allocations (a
      // report's text, a timer), which fail only with memory short: the turn is given up.
      ReportFailure();
    }
  }
}

void ReadinessLoop::ReportFailure() {
  try {
    ZOLV2_REPORT_LATER(kSocketProblem, "runtime thread failed: " + CurrentExceptionText());
  } catch (...) {
    // No memory for the text: the report is dropped.
  }
}

void ReadinessLoop::ServeAgain() {
  // Those filed while they are served come next turn.
  serving_again_.clear();
  serving_again_.swap(again_);
  for (std::size_t i = 0; i < serving_again_.size(); ++i) {
    // A socket that was not busy (a new client's next step) waits for a few busy sockets'
    // turns, not for the whole round of them: the busy ones it reports are filed already, and
    // skipped.
    if (i > 0 && i % kBusyBetweenLooks == 0) WaitAndServe(0);
    auto handler = handlers_.find(serving_again_[i]);
    if (handler != handlers_.end()) handler->second->OnReadyAgain();
  }
}

bool ReadinessLoop::RunPosted() {
  std::vector<std::function<void()>> tasks;
  std::function<void()> at_exit;
  bool stopping;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> later;
  {
    MutexLock lock(mutex_);
    tasks.swap(posted_);
    later.swap(posted_later_);
    stopping = stopping_;
    if (stopping) at_exit = std::move(at_exit_);
  }
  for (auto& entry : later) later_.emplace(entry.first, std::move(entry.second));
  for (std::function<void()>& task : tasks) {
    try {
      task();
    } catch (...) {
      // A task that cannot keep its own failures in (a session's do) is reported; the other
      // tasks still run.
      ReportFailure();
    }
  }
  if (!stopping) return true;
  if (at_exit) at_exit();
  return false;
}

void ReadinessLoop::RunTimers() {
  const Clock::time_point now = Clock::now();
  while (!later_.empty() && later_.begin()->first <= now) {
    std::function<void()> task = std::move(later_.begin()->second);
    later_.erase(later_.begin());
    task();
  }
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const std::uint64_t key = timers_.begin()->second;
    timers_.erase(timers_.begin());
    timer_of_.erase(key);
    auto handler = handlers_.find(key);
    if (handler != handlers_.end()) handler->second->OnTimer(now);
  }
}

int ReadinessLoop::MillisecondsToNextTimer() const {
  if (timers_.empty() && later_.empty()) return -1;
  Clock::time_point next = Clock::time_point::max();
  if (!timers_.empty()) next = timers_.begin()->first;
  if (!later_.empty()) next = std::min(next, later_.begin()->first);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

void ReadinessLoop::WaitAndServe(int milliseconds) {
  ReadyEvent events[kEventsPerWait];
  bool fail = false;
  {
    MutexLock lock(mutex_);
    if (failing_waits_ > 0) {
      --failing_waits_;
      fail = true;
    }
  }
  waits_.fetch_add(1, std::memory_order_relaxed);
  const int count = fail ? -1 : WaitForEvents(*set_, milliseconds, events, kEventsPerWait);
  if (count < 0) {
    WaitFailed();
    return;
  }
  if (failed_waits_ > 0) {
    ZOLV2_REPORT_LATER(kSocketProblem, "waiting for clients works again after " +
                                           std::to_string(failed_waits_) + " failed waits");
  }
  back_off_ms_ = 0;
  failed_waits_ = 0;
  // The urgent first, then the others; a handler served before may have forgotten a later one.
  bool served[kEventsPerWait] = {};
  for (const bool urgent : {true, false}) {
    for (int i = 0; i < count; ++i) {
      if (served[i]) continue;
      auto handler = handlers_.find(events[i].key);
      if (handler == handlers_.end()) {
        served[i] = true;
        continue;
      }
      if (urgent && !handler->second->Urgent()) continue;
      served[i] = true;
      handler->second->OnReady(events[i]);
    }
  }
}

void ReadinessLoop::WaitFailed() {
  const std::string why = LastErrorText();
  ++failed_waits_;
  back_off_ms_ = back_off_ms_ == 0 ? kFirstBackOffMs : std::min(back_off_ms_ * 2, kMostBackOffMs);
  ZOLV2_REPORT_FROM_PEER(reports_, kSocketProblem,
                         "waiting for clients failed: " + why + "; trying again in " +
                             std::to_string(back_off_ms_) + " ms");
  // Posted tasks and a Stop wait this long at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(back_off_ms_));
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
