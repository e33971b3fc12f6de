// The Windows form of the opaque Socket of os/socket_os.h: one Winsock socket (loopback TCP)
// with what this process knows of it, and the helpers the Windows sources share.
//
// Owned by a SocketPtr, which closes the socket. The handle and the listener's token never
// change once the socket is handed out. `verified` and `received_token` are touched by the
// thread that checks the peer only; `shut` by any thread (atomic); the socket's filing in a
// completion port by any thread, under the socket's mutex.
#ifndef ZOLV2_SRC_OS_WINDOWS_SOCKET_WIN_H_
#define ZOLV2_SRC_OS_WINDOWS_SOCKET_WIN_H_

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "os/socket_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// A socket's filing in a completion port (readiness_win.cc).
class PortEntry;
// Called as a filed socket closes: its operations, cancelled by the close, concern nobody.
void ForgetClosedSocket(PortEntry& entry);
// The server's send that never waits (SendNow) of a filed socket: what the kernel does not
// take at once is sent from a copy, and the socket is writable again once that is sent.
long SendThroughPort(PortEntry& entry, WSABUF* parts, DWORD count);
// Whether a receive on a filed socket may find bytes: not while the zero-byte receive posted
// after the last one that emptied it is still pending (nothing came since).
bool ReceiveMayFind(PortEntry& entry);
// Copies up to `size` of the bytes the receive watching a filed socket took, which come before
// any the kernel still holds; 0 when none wait.
std::size_t TakeEarlyBytes(PortEntry& entry, void* buffer, std::size_t size);
// Tells the port entry of a socket that a receive took all that was there (it found nothing, or
// less than it asked for): it is watched for bytes again.
void ReceiveEmptied(PortEntry& entry);
// The client a watched listening socket accepted ahead (INVALID_SOCKET with `error` set when
// accepting failed); false when none has come yet.
bool TakeAcceptedClient(PortEntry& entry, SOCKET* accepted, int* error);

class Socket {
 public:
  explicit Socket(SOCKET handle) : handle_(handle) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SOCKET handle() const { return handle_; }

  // A listener's token, which every client sends first, and on an accepted socket the token
  // its peer must send; empty on other sockets.
  std::string token;
  // An accepted socket whose peer presented the listener's token.
  bool verified = false;
  // The bytes of the token received so far, while they come.
  std::string received_token;
  // Set by ShutdownSocket: a receive cancelled from now on means the end of the stream.
  std::atomic<bool> shut{false};

  // The socket's filing in a completion port, made as it is first watched; null before.
  std::shared_ptr<PortEntry> port_entry();
  void set_port_entry(std::shared_ptr<PortEntry> entry);

 private:
  const SOCKET handle_;
  std::mutex mutex_;
  std::shared_ptr<PortEntry> port_entry_;  // guarded by mutex_
};

// Whether this wake-up is one FailWakesForTesting makes fail (the error is set then).
bool WakeFailsForTesting();

// Takes ownership of `handle`; null when it is INVALID_SOCKET.
SocketPtr AdoptSocket(SOCKET handle);

std::string ErrorText(DWORD code);
std::string WsaText();
std::string Win32Text();

// Starts Winsock once per process; false with `error` set when it cannot.
bool EnsureWinsock(std::string* error);

// A TCP socket that child processes do not inherit (each connection has one owner).
SOCKET NewTcpSocket();
void SetNoDelay(SOCKET s);
sockaddr_in Loopback(std::uint16_t port);
// Connects `s` to the loopback `port` within `timeoutMs`; false with the Winsock error set
// (WSAETIMEDOUT when the time passed).
bool ConnectLoopback(SOCKET s, std::uint16_t port, int timeoutMs = kConnectTimeoutMs);
// The local port of `s`, 0 when unknown.
std::uint16_t LocalPort(SOCKET s);
// "a.b.c.d:port" of the peer of `s`, for reports.
std::string PeerText(SOCKET s);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_WINDOWS_SOCKET_WIN_H_
