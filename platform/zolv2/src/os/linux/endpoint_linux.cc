// Endpoints on Linux: a Unix domain socket file in the user's private runtime directory, its
// stale leftovers replaced, a live server's never taken.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "os/linux/socket_linux.h"
#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// False when `path` does not fit sun_path (with its terminating zero).
bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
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

std::atomic<void (*)()> endpoint_gap_hook{nullptr};

std::atomic<int (*)()> connect_fault{nullptr};

void SetSendTimeoutMs(int fd, long long ms) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(ms / 1000);
  limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One connect() attempt, or the fault a test put in its place.
int ConnectOnce(int fd, const sockaddr_un& address) {
  if (int (*fault)() = connect_fault.load()) {
    if (const int error = fault()) {
      errno = error;
      return -1;
    }
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// connect() until it completes, or fails for good, or `timeoutMs` passes (ETIMEDOUT). A Unix
// domain connect waits only for room in the server's backlog, for as long as the socket's send
// timeout allows, and then fails with EAGAIN; a signal interrupts it (EINTR) with the socket
// still unconnected. Both are tried again until the deadline, EAGAIN after a short pause in
// case it came at once; every other error is returned as it is.
int ConnectRetrying(int fd, const sockaddr_un& address, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::chrono::milliseconds pause(1);
  int connected = -1;
  for (;;) {
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      break;
    }
    SetSendTimeoutMs(fd, left);
    connected = ConnectOnce(fd, address);
    if (connected == 0 || errno == EISCONN) {
      connected = 0;
      break;
    }
    if (errno == EAGAIN) {
      std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    } else if (errno != EINTR) {
      break;
    }
  }
  const int error = errno;
  SetSendTimeoutMs(fd, 0);
  errno = error;
  return connected;
}

// Holds the lock beside an endpoint (`<path>.lock`, made owner-only): servers starting, and
// stopping, at one path take turns, so that the look for a stale endpoint and the taking of
// it are one step. Without the lock file (a directory we cannot write) nothing is held. The
// lock is tried, not waited for: another process may hold it as long as it likes, so after
// `waitMs` nothing is held and busy() says so.
class EndpointLock {
 public:
  EndpointLock(const std::string& path, int waitMs)
      : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::chrono::milliseconds pause(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return;  // no lock to be had here: as without the file
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        busy_ = true;
        return;
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, until - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  ~EndpointLock() {
    if (fd_ >= 0) ::close(fd_);  // lets go of the lock
  }
  EndpointLock(const EndpointLock&) = delete;
  EndpointLock& operator=(const EndpointLock&) = delete;

  // Another process held the lock all the time we tried.
  bool busy() const { return busy_; }

 private:
  const int fd_;
  bool busy_ = false;
};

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
  if ((info.st_mode & 077) != 0) {
    throw ConnectError("zolv2: runtime directory \"" + dir +
                       "\" is open to group or others; it must be owner-only (0700)");
  }
}

}  // namespace

std::string DefaultEndpoint(const std::string& logTag, bool create) {
  if (logTag.empty() || logTag == "." || logTag == ".." ||
      logTag.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    throw ConnectError("zolv2: log tag \"" + logTag + "\" cannot name an endpoint");
  }
  std::string dir;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // The XDG rule: a relative path there is to be ignored (it would follow the working directory).
  if (runtime_dir != nullptr && *runtime_dir == '/') {
    dir = std::string(runtime_dir) + "/zolv2";
  } else {
    std::error_code ignored;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ignored);
    if (tmp.empty()) tmp = "/tmp";
    dir = (tmp / ("zolv2-" + std::to_string(::geteuid()))).string();
  }
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ConnectError("zolv2: cannot make runtime directory \"" + dir + "\": " + ErrnoText(errno));
  }
  struct stat info;
  // A client may look before any server made the directory: connecting then fails plainly.
  if (create || ::lstat(dir.c_str(), &info) == 0) CheckPrivateDirectory(dir);
  return dir + "/" + logTag + ".sock";
}

