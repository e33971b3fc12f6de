// Stream sockets on Linux: Unix domain sockets carry the bytes, SO_PEERCRED names the peer.
#include "os/linux/socket_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

#ifdef MSG_NOSIGNAL
// Sending to a peer that has gone then fails with EPIPE; without the flag the SIGPIPE signal would
// by default end the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

// SO_SNDTIMEO or SO_RCVTIMEO of `fd`, `milliseconds` (0: no limit).
void SetTimeoutOption(int fd, int option, int milliseconds) {
  // The kernel wants whole seconds and the remaining microseconds apart: 1500 ms becomes 1 s and
  // 500000 us.
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

void SetNoSigPipe(int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  (void)fd;
#endif
}

}  // namespace

Socket::~Socket() {
  ::close(fd_);
  if (spare >= 0) ::close(spare);
}

int OpenSpareDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void SocketCloser::operator()(Socket* socket) const { delete socket; }

SocketPtr AdoptDescriptor(int fd) {
  if (fd < 0) return nullptr;
  // If the allocation throws, no Socket exists to close the descriptor, so it is closed here
  // before the exception goes on.
  try {
    return SocketPtr(new Socket(fd));
  } catch (...) {
    ::close(fd);
    throw;
  }
}

int NewStreamSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) SetNoSigPipe(fd);
  return fd;
}

std::string ErrnoText(int error) { return std::strerror(error); }

SocketPtr AcceptOrWake(Socket& listener, Socket& wake, AcceptStatus* status, std::string* error) {
  pollfd entries[2] = {{listener.fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  // The wait has no limit; a signal only restarts it.
  while (::poll(entries, 2, -1) < 0) {
    if (errno != EINTR) {
      *status = AcceptStatus::kFailed;
      *error = "poll: " + ErrnoText(errno);
      return nullptr;
    }
  }
  // The wake end is looked at first, so it wins when both are ready and the client stays in the
  // backlog. Any event counts, a hang-up or an error too. Nothing is read from it here.
  if (entries[1].revents != 0) {
    *status = AcceptStatus::kWoken;
    return nullptr;
  }
  return AcceptNow(listener, status, error);
}

SocketPtr AcceptNow(Socket& listener, AcceptStatus* status, std::string* error) {
  if (!listener.non_blocking) {
    // Readiness says a client waits, but it may leave before it is taken: the accept must not
    // wait for the next one then.
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    // The flag is remembered only on success, so later calls skip both fcntl calls, and a failed
    // attempt is repeated at the next accept.
    if (flags >= 0 && ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) == 0) {
      listener.non_blocking = true;
    }
  }
  // On Linux the accepted socket does not inherit the listener's O_NONBLOCK, so it starts out
  // blocking.
  const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    SetNoSigPipe(fd);
    *status = AcceptStatus::kAccepted;
    return AdoptDescriptor(fd);
  }
  // Kept at once, because the calls below may overwrite errno.
  const int accept_error = errno;
  if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) {
    *status = AcceptStatus::kWouldBlock;
    return nullptr;
  }
  *error = "accept: " + ErrnoText(accept_error);
  if (accept_error == EMFILE || accept_error == ENFILE || accept_error == ENOBUFS ||
      accept_error == ENOMEM) {
    // The client would wait in the backlog, and its readiness wake the loop, until a
    // descriptor is free: with the spare it is closed at once and the backlog drains.
    if (listener.spare >= 0) {
      ::close(listener.spare);
      const int taken = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (taken >= 0) ::close(taken);
    }
    // Taken again even when there was none before. If this fails the spare is -1, and the next
    // exhaustion skips the draining and tries to open one again.
    listener.spare = OpenSpareDescriptor();
    *status = AcceptStatus::kExhausted;
    return nullptr;
  }
  // A client that gave up before we took it is no error of ours.
  const bool gone = accept_error == EINTR || accept_error == ECONNABORTED;
  *status = gone ? AcceptStatus::kNone : AcceptStatus::kFailed;
  // `error` is filled for kNone as well, so a caller has to go by the status.
  return nullptr;
}

bool MakeSocketPair(SocketPtr* first, SocketPtr* second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  *first = AdoptDescriptor(fds[0]);
  *second = AdoptDescriptor(fds[1]);
  return true;
}

namespace {
std::atomic<int> failing_wakes{0};
}  // namespace

void FailWakesForTesting(int count) { failing_wakes.store(count); }

bool WakeFailsForTesting() {
  // The plain load spares ordinary wake-ups a write to the counter; the decrement then decides.
  // With 1 left and two threads past the load, one gets 1 and fails, the other gets 0 and sends.
  // The counter may drop below zero, which counts as none left.
  if (failing_wakes.load(std::memory_order_relaxed) > 0 && failing_wakes.fetch_sub(1) > 0) {
    errno = ENOBUFS;
    return true;
  }
  return false;
}

