// The readiness set on Linux: one epoll set, level-triggered, for the sockets of one readiness
// loop (a watched-for-nothing socket one-shot, so a hang-up is told once), and
// one eventfd for the wake-ups: it stays readable while a wake-up is pending, and the waiting
// thread takes them all at once.
#include <errno.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "os/linux/socket_linux.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The key of the wake-up descriptor; socket keys are a listener's session numbers, from 1 on.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
// Events taken from the kernel in one epoll_wait at most.
constexpr int kMaxEventsAtOnce = 256;

}  // namespace

// Owned by its ReadinessSetPtr; the descriptors never change, so any thread may use them.
class ReadinessSet {
 public:
  ReadinessSet()
      : poller_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ReadinessSet() {
    if (poller_ >= 0) ::close(poller_);
    if (wake_ >= 0) ::close(wake_);
  }
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  int poller() const { return poller_; }
  int wake() const { return wake_; }

 private:
  const int poller_;
  const int wake_;
};

void ReadinessSetCloser::operator()(ReadinessSet* set) const { delete set; }

ReadinessSetPtr OpenReadinessSet() {
  ReadinessSetPtr set(new ReadinessSet());
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.u64 = kWakeKey;
  if (set->poller() < 0 || set->wake() < 0 ||
      ::epoll_ctl(set->poller(), EPOLL_CTL_ADD, set->wake(), &wake_event) != 0) {
    const int error = errno;
    set.reset();
    errno = error;
    return nullptr;
  }
  return set;
}

bool WatchSocket(ReadinessSet& set, Socket& socket, std::uint64_t key, unsigned interest) {
  epoll_event event{};
  event.events = ((interest & kWatchRead) != 0 ? EPOLLIN | EPOLLRDHUP : 0u) |
                 ((interest & kWatchWrite) != 0 ? EPOLLOUT : 0u);
  // Watched for neither, epoll still reports a hang-up or an error, level-triggered: at every
  // wait for as long as the socket stays so, which would spin the loop. One-shot, it is
  // reported once and the socket is then silent until it is watched again.
  if (interest == kWatchNone) event.events = EPOLLONESHOT;
  event.data.u64 = key;
  if (::epoll_ctl(set.poller(), EPOLL_CTL_MOD, socket.fd(), &event) == 0) return true;
  // The first watch files the socket.
  return errno == ENOENT && ::epoll_ctl(set.poller(), EPOLL_CTL_ADD, socket.fd(), &event) == 0;
}

void Unwatch(ReadinessSet& set, Socket& socket) {
  ::epoll_ctl(set.poller(), EPOLL_CTL_DEL, socket.fd(), nullptr);
}

int WaitForEvents(ReadinessSet& set, int milliseconds, ReadyEvent* events, int max) {
  epoll_event taken[kMaxEventsAtOnce];
  const int limit = max < kMaxEventsAtOnce ? max : kMaxEventsAtOnce;
  int count;
  while ((count = ::epoll_wait(set.poller(), taken, limit, milliseconds)) < 0) {
    if (errno != EINTR) return -1;
  }
  int filled = 0;
  for (int i = 0; i < count; ++i) {
    if (taken[i].data.u64 == kWakeKey) {
      std::uint64_t pending = 0;
      (void)::read(set.wake(), &pending, sizeof pending);
      continue;
    }
    const std::uint32_t what = taken[i].events;
    ReadyEvent& event = events[filled++];
    event.key = taken[i].data.u64;
    event.readable = (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    event.writable = (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    event.hungUp = (what & (EPOLLHUP | EPOLLERR)) != 0;
  }
  return filled;
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

bool WakeWaiter(ReadinessSet& set) {
  if (WakeFailsForTesting()) return false;
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(set.wake(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    // The counter is at its top: wake-ups are pending, this one among them.
    if (errno == EAGAIN) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
