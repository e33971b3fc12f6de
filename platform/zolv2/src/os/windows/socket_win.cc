// Stream sockets on Windows: loopback TCP through Winsock. Loopback TCP has no peer
// credentials; a client proves itself with the token of the endpoint file (endpoint_win.cc).
#include "os/windows/socket_win.h"

#include <malloc.h>
#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <utility>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void SocketCloser::operator()(Socket* socket) const { delete socket; }

Socket::~Socket() {
  if (port_entry_) ForgetClosedSocket(*port_entry_);
  ::closesocket(handle_);
}

std::shared_ptr<PortEntry> Socket::port_entry() {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_entry_;
}

void Socket::set_port_entry(std::shared_ptr<PortEntry> watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  port_entry_ = std::move(watch);
}

SocketPtr AdoptSocket(SOCKET handle) {
  if (handle == INVALID_SOCKET) return nullptr;
  try {
    return SocketPtr(new Socket(handle));
  } catch (...) {
    ::closesocket(handle);
    throw;
  }
}

std::string ErrorText(DWORD code) {
  char* message = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
  std::string text = "error " + std::to_string(code);
  if (length > 0 && message != nullptr) {
    std::string described(message, length);
    while (!described.empty() && (described.back() == '\n' || described.back() == '\r' ||
                                  described.back() == ' ' || described.back() == '.')) {
      described.pop_back();
    }
    if (!described.empty()) text += " (" + described + ")";
  }
  if (message != nullptr) ::LocalFree(message);
  return text;
}

std::string WsaText() { return "Winsock " + ErrorText(static_cast<DWORD>(::WSAGetLastError())); }
std::string Win32Text() { return ErrorText(::GetLastError()); }

// Winsock is started once per process, by whichever thread gets here first, and never
// stopped: sockets may be used until the process ends.
bool EnsureWinsock(std::string* error) {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) {
    *error = "WSAStartup failed: Winsock " + ErrorText(static_cast<DWORD>(started));
    return false;
  }
  return true;
}

SOCKET NewTcpSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

void SetNoDelay(SOCKET s) {
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

bool ConnectLoopback(SOCKET s, std::uint16_t port, int timeoutMs) {
  // Non-blocking for the connect only: a loopback port with a full backlog would otherwise
  // keep us for the whole of TCP's retries.
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  const sockaddr_in address = Loopback(port);
  bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  int code = connected ? 0 : ::WSAGetLastError();
  if (!connected && code == WSAEWOULDBLOCK) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = static_cast<long>(timeoutMs % 1000) * 1000;
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) {
      code = WSAETIMEDOUT;
    } else if (ready == SOCKET_ERROR) {
      code = ::WSAGetLastError();
    } else if (FD_ISSET(s, &failed)) {
      int error = 0;
      int length = sizeof error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
      code = error != 0 ? error : WSAECONNREFUSED;
    } else {
      connected = true;
    }
  }
  non_blocking = 0;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  if (!connected) ::WSASetLastError(code);
  return connected;
}

std::uint16_t LocalPort(SOCKET s) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string PeerText(SOCKET s) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "an unknown peer";
  }
  const unsigned long ip = ntohl(address.sin_addr.s_addr);
  return std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255) + ":" +
         std::to_string(ntohs(address.sin_port));
}

namespace {
// The kernel's send buffer of an accepted socket: Windows' classic default.
constexpr int kAcceptedSendBufferBytes = 64 * 1024;
}  // namespace

namespace {

// Sets up a socket accepted from `listener` as the server's sockets are.
SocketPtr PrepareAccepted(SocketPtr accepted, const Socket& listener) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted->handle()), HANDLE_FLAG_INHERIT, 0);
  SetNoDelay(accepted->handle());
  // The server reads and writes it without waiting (ReceiveNow, SendNow); the token too is
  // read so, as it comes (CheckAcceptedPeerNow).
  u_long non_blocking = 1;
  ::ioctlsocket(accepted->handle(), FIONBIO, &non_blocking);
  // A fixed send buffer, not one the system grows: a peer that reads nothing holds this much
  // of the kernel's memory at most, and the replies past it wait in the socket's output queue,
  // whose budget and deadline then apply (with buffers grown to megabytes, as Wine's are, a
  // client that reads nothing would not be noticed for as long).
  const int send_buffer = kAcceptedSendBufferBytes;
  ::setsockopt(accepted->handle(), SOL_SOCKET, SO_SNDBUF,
               reinterpret_cast<const char*>(&send_buffer), sizeof send_buffer);
  accepted->token = listener.token;
  return accepted;
}

