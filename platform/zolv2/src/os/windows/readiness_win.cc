// The readiness set on Windows: WSAPoll over the watched sockets of a listener and the reading
// end of a wake pair. WSAPoll has no cap on the count of sockets (select's fd_set has), and it
// reports each socket level-triggered as the OS-neutral set promises. The array is rebuilt for
// each wait: the set is watched by one thread, which changes it between its waits only.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "os/windows/socket_win.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Owned by its ReadinessSetPtr. The sockets and the array are touched by the waiting thread
// only; the wake pair by any thread (Wake never blocks).
class ReadinessSet {
 public:
  ReadinessSet(SocketPtr wake_reader, SocketPtr wake_writer)
      : wake_reader_(std::move(wake_reader)), wake_writer_(std::move(wake_writer)) {}
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  struct Entry {
    std::uint64_t key = 0;
    unsigned interest = kWatchNone;
  };

  Socket& wake_reader() { return *wake_reader_; }
  Socket& wake_writer() { return *wake_writer_; }
  std::map<SOCKET, Entry>& sockets() { return sockets_; }
  std::vector<WSAPOLLFD>& polled() { return polled_; }

 private:
  const SocketPtr wake_reader_;
  const SocketPtr wake_writer_;
  std::map<SOCKET, Entry> sockets_;
  std::vector<WSAPOLLFD> polled_;
};

void ReadinessSetCloser::operator()(ReadinessSet* set) const { delete set; }

ReadinessSetPtr OpenReadinessSet() {
  SocketPtr wake_reader;
  SocketPtr wake_writer;
  if (!MakeSocketPair(&wake_reader, &wake_writer)) return nullptr;
  u_long non_blocking = 1;
  ::ioctlsocket(wake_reader->handle(), FIONBIO, &non_blocking);
  return ReadinessSetPtr(new ReadinessSet(std::move(wake_reader), std::move(wake_writer)));
}

bool WatchSocket(ReadinessSet& set, Socket& socket, std::uint64_t key, unsigned interest) {
  ReadinessSet::Entry& entry = set.sockets()[socket.handle()];
  entry.key = key;
  entry.interest = interest;
  return true;
}

void Unwatch(ReadinessSet& set, Socket& socket) { set.sockets().erase(socket.handle()); }

int WaitForEvents(ReadinessSet& set, int milliseconds, ReadyEvent* events, int max) {
  std::vector<WSAPOLLFD>& polled = set.polled();
  polled.clear();
  WSAPOLLFD wake{};
  wake.fd = set.wake_reader().handle();
  wake.events = POLLRDNORM;
  polled.push_back(wake);
  for (const auto& entry : set.sockets()) {
    if (entry.second.interest == kWatchNone) continue;
    WSAPOLLFD one{};
    one.fd = entry.first;
    one.events = static_cast<SHORT>(((entry.second.interest & kWatchRead) != 0 ? POLLRDNORM : 0) |
                                    ((entry.second.interest & kWatchWrite) != 0 ? POLLWRNORM : 0));
    polled.push_back(one);
  }
  const int ready = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), milliseconds);
  if (ready == SOCKET_ERROR) return -1;
  if (polled[0].revents != 0) {
    char drained[64];
    while (::recv(polled[0].fd, drained, sizeof drained, 0) > 0) {
    }
  }
  int filled = 0;
  for (std::size_t i = 1; i < polled.size() && filled < max; ++i) {
    const SHORT what = polled[i].revents;
    if (what == 0) continue;
    ReadyEvent& event = events[filled++];
    event.key = set.sockets()[polled[i].fd].key;
    event.hungUp = (what & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    event.readable = (what & POLLRDNORM) != 0 || event.hungUp;
    event.writable = (what & POLLWRNORM) != 0 || event.hungUp;
  }
  return filled;
}

bool WakeWaiter(ReadinessSet& set) { return Wake(set.wake_writer()); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