std::string ChosenEndpoint(const std::string& address, bool create) {
  // A relative path would follow each process's working directory: a server and its clients
  // would meet only by chance.
  if (address[0] != '/') throw ConnectError(RelativeEndpointText(address));
  const std::string::size_type slash = address.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : address.substr(0, slash);
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ConnectError("zolv2: cannot make endpoint directory \"" + dir +
                       "\": " + ErrnoText(errno));
  }
  struct stat info;
  if (create || ::lstat(dir.c_str(), &info) == 0) CheckPrivateDirectory(dir);
  return address;
}

void SetEndpointGapHookForTesting(void (*hook)()) { endpoint_gap_hook.store(hook); }

void SetConnectFaultForTesting(int (*fault)()) { connect_fault.store(fault); }

SocketPtr ConnectToEndpoint(const std::string& path, std::string* error, int timeoutMs) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *error = PathTooLongText(path);
    return nullptr;
  }
  SocketPtr socket = AdoptDescriptor(NewStreamSocket());
  if (!socket) {
    *error = "cannot make a socket: " + ErrnoText(errno);
    return nullptr;
  }
  if (ConnectRetrying(socket->fd(), address, timeoutMs) != 0) {
    const int connect_error = errno;
    *error = "cannot connect to \"" + path + "\": " + ErrnoText(connect_error);
    if (connect_error == ETIMEDOUT) {
      *error += " (no room in its server's backlog within " + std::to_string(timeoutMs) + " ms)";
    }
    return nullptr;
  }
  std::string who;
  if (!PeerIsSameUser(*socket, &who)) {
    *error = "the server at \"" + path + "\" is " + who + ", not this user";
    return nullptr;
  }
  return socket;
}

ListeningEndpoint ListenAtEndpoint(const std::string& path, int probeTimeoutMs, int lockWaitMs) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) throw ConnectError("zolv2: " + PathTooLongText(path));
  SocketPtr socket = AdoptDescriptor(NewStreamSocket());
  if (!socket) throw ConnectError("zolv2: cannot make a socket: " + ErrnoText(errno));
  const int fd = socket->fd();
  auto fail = [&](const std::string& text) {
    throw ConnectError("zolv2: cannot listen at \"" + path + "\": " + text);
  };
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const EndpointLock lock(path, lockWaitMs);
  if (lock.busy()) {
    fail("another process has held \"" + path + ".lock\" for " + std::to_string(lockWaitMs) +
         " ms (a server starting or stopping there); nothing was taken");
  }
  if (::bind(fd, raw, sizeof address) != 0) {
    if (errno != EADDRINUSE) fail(ErrnoText(errno));
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
      fail("something that is not a socket is there");
    }
    // Someone's endpoint is there: a live server answers, a dead one's refuses.
    int probe = NewStreamSocket();
    if (probe < 0) fail(ErrnoText(errno));
    const int probed = ConnectRetrying(probe, address, probeTimeoutMs);
    const int probe_error = errno;
    ::close(probe);
    if (probed == 0) fail("a live server holds it");
    // One that does not answer in time may be a live one with a full backlog: it is kept.
    if (probe_error == ETIMEDOUT) fail("a live server holds it (it did not answer in time)");
    if (probe_error != ECONNREFUSED && probe_error != ENOENT) fail(ErrnoText(probe_error));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      fail("cannot remove the stale endpoint: " + ErrnoText(errno));
    }
    if (::bind(fd, raw, sizeof address) != 0) fail(ErrnoText(errno));
  }
  struct stat info;
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0) {
    const int chmod_error = errno;
    ::unlink(path.c_str());
    fail(ErrnoText(chmod_error));
  }
  if (void (*hook)() = endpoint_gap_hook.load()) hook();
  if (::listen(fd, SOMAXCONN) != 0) {
    const int listen_error = errno;
    ::unlink(path.c_str());
    fail(ErrnoText(listen_error));
  }
  socket->spare = OpenSpareDescriptor();
  return ListeningEndpoint{std::move(socket), static_cast<std::uint64_t>(info.st_ino)};
}

void RemoveEndpoint(const std::string& path, std::uint64_t fileId, int lockWaitMs) {
  const EndpointLock lock(path, lockWaitMs);
  if (lock.busy()) return;
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_ino) == fileId) {
    ::unlink(path.c_str());
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