bool Wake(Socket& writer) {
  if (WakeFailsForTesting()) return false;
  const char byte = 1;
  for (;;) {
    // MSG_DONTWAIT keeps the waking thread from blocking when the buffer is full.
    if (::send(writer.fd(), &byte, 1, kSendFlags | MSG_DONTWAIT) == 1) return true;
    // A full pipe holds wake-ups the reader has yet to take: this one is among them.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno != EINTR) return false;
  }
}

bool PeerIsSameUser(const Socket& socket, std::string* who) {
  struct ucred credentials;
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    *who = "a process of unknown user (" + ErrnoText(errno) + ")";
    return false;
  }
  *who =
      "process " + std::to_string(credentials.pid) + " of user " + std::to_string(credentials.uid);
  // Compared with our effective user and with no exception for root: a peer of uid 0 is refused by
  // a process of uid 1000. `who` is filled in either case.
  return credentials.uid == ::geteuid();
}

void* AllocatePages(std::size_t size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

// `size` must be the one given to AllocatePages, since munmap goes by the length it is told.
void FreePages(void* pages, std::size_t size) {
  if (pages != nullptr) ::munmap(pages, size);
}

void ReturnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// `who` is written only on refusal.
PeerCheck CheckAcceptedPeerNow(Socket& socket, std::string* who) {
  std::string peer;
  if (PeerIsSameUser(socket, &peer)) return PeerCheck::kPassed;
  *who = peer;
  return PeerCheck::kRefused;
}

bool SendAll(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size) {
  iovec parts[2] = {{const_cast<void*>(first), first_size},
                    {const_cast<void*>(second), second_size}};
  iovec* next = parts;
  // An empty second part is left out; the first is sent even when empty, so the loop runs at least
  // once.
  int count = second_size > 0 ? 2 : 1;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t sent = ::sendmsg(socket.fd(), &message, kSendFlags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A send timeout ends here too, with EAGAIN. Some bytes may have gone already and the caller
      // is not told how many, so it cannot resume the message.
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    // Steps over the parts that went out whole, then trims the one cut short. With parts of 10 and
    // 20 bytes and 15 sent, the first is dropped, 5 remain, and the second starts 5 bytes further
    // on with 15 to go.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

long ReceiveNow(Socket& socket, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    // A reset is reported like an orderly close, so callers have one case for a peer that left.
    if (errno == ECONNRESET) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    if (errno != EINTR) return -1;
  }
}

// One attempt that may take only part of the bytes: the caller keeps the rest. A full buffer gives
// 0, not the kWouldBlock of ReceiveNow.
long SendNow(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size) {
  iovec parts[2] = {{const_cast<void*>(first), first_size},
                    {const_cast<void*>(second), second_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = second_size > 0 ? 2 : 1;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket.fd(), &message, kSendFlags | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

long ReceiveSome(Socket& socket, void* buffer, std::size_t size) {
  for (;;) {
    // Blocks until something comes; an expired receive timeout returns -1, and LastErrorIsTimeout
    // tells it from other failures.
    const ssize_t got = ::recv(socket.fd(), buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == ECONNRESET) return 0;
    if (errno != EINTR) return -1;
  }
}

long ReceiveWaiting(Socket& socket, void* buffer, std::size_t size) {
  // The poll waits without limit, so a receive timeout set on the socket does not cut short the
  // wait for the first byte.
  if (WaitReadable(socket, -1) < 0) return -1;
  return ReceiveSome(socket, buffer, size);
}

int WaitReadable(Socket& socket, int milliseconds) {
  pollfd entry{socket.fd(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, milliseconds);
    // A hang-up or an error also counts as readable; the receive that follows tells which it was.
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

void SetSendTimeout(Socket& socket, int milliseconds) {
  SetTimeoutOption(socket.fd(), SO_SNDTIMEO, milliseconds);
}

void SetReceiveTimeoutForTesting(Socket& socket, int milliseconds) {
  SetTimeoutOption(socket.fd(), SO_RCVTIMEO, milliseconds);
}

// Ends both directions and wakes a thread blocked in a receive, but leaves the descriptor open.
// Its number therefore cannot be reused while another thread still holds the Socket.
void ShutdownSocket(Socket& socket) { ::shutdown(socket.fd(), SHUT_RDWR); }

void ShutdownSendingForTesting(Socket& socket) { ::shutdown(socket.fd(), SHUT_WR); }

std::string LastErrorText() { return ErrnoText(errno); }

// Reads errno, so it must be asked right after the failed call, before anything else can change
// it.
bool LastErrorIsTimeout() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