// The status of an accept that failed with `code`.
AcceptStatus FailedAccept(int code) {
  if (code == WSAEMFILE || code == WSAENOBUFS) {
    // Windows has no spare to close a waiting client with; the caller backs off.
    return AcceptStatus::kExhausted;
  }
  // A client that gave up before we took it is no error of ours.
  if (code == WSAECONNRESET || code == WSAEINTR || code == WSAEWOULDBLOCK) {
    return AcceptStatus::kNone;
  }
  return AcceptStatus::kFailed;
}

}  // namespace

SocketPtr AcceptOrWake(Socket& listener, Socket& wake, AcceptStatus* status, std::string* error) {
  *status = AcceptStatus::kFailed;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener.handle(), &readable);
  FD_SET(wake.handle(), &readable);
  if (::select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR) {
    *error = "select: " + WsaText();
    return nullptr;
  }
  if (FD_ISSET(wake.handle(), &readable)) {
    *status = AcceptStatus::kWoken;
    return nullptr;
  }
  SocketPtr accepted = AdoptSocket(::accept(listener.handle(), nullptr, nullptr));
  if (!accepted) {
    const int code = ::WSAGetLastError();
    *error = "accept: " + WsaText();
    *status = FailedAccept(code);
    return nullptr;
  }
  *status = AcceptStatus::kAccepted;
  return PrepareAccepted(std::move(accepted), listener);
}

