// The Linux form of the opaque Socket of os/socket_os.h: one descriptor of a Unix domain
// stream socket (or of a socketpair), and the helpers the Linux sources share.
//
// Owned by a SocketPtr, which closes the descriptor. The descriptor never changes, so any
// thread may read it; what the OS allows on it at once is said in os/socket_os.h.
#ifndef ZOLV2_SRC_OS_LINUX_SOCKET_LINUX_H_
#define ZOLV2_SRC_OS_LINUX_SOCKET_LINUX_H_

#include <string>

#include "os/socket_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // A listener's spare descriptor (-1 for none): closed to accept a client when the process
  // has no other, and taken again. Touched only by the thread that accepts.
  int spare = -1;
  // A listener made non-blocking by its first AcceptNow. Touched only by the thread that
  // accepts.
  bool non_blocking = false;

 private:
  const int fd_;
};

// Takes ownership of `fd`; null when `fd` is negative (a failed call), the descriptor then
// untouched.
SocketPtr AdoptDescriptor(int fd);

// Whether this wake-up is one FailWakesForTesting makes fail (the error is set then).
bool WakeFailsForTesting();

// A new Unix domain stream socket that child processes do not inherit; -1 on failure.
int NewStreamSocket();

std::string ErrnoText(int error);

// A descriptor that holds a place in the process's table and nothing else; -1 on failure.
int OpenSpareDescriptor();

// Called before each connect() attempt of ConnectToEndpoint (null: nothing): a nonzero errno
// it returns takes the attempt's place, as a signal (EINTR) or a full backlog (EAGAIN) would.
void SetConnectFaultForTesting(int (*fault)());

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_LINUX_SOCKET_LINUX_H_
