// POSIX (Unix domain stream sockets) implementation of socket_os.h; built on POSIX only (the
// Windows form is socket_os_win.cc).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "os/socket_os.h"
#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

#ifdef MSG_NOSIGNAL
// A send to a peer that has closed then fails with EPIPE instead of raising SIGPIPE, whose default
// action ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

std::string ErrnoText(int error) { return std::strerror(error); }

// SOCK_CLOEXEC sets close-on-exec in the same call, so a fork and exec on another thread cannot
// inherit the descriptor in between. A failure returns the negative value with errno still set for
// the caller's message.
NativeSocket NewStreamSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#ifdef SO_NOSIGPIPE
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return fd;
}

// False when `path` does not fit sun_path (with its terminating zero).
bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // With a 108-byte sun_path, 107 bytes fit and 108 are refused, since the memset above must leave
  // a terminating zero. An embedded zero is refused because the kernel would end the name there
  // and use a different path.
  if (path.empty() || path.size() >= sizeof address->sun_path ||
      path.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

std::string PathTooLongText(const std::string& path) {
  return "endpoint path \"" + path + "\" is empty or longer than the " +
         std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes a socket path may have";
}

// connect() that survives EINTR (the connection then completes on its own).
int ConnectRetrying(int fd, const sockaddr_un& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return -1;
  pollfd entry{fd, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  // Writability only says the attempt has ended. SO_ERROR tells how, and its value goes into errno
  // so that callers read it like a direct connect() failure.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

// Throws unless `dir` itself is a directory of the effective user with no group or other
// permission bits. lstat does not follow a symbolic link, so a link to a good directory is refused
// too.
void CheckPrivateDirectory(const std::string& dir) {
  struct stat info;
  if (::lstat(dir.c_str(), &info) != 0) {
    throw ConnectError("zolv2: runtime directory \"" + dir + "\": " + ErrnoText(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw ConnectError("zolv2: runtime directory \"" + dir + "\" is not a directory");
  }
  if (info.st_uid != ::geteuid()) {
    throw ConnectError("zolv2: runtime directory \"" + dir + "\" belongs to user " +
                       std::to_string(info.st_uid) + ", not to this user");
  }
  // Any of the six group and other bits fails: 0750 & 077 is 050, while 0700 & 077 is 0.
  if ((info.st_mode & 077) != 0) {
    throw ConnectError("zolv2: runtime directory \"" + dir +
                       "\" is open to group or others; it must be owner-only (0700)");
  }
}

}  // namespace

// The tag becomes a single file name, so for user 1000 the tag "a" gives
// <XDG_RUNTIME_DIR>/zolv2/a.sock or, without that variable, zolv2-1000/a.sock under the temporary
// directory. `create` makes the directory if needed; without it a missing one is no error.
std::string DefaultEndpoint(const std::string& logTag, bool create) {
  if (logTag.empty() || logTag == "." || logTag == ".." ||
      logTag.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    throw ConnectError("zolv2: log tag \"" + logTag + "\" cannot name an endpoint");
  }
  std::string dir;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && *runtime_dir != '\0') {
    dir = std::string(runtime_dir) + "/zolv2";
  } else {
    std::error_code ignored;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ignored);
    if (tmp.empty()) tmp = "/tmp";
    dir = (tmp / ("zolv2-" + std::to_string(::geteuid()))).string();
  }
  // EEXIST is accepted here because CheckPrivateDirectory below judges the directory whoever made
  // it.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ConnectError("zolv2: cannot make runtime directory \"" + dir + "\": " + ErrnoText(errno));
  }
  struct stat info;
  // A client may look before any server made the directory: connecting then fails plainly.
  if (create || ::lstat(dir.c_str(), &info) == 0) CheckPrivateDirectory(dir);
  return dir + "/" + logTag + ".sock";
}

NativeSocket ConnectToEndpoint(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *error = PathTooLongText(path);
    return kNoSocket;
  }
  int fd = NewStreamSocket();
  if (fd < 0) {
    *error = "cannot make a socket: " + ErrnoText(errno);
    return kNoSocket;
  }
  // Each failure text is built before close(), which may overwrite errno.
  if (ConnectRetrying(fd, address) != 0) {
    *error = "cannot connect to \"" + path + "\": " + ErrnoText(errno);
    ::close(fd);
    return kNoSocket;
  }
  std::string who;
  // The peer is checked before the descriptor is handed out, so the caller exchanges no bytes with
  // another user's server.
  if (!PeerIsSameUser(fd, &who)) {
    *error = "the server at \"" + path + "\" is " + who + ", not this user";
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

// Binds, restricts the file's mode, then listens. The inode number is returned with the descriptor
// so that RemoveEndpoint can later tell this socket file from a successor's.
ListeningEndpoint ListenAtEndpoint(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) throw ConnectError("zolv2: " + PathTooLongText(path));
  int fd = NewStreamSocket();
  if (fd < 0) throw ConnectError("zolv2: cannot make a socket: " + ErrnoText(errno));
  // Closes `fd` and always throws; the code after each call relies on it not returning. The text
  // argument is evaluated before the close, so ErrnoText(errno) still sees the original error.
  auto fail = [&](const std::string& text) {
    ::close(fd);
    throw ConnectError("zolv2: cannot listen at \"" + path + "\": " + text);
  };
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  // A socket file outlives the process that bound it, so EADDRINUSE alone does not prove that a
  // server is running.
  if (::bind(fd, raw, sizeof address) != 0) {
    if (errno != EADDRINUSE) fail(ErrnoText(errno));
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
      fail("something that is not a socket is there");
    }
    // Someone's endpoint is there: a live server answers, a dead one's refuses.
    int probe = NewStreamSocket();
    if (probe < 0) fail(ErrnoText(errno));
    const int probed = ConnectRetrying(probe, address);
    // Saved because close() may change errno, and the decision to unlink depends on it.
    const int probe_error = errno;
    ::close(probe);
    if (probed == 0) fail("a live server holds it");
    // Only a refusal, or a file that has vanished meanwhile, leads on to the unlink; any other
    // error leaves the file in place.
    if (probe_error != ECONNREFUSED && probe_error != ENOENT) fail(ErrnoText(probe_error));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      fail("cannot remove the stale endpoint: " + ErrnoText(errno));
    }
    if (::bind(fd, raw, sizeof address) != 0) fail(ErrnoText(errno));
  }
  struct stat info;
  // The mode is set before listen(), so no client can connect while the file still has the mode
  // the umask gave it. The lstat supplies the inode returned below.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0) {
    const int chmod_error = errno;
    ::unlink(path.c_str());
    fail(ErrnoText(chmod_error));
  }
  // From here a failure must also unlink the path, since bind() created the file and `fail` only
  // closes the descriptor.
  if (::listen(fd, SOMAXCONN) != 0) {
    const int listen_error = errno;
    ::unlink(path.c_str());
    fail(ErrnoText(listen_error));
  }
  return ListeningEndpoint{fd, static_cast<std::uint64_t>(info.st_ino)};
}

