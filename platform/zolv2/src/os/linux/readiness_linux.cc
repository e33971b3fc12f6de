// The readiness set on Linux: one epoll set for all sockets of a pool, each filed one-shot (so
// each arming wakes one waiter), and one eventfd in semaphore mode for the wake-ups: it stays
// readable while wake-ups are pending, and each waiter that takes one takes exactly one.
#include <errno.h>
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

// The key of the wake-up descriptor; socket keys are a pool's session numbers, from 1 on.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

}  // namespace

// Owned by its ReadinessSetPtr; the descriptors never change, so any thread may use them.
class ReadinessSet {
 public:
  ReadinessSet()
      : poller_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}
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

bool ArmSocket(ReadinessSet& set, Socket& socket, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = key;
  if (::epoll_ctl(set.poller(), EPOLL_CTL_MOD, socket.fd(), &event) == 0) return true;
  // The first arming files the socket.
  return errno == ENOENT && ::epoll_ctl(set.poller(), EPOLL_CTL_ADD, socket.fd(), &event) == 0;
}

void Unwatch(ReadinessSet& set, Socket& socket) {
  ::epoll_ctl(set.poller(), EPOLL_CTL_DEL, socket.fd(), nullptr);
}

Readiness WaitForReadiness(ReadinessSet& set, int milliseconds, std::uint64_t* key) {
  epoll_event event{};
  for (;;) {
    const int count = ::epoll_wait(set.poller(), &event, 1, milliseconds);
    if (count == 0) return Readiness::kTimedOut;
    if (count == 1) {
      if (event.data.u64 != kWakeKey) {
        *key = event.data.u64;
        return Readiness::kSocket;
      }
      // Another waiter may have taken the wake-up first: then this one looks again for nothing.
      std::uint64_t taken = 0;
      (void)::read(set.wake(), &taken, sizeof taken);
      return Readiness::kWoken;
    }
    if (errno != EINTR) return Readiness::kFailed;
  }
}

bool WakeOne(ReadinessSet& set) {
  const std::uint64_t one = 1;
  return ::write(set.wake(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
