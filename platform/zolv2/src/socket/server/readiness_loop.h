// The thread that waits for all sockets of a listener: it reads and writes them when they are
// ready, without ever waiting on one, and keeps their deadlines as timers.
//
// Fair shares: each turn of the loop runs the posted tasks and the timers that came due, then
// serves the sockets that are ready, each for a bounded turn of its own (its handler stops after
// a few frames and files itself with ReadyAgain when it has bytes left); a socket so filed is
// served again next turn, after the others, without waiting for the readiness set to report it
// (Wine's reports once only). So no socket holds the loop for longer than its turn, and new
// connections, timers and posted tasks run between any two turns of one socket.
//
// Owned by its SocketListener. Each watched socket is served by a Handler, which the loop calls
// on its own thread only; the handler stays alive until it is forgotten (Forget). Post is
// thread-safe and runs a task on the loop's thread; everything else is called on the loop's
// thread only (a debug-build check). Start once, Stop from any thread, Join from any other.
#ifndef ZOLV2_SRC_SOCKET_READINESS_LOOP_H_
#define ZOLV2_SRC_SOCKET_READINESS_LOOP_H_

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/report_limiter.h"
#include "os/socket_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ReadinessLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // What serves one watched socket; called on the loop's thread.
  class Handler {
   public:
    virtual void OnReady(const ReadyEvent& event) = 0;
    // The turn ReadyAgain asked for: the socket is to be read on.
    virtual void OnReadyAgain() = 0;
    // The timer set for this watcher came due at `now`.
    virtual void OnTimer(Clock::time_point now) = 0;
    // Served before the others the same wait reports: a socket whose client has only begun
    // (accepting, a handshake, its first requests), each step of which would otherwise wait
    // for every busy socket the wait reported with it.
    virtual bool Urgent() const { return false; }

   protected:
    ~Handler() = default;
  };

  // How long the loop waits after waiting for readiness failed, first and at most: a failure
  // that comes back at once (the system short of memory) must not spin the thread.
  static constexpr int kFirstBackOffMs = 10;
  static constexpr int kMostBackOffMs = 1000;

  // `threadStarted` is called first on the loop's thread; `reports` (not ours, outlives the
  // loop) holds back the reports of a wait that keeps failing.
  ReadinessLoop(std::function<void()> threadStarted, ReportLimiter* reports);
  ~ReadinessLoop();
  ReadinessLoop(const ReadinessLoop&) = delete;
  ReadinessLoop& operator=(const ReadinessLoop&) = delete;

  // Opens the readiness set and starts the thread; false with LastErrorText when the set
  // cannot be opened, throws std::system_error when the thread cannot be started.
  bool Start();
  // Runs `task` on the loop's thread, soon; dropped once the loop has stopped. Thread-safe.
  void Post(std::function<void()> task);
  // Runs `task` on the loop's thread once `delay` has passed; dropped once the loop has stopped.
  // Thread-safe.
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> task);
  // Runs `atExit` on the loop's thread and ends the loop after it. Thread-safe; once.
  void Stop(std::function<void()> atExit);
  // Waits for the thread after Stop; not from the loop's thread.
  void Join();

  // Loop's thread only.
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }
  // Watches `socket` for `interest` on behalf of `handler`, under `key`.
  bool Watch(Socket& socket, std::uint64_t key, unsigned interest, Handler* handler);
  // Stops watching `socket` and drops the timer of `key`; the handler is not called again.
  void Forget(Socket& socket, std::uint64_t key);
  // Calls the handler of `key` at `when` (replacing its earlier timer); max() for none.
  void SetTimer(std::uint64_t key, Clock::time_point when);
  // The handler of `key` ended its turn with bytes left: its OnReadyAgain is called next turn,
  // after the sockets the readiness set reports, whatever the set says. Once per turn.
  void ReadyAgain(std::uint64_t key);

  // The sockets served this turn because they had bytes left at the end of their last one:
  // how many keep the loop busy.
  int BusySockets() const {
    assert(InLoopThread());
    return static_cast<int>(serving_again_.size());
  }

  // Waits for readiness the loop has made so far (an idle loop makes one per timer or wake-up).
  long WaitsForTesting() const { return waits_.load(); }
  // Makes the next `count` waits for readiness fail, as a broken readiness set would.
  void FailWaitsForTesting(int count);

 private:
  void Run();
  // Wakes the loop's wait, trying again while the system does not take the wake-up.
  void Wake();
  // Runs the posted tasks; false when the loop is to end.
  bool RunPosted();
  void RunTimers();
  // Waits for readiness and serves what came; `milliseconds` as WaitForEvents takes it.
  void WaitAndServe(int milliseconds);
  // Serves the sockets filed by ReadyAgain before this turn.
  void ServeAgain();
  void WaitFailed();
  // Reports the exception being handled; never throws.
  static void ReportFailure();
  int MillisecondsToNextTimer() const;

  const std::function<void()> thread_started_;
  ReportLimiter* const reports_;  // not ours
  ReadinessSetPtr set_;           // opened by Start before the thread, never changes after
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};  // set by the thread as it starts

  Mutex mutex_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mutex_);
  std::vector<std::pair<Clock::time_point, std::function<void()>>> posted_later_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::function<void()> at_exit_ GUARDED_BY(mutex_);
  int failing_waits_ GUARDED_BY(mutex_) = 0;

  // The loop's thread only.
  std::unordered_map<std::uint64_t, Handler*> handlers_;
  std::vector<std::uint64_t> again_;  // ReadyAgain's, in the order they came
  std::vector<std::uint64_t> serving_again_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;
  std::unordered_map<std::uint64_t, Clock::time_point> timer_of_;
  std::multimap<Clock::time_point, std::function<void()>> later_;  // PostAfter's, by when due
  int back_off_ms_ = 0;   // after a failed wait, 0 once one worked
  int failed_waits_ = 0;  // in a row
  std::atomic<long> waits_{0};
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_READINESS_LOOP_H_