// Does nothing when the path is gone, is not a socket or has another inode, as when another server
// has since replaced the file.
void RemoveEndpoint(const std::string& path, std::uint64_t fileId) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_ino) == fileId) {
    ::unlink(path.c_str());
  }
}

// kNoSocket has three meanings: `*woken` is set, `*error` is filled, or neither when a client gave
// up. `*error` is not cleared here, so the caller must pass it empty to tell them apart.
NativeSocket AcceptOrWake(NativeSocket listener, NativeSocket wake, bool* woken,
                          std::string* error) {
  *woken = false;
  pollfd entries[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
  while (::poll(entries, 2, -1) < 0) {
    if (errno != EINTR) {
      *error = "poll: " + ErrnoText(errno);
      return kNoSocket;
    }
  }
  // The wake-up wins over a waiting client. Its byte is not read, so later calls return woken as
  // well; a closed writer end also counts, through POLLHUP.
  if (entries[1].revents != 0) {
    *woken = true;
    return kNoSocket;
  }
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A client that gave up before we took it is no error of ours.
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      *error = "accept: " + ErrnoText(errno);
    }
    return kNoSocket;
  }
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

bool MakeWakePair(NativeSocket* reader, NativeSocket* writer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  *reader = fds[0];
  *writer = fds[1];
  return true;
}

// MSG_DONTWAIT keeps the caller from blocking. If the buffer is full the byte is dropped
// harmlessly, because unread bytes already keep the reader readable.
void Wake(NativeSocket writer) {
  const char byte = 1;
  ::send(writer, &byte, 1, kSendFlags | MSG_DONTWAIT);
}

