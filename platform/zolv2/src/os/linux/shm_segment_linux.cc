// Shared segments on Linux: an anonymous memfd, sealed so that its size can never change, mapped
// by both processes and handed over a Unix socket as SCM_RIGHTS; and the futex a thread sleeps
// on in it.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "os/linux/socket_linux.h"
#include "os/shared_segment.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

SharedSegment::~SharedSegment() {
  ::munmap(base_, size_);
  if (native_ != kNone) ::close(static_cast<int>(native_));
}

namespace {

// What a segment must be sealed with: no shrinking (which would make a mapped read fault), no
// growing (the size is the layout), and no change of the seals themselves.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The most descriptors one handover may carry before the extra ones are closed and it is
// refused; the room for them in a control message.
constexpr int kMaxDescriptorsSeen = 8;

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

// Maps `fd` (`size` bytes) shared, readable and writable; null on failure, errno set.
unsigned char* MapShared(int fd, std::size_t size) {
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : static_cast<unsigned char*>(base);
}

// Why `fd` is not a segment we may map, or empty when it is one: a sealed memfd of `size` bytes.
std::string RefusalOf(int fd, std::size_t size) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return "not a sealable memory file (" + ErrnoText(errno) + ")";
  if ((seals & kRequiredSeals) != kRequiredSeals) {
    return "its size is not sealed (seals " + std::to_string(seals) + ")";
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return "fstat failed: " + ErrnoText(errno);
  if (!S_ISREG(status.st_mode)) return "not a memory file";
  if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) != size) {
    return "of " + std::to_string(status.st_size) + " bytes (expected " + std::to_string(size) +
           ")";
  }
  return std::string();
}

// Keeps every descriptor of the control message of `message` in `fds`.
void TakeDescriptors(msghdr& message, std::vector<int>* fds) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t bytes = header->cmsg_len - CMSG_LEN(0);
    const std::size_t count = bytes / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds->push_back(fd);
    }
  }
}

// One receive into `bytes` without waiting, every descriptor that came with it kept in `fds`:
// the count, or -1 with errno set; `*truncated` when more came than there was room for (the
// kernel closed those).
ssize_t ReceiveWithDescriptors(Socket& socket, void* bytes, std::size_t size, std::vector<int>* fds,
                               bool* truncated) {
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxDescriptorsSeen * sizeof(int))];
  iovec part{bytes, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(socket.fd(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  *truncated = got >= 0 && (message.msg_flags & MSG_CTRUNC) != 0;
  if (got >= 0) TakeDescriptors(message, fds);
  return got;
}

}  // namespace

SharedSegmentPtr CreateSegment(std::size_t size, std::string* error) {
  const int fd = ::memfd_create("zolv2-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *error = "memfd_create failed: " + ErrnoText(errno);
    return nullptr;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, kRequiredSeals) != 0) {
    *error = "sizing and sealing the segment failed: " + ErrnoText(errno);
    ::close(fd);
    return nullptr;
  }
  unsigned char* base = MapShared(fd, size);
  if (base == nullptr) {
    *error = "mapping the segment failed: " + ErrnoText(errno);
    ::close(fd);
    return nullptr;
  }
  try {
    return SharedSegmentPtr(new SharedSegment(fd, base, size));
  } catch (...) {
    ::munmap(base, size);
    ::close(fd);
    throw;
  }
}

bool SendSegment(Socket& socket, const SharedSegment& segment, const void* bytes, std::size_t size,
                 std::string* error) {
  if (segment.native() == SharedSegment::kNone || size == 0) {
    *error = "only the process that made a segment hands it over, with bytes";
    return false;
  }
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = static_cast<int>(segment.native());
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket.fd(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    *error = "sending the segment failed: " + ErrnoText(errno);
    return false;
  }
  // The descriptor went with the first byte; the rest are plain bytes.
  const auto rest = static_cast<std::size_t>(sent);
  if (rest < size &&
      !SendAll(socket, static_cast<const char*>(bytes) + rest, size - rest, nullptr, 0)) {
    *error = "sending the segment failed: " + ErrnoText(errno);
    return false;
  }
  return true;
}

SharedSegmentPtr ReceiveSegment(Socket& socket, std::size_t expected_size, void* bytes,
                                std::size_t size, int timeoutMs, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<int> fds;
  std::size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || WaitReadable(socket, static_cast<int>(left)) != 1) {
      CloseAll(fds);
      *error = "no segment came within " + std::to_string(timeoutMs) + " ms";
      return nullptr;
    }
    bool truncated = false;
    const ssize_t read = ReceiveWithDescriptors(socket, static_cast<char*>(bytes) + got, size - got,
                                                &fds, &truncated);
    if (read < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (read <= 0 || truncated) {
      CloseAll(fds);
      *error = read == 0  ? "the peer left before its segment came"
               : read < 0 ? "receiving the segment failed: " + ErrnoText(errno)
                          : "more descriptors came than a segment has";
      return nullptr;
    }
    got += static_cast<std::size_t>(read);
  }
  if (fds.size() != 1) {
    CloseAll(fds);
    *error = std::to_string(fds.size()) + " descriptors came with the segment (expected 1)";
    return nullptr;
  }
  return MapReceivedSegment(fds.front(), expected_size, error);
}

long ReceiveNowTakingDescriptor(Socket& socket, void* bytes, std::size_t size,
                                std::intptr_t* descriptor, bool* extra) {
  *extra = false;
  for (;;) {
    std::vector<int> fds;
    bool truncated = false;
    const ssize_t got = ReceiveWithDescriptors(socket, bytes, size, &fds, &truncated);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return 0;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
    }
    *extra = truncated || fds.size() > 1;
    if (!fds.empty()) {
      *descriptor = fds.front();
      CloseAll(std::vector<int>(fds.begin() + 1, fds.end()));
    }
    return static_cast<long>(got);
  }
}

SharedSegmentPtr MapReceivedSegment(std::intptr_t descriptor, std::size_t expected_size,
                                    std::string* error) {
  const int fd = static_cast<int>(descriptor);
  std::string refusal = RefusalOf(fd, expected_size);
  unsigned char* base = refusal.empty() ? MapShared(fd, expected_size) : nullptr;
  if (refusal.empty() && base == nullptr) refusal = "mapping it failed: " + ErrnoText(errno);
  // The mapping keeps the memory; the descriptor is not needed any more.
  ::close(fd);
  if (base == nullptr) {
    *error = "segment refused: " + refusal;
    return nullptr;
  }
  try {
    return SharedSegmentPtr(new SharedSegment(SharedSegment::kNone, base, expected_size));
  } catch (...) {
    ::munmap(base, expected_size);
    throw;
  }
}

void CloseReceivedDescriptor(std::intptr_t descriptor) {
  if (descriptor != kNoDescriptor) ::close(static_cast<int>(descriptor));
}

bool SleepOnWord(std::atomic<std::uint32_t>* word, std::uint32_t expected, long timeoutUs) {
  timespec limit{};
  limit.tv_sec = timeoutUs / 1000000;
  limit.tv_nsec = (timeoutUs % 1000000) * 1000;
  // Not FUTEX_PRIVATE_FLAG: the waker is in the other process, with its own mapping.
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, &limit,
                   nullptr, 0) == 0 ||
         errno != ETIMEDOUT;
}

void WakeWord(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

int CurrentCpu() { return ::sched_getcpu(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