SocketPtr AcceptNow(Socket& listener, AcceptStatus* status, std::string* error) {
  SOCKET handle = INVALID_SOCKET;
  int code = 0;
  const std::shared_ptr<PortEntry> watch = listener.port_entry();
  if (!watch || !TakeAcceptedClient(*watch, &handle, &code)) {
    *status = AcceptStatus::kWouldBlock;
    return nullptr;
  }
  SocketPtr accepted = AdoptSocket(handle);
  if (!accepted) {
    ::WSASetLastError(code);
    *error = "accept: " + WsaText();
    *status = FailedAccept(code);
    return nullptr;
  }
  // What accept() would have made of it: a socket of the listener's, for shutdown and the
  // peer's address.
  SOCKET listening = listener.handle();
  ::setsockopt(accepted->handle(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
               reinterpret_cast<const char*>(&listening), sizeof listening);
  *status = AcceptStatus::kAccepted;
  return PrepareAccepted(std::move(accepted), listener);
}

bool MakeSocketPair(SocketPtr* first, SocketPtr* second) {
  std::string error;
  if (!EnsureWinsock(&error)) return false;
  SocketPtr listener = AdoptSocket(NewTcpSocket());
  if (!listener) return false;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  const sockaddr_in any_port = Loopback(0);
  bool ok = ::bind(listener->handle(), reinterpret_cast<const sockaddr*>(&any_port),
                   sizeof any_port) == 0 &&
            ::listen(listener->handle(), 1) == 0;
  const std::uint16_t port = ok ? LocalPort(listener->handle()) : 0;
  ok = ok && port != 0 && (client = NewTcpSocket()) != INVALID_SOCKET &&
       ConnectLoopback(client, port);
  // Another local process could connect first: take only the connection we made.
  const std::uint16_t client_port = ok ? LocalPort(client) : 0;
  for (int tries = 0; ok && tries < 4; ++tries) {
    sockaddr_in peer{};
    int length = sizeof peer;
    server = ::accept(listener->handle(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (server == INVALID_SOCKET) {
      ok = false;
    } else if (ntohs(peer.sin_port) == client_port &&
               peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      break;
    } else {
      ::closesocket(server);
      server = INVALID_SOCKET;
    }
  }
  const int code = ::WSAGetLastError();
  listener.reset();
  if (!ok || server == INVALID_SOCKET) {
    if (client != INVALID_SOCKET) ::closesocket(client);
    ::WSASetLastError(code);
    return false;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(server), HANDLE_FLAG_INHERIT, 0);
  SetNoDelay(client);
  // Wake() must never block: when the reader is behind, one pending byte wakes it as well.
  u_long non_blocking = 1;
  ::ioctlsocket(client, FIONBIO, &non_blocking);
  *first = AdoptSocket(server);
  *second = AdoptSocket(client);
  return true;
}

namespace {
std::atomic<int> failing_wakes{0};
}  // namespace

void FailWakesForTesting(int count) { failing_wakes.store(count); }

bool WakeFailsForTesting() {
  if (failing_wakes.load(std::memory_order_relaxed) > 0 && failing_wakes.fetch_sub(1) > 0) {
    ::WSASetLastError(WSAENOBUFS);
    return true;
  }
  return false;
}

bool Wake(Socket& writer) {
  if (WakeFailsForTesting()) return false;
  const char byte = 1;
  if (::send(writer.handle(), &byte, 1, 0) == 1) return true;
  // A full buffer holds wake-ups the reader has yet to take: this one is among them.
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

bool PeerIsSameUser(const Socket& socket, std::string* who) {
  // Loopback TCP carries no credentials. The peer of an accepted socket presented the token
  // of the endpoint file in this user's profile, which only this user's processes can read.
  if (socket.verified) {
    *who = "a local process that presented the endpoint's token";
    return true;
  }
  *who = "a peer that presented no token";
  return false;
}

namespace {

// Waits until `s` is writable (an accepted socket is non-blocking); false on an error.
bool WaitWritable(SOCKET s) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  return ::select(0, nullptr, &writable, nullptr, nullptr) == 1;
}

// The two parts of a send as Winsock takes them; the count of those to send.
DWORD PartsOf(const void* first, std::size_t first_size, const void* second,
              std::size_t second_size, WSABUF (&parts)[2]) {
  parts[0].buf = static_cast<char*>(const_cast<void*>(first));
  parts[0].len = static_cast<ULONG>(first_size);
  parts[1].buf = static_cast<char*>(const_cast<void*>(second));
  parts[1].len = static_cast<ULONG>(second_size);
  return second_size > 0 ? 2 : 1;
}

}  // namespace

bool SendAll(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size) {
  WSABUF parts[2];
  DWORD count = PartsOf(first, first_size, second, second_size, parts);
  WSABUF* next = parts;
  while (count > 0) {
    DWORD sent = 0;
    if (::WSASend(socket.handle(), next, count, &sent, 0, nullptr, nullptr) != 0) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK && WaitWritable(socket.handle())) continue;
      return false;
    }
    std::size_t left = sent;
    while (count > 0 && left >= next->len) {
      left -= next->len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->buf += left;
      next->len -= static_cast<ULONG>(left);
    }
  }
  return true;
}

void* AllocatePages(std::size_t size) {
  return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FreePages(void* pages, std::size_t /*size*/) {
  if (pages != nullptr) ::VirtualFree(pages, 0, MEM_RELEASE);
}

void ReturnFreedMemory() { ::_heapmin(); }

namespace {

// The bytes the receive watching the socket took ahead, which come before the kernel's; 0 when
// none wait.
long EarlyBytes(Socket& socket, void* buffer, std::size_t size) {
  const std::shared_ptr<PortEntry> watch = socket.port_entry();
  if (!watch) return 0;
  return static_cast<long>(TakeEarlyBytes(*watch, buffer, std::min<std::size_t>(size, INT_MAX)));
}

}  // namespace

long ReceiveNow(Socket& socket, void* buffer, std::size_t size) {
  // The server's sockets are non-blocking (AcceptOrWake made them so).
  const std::shared_ptr<PortEntry> watch = socket.port_entry();
  if (watch && !ReceiveMayFind(*watch)) {
    ::WSASetLastError(WSAEWOULDBLOCK);
    return kWouldBlock;
  }
  // The bytes the watching receive took come first; the kernel is asked for the rest only when
  // it may hold more, in the same call, so that a frame longer than those comes in one piece.
  const std::size_t early = watch ? TakeEarlyBytes(*watch, buffer, size) : 0;
  if (early > 0 && (early == size || !ReceiveMayFind(*watch))) return static_cast<long>(early);
  const int limit = static_cast<int>(std::min<std::size_t>(size - early, INT_MAX));
  const int got = ::recv(socket.handle(), static_cast<char*>(buffer) + early, limit, 0);
  const int code = got < 0 ? ::WSAGetLastError() : 0;
  if (watch && (code == WSAEWOULDBLOCK || (got > 0 && got < limit))) ReceiveEmptied(*watch);
  if (got > 0) return static_cast<long>(early) + got;
  // The end or an error after the early bytes: the next receive finds it again.
  if (early > 0) return static_cast<long>(early);
  if (got == 0) return 0;
  if (code == WSAEWOULDBLOCK) {
    ::WSASetLastError(code);
    return kWouldBlock;
  }
  if (code == WSAESHUTDOWN || code == WSAECONNRESET || code == WSAECONNABORTED) return 0;
  return -1;
}

long SendNow(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size) {
  WSABUF parts[2];
  const DWORD count = PartsOf(first, first_size, second, second_size, parts);
  if (std::shared_ptr<PortEntry> watch = socket.port_entry()) {
    return SendThroughPort(*watch, parts, count);
  }
  // Not watched yet: what the kernel does not take now is sent once the socket is watched.
  DWORD sent = 0;
  if (::WSASend(socket.handle(), parts, count, &sent, 0, nullptr, nullptr) == 0) {
    return static_cast<long>(sent);
  }
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

long ReceiveSome(Socket& socket, void* buffer, std::size_t size) {
  if (const long early = EarlyBytes(socket, buffer, size)) return early;
  const int limit = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  int got;
  // An accepted socket is non-blocking: this one waits all the same.
  while ((got = ::recv(socket.handle(), static_cast<char*>(buffer), limit, 0)) < 0 &&
         ::WSAGetLastError() == WSAEWOULDBLOCK && WaitReadable(socket, -1) > 0) {
  }
  if (got >= 0) return got;
  // After our own ShutdownSocket a receive fails (WSAESHUTDOWN, or the cancelled wait of one
  // that blocked) where POSIX reports the end of the stream; it means the same here.
  const int code = ::WSAGetLastError();
  if (code == WSAESHUTDOWN || code == WSAECONNRESET ||
      (code == WSA_OPERATION_ABORTED && socket.shut)) {
    return 0;
  }
  return -1;
}

long ReceiveWaiting(Socket& socket, void* buffer, std::size_t size) {
  return ReceiveSome(socket, buffer, size);
}

int WaitReadable(Socket& socket, int milliseconds) {
  // select() bounds the wait, not SO_RCVTIMEO: after a receive timeout Winsock leaves the
  // socket in an undefined state, and this one goes on to carry the connection.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket.handle(), &readable);
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = static_cast<long>(milliseconds % 1000) * 1000;
  const int ready = ::select(0, &readable, nullptr, nullptr, milliseconds < 0 ? nullptr : &limit);
  if (ready == SOCKET_ERROR) return socket.shut ? 1 : -1;
  return ready > 0 ? 1 : 0;
}

void SetSendTimeout(Socket& socket, int milliseconds) {
  // After a send timeout Winsock leaves the socket in an undefined state; the connection is
  // closed then, so that does not matter.
  const DWORD limit = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  ::setsockopt(socket.handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
}

void SetReceiveTimeoutForTesting(Socket& socket, int milliseconds) {
  const DWORD limit = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  ::setsockopt(socket.handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
}

void ShutdownSocket(Socket& socket) {
  socket.shut = true;
  ::shutdown(socket.handle(), SD_BOTH);
  // Unlike POSIX, a shutdown does not end a receive or select() already blocked on the
  // socket; cancelling the socket's pending operations does (they fail with
  // WSA_OPERATION_ABORTED). Later ones fail at once with WSAESHUTDOWN.
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket.handle()), nullptr);
}

void ShutdownSendingForTesting(Socket& socket) { ::shutdown(socket.handle(), SD_SEND); }

std::string LastErrorText() { return WsaText(); }

bool LastErrorIsTimeout() { return ::WSAGetLastError() == WSAETIMEDOUT; }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