// Compares the peer's user with this process's effective user. `*who` is filled on success and
// failure alike, and a failed lookup counts as a different user.
bool PeerIsSameUser(NativeSocket socket, std::string* who) {
#ifdef SO_PEERCRED
  struct ucred credentials;
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    *who = "of unknown user (" + ErrnoText(errno) + ")";
    return false;
  }
  *who =
      "process " + std::to_string(credentials.pid) + " of user " + std::to_string(credentials.uid);
  return credentials.uid == ::geteuid();
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(socket, &uid, &gid) != 0) {
    *who = "of unknown user (" + ErrnoText(errno) + ")";
    return false;
  }
  *who = "a process of user " + std::to_string(uid);
  return uid == ::geteuid();
#endif
}

// Gathers both buffers into one stream without copying them together. False may come after part of
// the data has gone out, so the stream cannot simply be resumed.
bool SendAll(NativeSocket socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size) {
  iovec parts[2] = {{const_cast<void*>(first), first_size},
                    {const_cast<void*>(second), second_size}};
  iovec* next = parts;
  int count = second_size > 0 ? 2 : 1;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    ssize_t sent = ::sendmsg(socket, &message, kSendFlags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    // Steps over the parts sent in full, then trims the next one. With sizes 4 and 10 and 6 bytes
    // sent, the first part is dropped and the second continues at offset 2 with 8 bytes left.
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

// Returns the byte count, 0 once the peer has finished sending, or -1 with errno set, which
// includes a timeout set by SetReceiveTimeout.
long ReceiveSome(NativeSocket socket, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::recv(socket, buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool OpenReadinessWatch(ReadinessWatch* watch) {
  watch->poller = ::epoll_create1(EPOLL_CLOEXEC);
  watch->poke = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The poke is edge-triggered: every write is an edge that wakes one waiter, so a poke
  // needs neither re-arming nor draining. The counter only counts pokes (2^64 of them).
  epoll_event poke_event{};
  poke_event.events = EPOLLIN | EPOLLET;
  poke_event.data.fd = watch->poke;
  if (watch->poller < 0 || watch->poke < 0 ||
      ::epoll_ctl(watch->poller, EPOLL_CTL_ADD, watch->poke, &poke_event) != 0) {
    // CloseReadinessWatch may change errno, and the caller needs the error of the call that
    // failed.
    const int error = errno;
    CloseReadinessWatch(watch);
    errno = error;
    return false;
  }
  return true;
}

// Copes with a half-opened watch, and the -1 values make a second call harmless.
void CloseReadinessWatch(ReadinessWatch* watch) {
  if (watch->poller >= 0) ::close(watch->poller);
  if (watch->poke >= 0) ::close(watch->poke);
  watch->poller = watch->poke = -1;
}

Readiness WaitForReadiness(const ReadinessWatch& watch) {
  epoll_event event{};
  for (;;) {
    // Takes one event per call; other ready descriptors stay queued in the kernel for the next
    // call or another waiter.
    const int count = ::epoll_wait(watch.poller, &event, 1, -1);
    if (count == 1) return event.data.fd == watch.poke ? Readiness::kPoke : Readiness::kSocket;
    if (count < 0 && errno != EINTR) return Readiness::kFailed;
  }
}

// EPOLLONESHOT disarms the socket after one report, so it must be armed again before it can be
// reported again. Arming while bytes already wait reports it at once.
bool ArmSocketWatch(const ReadinessWatch& watch, NativeSocket socket) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.fd = socket;
  if (::epoll_ctl(watch.poller, EPOLL_CTL_MOD, socket, &event) == 0) return true;
  // The first arming files the socket.
  return errno == ENOENT && ::epoll_ctl(watch.poller, EPOLL_CTL_ADD, socket, &event) == 0;
}

bool Poke(const ReadinessWatch& watch) {
  const std::uint64_t one = 1;
  return ::write(watch.poke, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

// Nothing is left to do: epoll_wait used up the edge when WaitForReadiness returned kPoke.
void TakePoke(const ReadinessWatch& /*watch*/) {}

void SetReceiveTimeout(NativeSocket socket, int milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 s and 500000 us; 0 means no limit.
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Ends a receive blocked in another thread but keeps the descriptor open, so its number cannot be
// reused before CloseSocket.
void ShutdownSocket(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

void CloseSocket(NativeSocket socket) {
  if (socket != kNoSocket) ::close(socket);
}

// Call it right after the failure, before another call overwrites this thread's errno.
std::string LastErrorText() { return ErrnoText(errno); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
