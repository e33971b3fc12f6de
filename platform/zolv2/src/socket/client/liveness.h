// The process's one liveness thread, for every socket connection of its clients: it pings a
// server while one of its calls has waited a whole ping interval, loses a connection whose
// server answers no ping within the pong deadline, and reads the late replies of calls whose
// deadline passed, giving their lanes back.
//
// One object per process, never destroyed (connections may end in static destructors). Any
// thread may call Watch and Forget; the thread itself runs Run. It never waits on one peer:
// the join of each socket for pings, the pings and the late replies are non-blocking over one
// readiness set, with a timer heap of the connections' next looks, so a stopped server cannot
// hold up the pings of healthy connections. It is started by the first call that waits,
// named "zolv2-liveness", and ends after kIdleMs with nothing to look at; at unload it is
// stopped without a join (see Stop).
#ifndef ZOLV2_SRC_SOCKET_CLIENT_LIVENESS_H_
#define ZOLV2_SRC_SOCKET_CLIENT_LIVENESS_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "os/socket_os.h"
#include "socket/client/socket_transport.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class Liveness {
 public:
  using Clock = SocketTransport::Clock;
  // The thread ends after this long with no connection to look at; the next call that waits
  // starts it again.
  static constexpr int kIdleMs = 10000;

  static Liveness& Get();

  // Looks at `transport` from now on (it has a call that waits); with `pingNow`, pings its
  // server at once (a call's deadline passed). Starts the thread when it is not running; one
  // that cannot be started is reported and the calls wait without pings.
  void Watch(SocketTransport* transport, bool pingNow);
  // Drops the connection of `id`; after it returns the thread no longer touches it.
  void Forget(std::uint64_t id);
  // Stops the thread for the unloading of the library, without a join (see liveness.cc).
  void Stop();

  // Threads of the runtime's client side running now (0 or 1).
  static int ThreadCountForTesting();
  // Shortens kIdleMs (zero: back to it), so that a test sees the thread end.
  static void SetIdleForTesting(std::chrono::milliseconds idle);

 private:
  Liveness() = default;

  // What the thread keeps of one connection.
  struct Record {
    SocketTransport* transport = nullptr;
    enum class Control { kNone, kJoining, kReady } control_state = Control::kNone;
    std::unique_ptr<SocketChannel> control;                   // the socket for pings
    Clock::time_point join_began = Clock::time_point::max();  // the first try of this join
    bool ping_out = false;
    std::uint32_t ping_tag = 0;
    Clock::time_point pong_due = Clock::time_point::max();
    bool ping_now = false;
    std::array<std::uint32_t, kMaxLanesPerConnection> seen{};
    std::array<bool, kMaxLanesPerConnection> late_watched{};
    Clock::time_point next_look = Clock::time_point::max();  // max: not on the heap
    bool forgotten = false;  // Forget waits for the thread to drop it
  };
  struct Timer {
    Clock::time_point at;
    std::uint64_t id;
    bool operator>(const Timer& other) const { return at > other.at; }
  };

  void Run();
  // Runs `work` under mutex_, taking whatever it throws.
  template <typename Work>
  void Guarded(Work work);
  // Takes the requests and looks at the connections whose time came; how long the thread
  // may then wait for events (in ms).
  int LookAtTimers() REQUIRES(mutex_);
  void HandleEvent(const ReadyEvent& event) REQUIRES(mutex_);
  void TakeRequests() REQUIRES(mutex_);
  void Schedule(std::uint64_t id, Record& record, Clock::time_point at) REQUIRES(mutex_);
  void Look(std::uint64_t id, Record& record, Clock::time_point now) REQUIRES(mutex_);
  void Ready(std::uint64_t id, Record& record, int slot) REQUIRES(mutex_);
  void ReadControl(Record& record) REQUIRES(mutex_);
  void ReadLate(std::uint64_t id, Record& record, int lane) REQUIRES(mutex_);
  void StartJoin(std::uint64_t id, Record& record, Clock::time_point now) REQUIRES(mutex_);
  void SendPing(Record& record, Clock::time_point now) REQUIRES(mutex_);
  void DropControl(Record& record) REQUIRES(mutex_);
  void Drop(std::uint64_t id) REQUIRES(mutex_);
  // Loses the record's connection with `why`, and drops the record.
  void Lost(std::uint64_t id, Record& record, const std::string& why) REQUIRES(mutex_);

  // Held by the thread for each pass (which never waits on a peer), not while it waits for
  // events; Forget takes it, so a connection is never dropped under the thread's feet.
  Mutex mutex_;
  std::unordered_map<std::uint64_t, Record> records_ GUARDED_BY(mutex_);
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_ GUARDED_BY(mutex_);

  // What callers ask, taken by the thread at its next pass. After mutex_ when both are held.
  Mutex request_mutex_;
  std::vector<std::pair<SocketTransport*, bool>> requests_ GUARDED_BY(request_mutex_);
  bool running_ GUARDED_BY(request_mutex_) = false;
  bool stopped_ GUARDED_BY(request_mutex_) = false;
  std::condition_variable_any ended_;    // running_ went false
  std::condition_variable_any dropped_;  // a forgotten record was dropped (with mutex_)
  // The one readiness set, made by the first Watch (under request_mutex_) before the first
  // thread starts and kept while the process lives: only the thread waits on it and files
  // sockets in it (or Forget, while no thread runs); callers only wake it.
  ReadinessSetPtr set_owner_ GUARDED_BY(request_mutex_);
  ReadinessSet* set_ = nullptr;
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_CLIENT_LIVENESS_H_
