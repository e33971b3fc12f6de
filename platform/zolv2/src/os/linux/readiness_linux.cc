// The readiness watch on Linux: an epoll set per connection holding its socket (one-shot, so
// each arming wakes one waiter) and an eventfd to poke (edge-triggered, so each poke wakes
// one waiter and needs neither re-arming nor draining).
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

// Owned by its ReadinessWatchPtr; the descriptors never change, so any thread may use them.
class ReadinessWatch {
 public:
  explicit ReadinessWatch(int socket)
      : socket_(socket),
        poller_(::epoll_create1(EPOLL_CLOEXEC)),
        poke_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ReadinessWatch() {
    if (poller_ >= 0) ::close(poller_);
    if (poke_ >= 0) ::close(poke_);
  }
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  int socket() const { return socket_; }
  int poller() const { return poller_; }
  int poke() const { return poke_; }

 private:
  const int socket_;  // not ours: the watched Socket outlives the watch
  const int poller_;
  const int poke_;
};

void ReadinessWatchCloser::operator()(ReadinessWatch* watch) const { delete watch; }

ReadinessWatchPtr OpenReadinessWatch(Socket& socket) {
  ReadinessWatchPtr watch(new ReadinessWatch(socket.fd()));
  // The counter only counts pokes (2^64 of them).
  epoll_event poke_event{};
  poke_event.events = EPOLLIN | EPOLLET;
  poke_event.data.fd = watch->poke();
  if (watch->poller() < 0 || watch->poke() < 0 ||
      ::epoll_ctl(watch->poller(), EPOLL_CTL_ADD, watch->poke(), &poke_event) != 0) {
    const int error = errno;
    watch.reset();
    errno = error;
    return nullptr;
  }
  return watch;
}

Readiness WaitForReadiness(ReadinessWatch& watch) {
  epoll_event event{};
  for (;;) {
    const int count = ::epoll_wait(watch.poller(), &event, 1, -1);
    if (count == 1) return event.data.fd == watch.poke() ? Readiness::kPoke : Readiness::kSocket;
    if (count < 0 && errno != EINTR) return Readiness::kFailed;
  }
}

bool ArmSocketWatch(ReadinessWatch& watch) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.fd = watch.socket();
  if (::epoll_ctl(watch.poller(), EPOLL_CTL_MOD, watch.socket(), &event) == 0) return true;
  // The first arming files the socket.
  return errno == ENOENT && ::epoll_ctl(watch.poller(), EPOLL_CTL_ADD, watch.socket(), &event) == 0;
}

bool Poke(ReadinessWatch& watch) {
  const std::uint64_t one = 1;
  return ::write(watch.poke(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
