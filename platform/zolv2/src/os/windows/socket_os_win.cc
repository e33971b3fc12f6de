// Windows (Winsock2, loopback TCP) implementation of socket_os.h.
//
// Windows has no Unix domain sockets we can rely on (nor can Wine offer them), so a server
// listens on 127.0.0.1 at a port the system picks and publishes it in an endpoint file:
//
//   <%LOCALAPPDATA% | %USERPROFILE% | temp>\zolv2\<logTag>.endpoint,  one line "<port> <token>"
//
// The token is 32 random hex digits, made anew by every listener. A client sends it as the
// first bytes of each connection; the listener closes any connection that does not. Loopback
// TCP has no peer credentials, so the token stands in for them: the endpoint file lives in the
// user's profile, whose ACL grants access to the user (and SYSTEM and administrators) only by
// default, so only this user's processes can read the token and connect.
//
// The low 64 bits of a listener's identity (its fileId) are the first 16 hex digits of its
// token: RemoveEndpoint deletes the file only while it still carries them.
// winsock2.h must come before windows.h, and bcrypt.h after it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "os/socket_os.h"
#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

constexpr std::size_t kTokenSize = 32;  // hex digits
// An honest client sends its token right after connecting; one that does not within this
// time is dropped, so it holds up the accepting thread this long at most.
constexpr int kTokenTimeoutMs = 2000;
// An endpoint file is one short line; anything longer is not ours.
constexpr DWORD kMaxEndpointFileSize = 128;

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

// The state behind a ReadinessWatch (its `poller` is the key of one in the book). Waiting
// threads take turns: the one that finds the socket armed waits in select() on the socket and
// a wake pair; the others wait on `turn`. A poke, or a shutdown of the socket, wakes the one
// in select() through the pair.
struct Watch {
  std::mutex mutex;
  std::condition_variable turn;
  SOCKET socket = INVALID_SOCKET;  // guarded by mutex: filed by the first arming
  bool armed = false;              // guarded by mutex: the next readability is for a waiter
  int pokes = 0;                   // guarded by mutex: pokes not yet taken by a waiter
  bool selecting = false;          // guarded by mutex: a waiter is in select()
  NativeSocket wake_reader = kNoSocket;
  NativeSocket wake_writer = kNoSocket;
};

// What the process knows about its sockets: the token each listener expects, the accepted
// sockets whose peer presented it, the sockets shut down, the watches. Socket entries go when
// the socket is closed (Winsock reuses handle values).
struct SocketBook {
  std::mutex mutex;
  std::map<SOCKET, std::string> tokens;                      // guarded by mutex
  std::set<SOCKET> verified;                                 // guarded by mutex
  std::set<SOCKET> shut;                                     // guarded by mutex
  std::map<int, std::shared_ptr<Watch>> watches;             // guarded by mutex
  std::map<SOCKET, std::shared_ptr<Watch>> watch_of_socket;  // guarded by mutex
  int next_watch = 0;                                        // guarded by mutex
};

SocketBook& Book() {
  // Never destroyed: sockets may be closed from static destructors of other libraries.
  static SocketBook* book = new SocketBook;
  return *book;
}

bool IsShut(SOCKET s) {
  SocketBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  return book.shut.count(s) != 0;
}

std::shared_ptr<Watch> FindWatch(const ReadinessWatch& handle) {
  SocketBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  auto found = book.watches.find(handle.poller);
  return found == book.watches.end() ? nullptr : found->second;
}

// A TCP socket that child processes do not inherit (each connection has one owner).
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

bool ConnectLoopback(SOCKET s, std::uint16_t port) {
  const sockaddr_in address = Loopback(port);
  return ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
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

std::string EnvironmentValue(const char* name) {
  char buffer[MAX_PATH + 1];
  const DWORD length = ::GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return std::string();
  return std::string(buffer, length);
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

bool RandomToken(std::string* token, std::string* error) {
  unsigned char bytes[kTokenSize / 2];
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    *error = "no random token: BCryptGenRandom failed with status " +
             std::to_string(static_cast<unsigned long>(status));
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char byte : bytes) {
    token->push_back(kHex[byte >> 4]);
    token->push_back(kHex[byte & 15]);
  }
  return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::uint64_t FileIdOf(const std::string& token) {
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 16 && i < token.size(); ++i) {
    const char c = token[i];
    id = (id << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return id;
}

struct EndpointFile {
  std::uint16_t port = 0;
  std::string token;
};

enum class FileStatus { kRead, kMissing, kGarbage, kUnreadable };

// "<port> <token>", an optional line end, nothing else.
bool ParseEndpointText(const std::string& text, EndpointFile* file) {
  std::size_t at = 0;
  unsigned long port = 0;
  while (at < text.size() && at < 5 && text[at] >= '0' && text[at] <= '9') {
    port = port * 10 + static_cast<unsigned long>(text[at] - '0');
    ++at;
  }
  if (at == 0 || port == 0 || port > 65535 || at >= text.size() || text[at] != ' ') return false;
  ++at;
  if (text.size() - at < kTokenSize) return false;
  std::string token = text.substr(at, kTokenSize);
  if (!std::all_of(token.begin(), token.end(), IsHexDigit)) return false;
  const std::string rest = text.substr(at + kTokenSize);
  if (!rest.empty() && rest != "\n" && rest != "\r\n") return false;
  file->port = static_cast<std::uint16_t>(port);
  file->token = std::move(token);
  return true;
}

FileStatus ReadEndpointFile(const std::string& path, EndpointFile* file, std::string* error) {
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileStatus::kMissing;
    *error = "cannot read \"" + path + "\": " + ErrorText(code);
    return FileStatus::kUnreadable;
  }
  char buffer[kMaxEndpointFileSize + 1];
  DWORD total = 0;
  DWORD got = 0;
  bool ok = true;
  while (total < sizeof buffer &&
         (ok = ::ReadFile(handle, buffer + total, sizeof buffer - total, &got, nullptr) != 0) &&
         got > 0) {
    total += got;
  }
  const DWORD code = ::GetLastError();
  ::CloseHandle(handle);
  if (!ok) {
    *error = "cannot read \"" + path + "\": " + ErrorText(code);
    return FileStatus::kUnreadable;
  }
  if (total > kMaxEndpointFileSize || !ParseEndpointText(std::string(buffer, total), file)) {
    return FileStatus::kGarbage;
  }
  return FileStatus::kRead;
}

// Writes `text` to a fresh file beside `path`, then moves it into place, so a reader sees the
// old file or the whole new one. Without `replace`, an existing file wins (false with
// `*existed`): another server got there first.
bool WriteEndpointFile(const std::string& path, const std::string& text, bool replace,
                       bool* existed, std::string* error) {
  static std::atomic<unsigned> counter{0};
  *existed = false;
  const std::string temp = path + "." + std::to_string(::GetCurrentProcessId()) + "." +
                           std::to_string(++counter) + ".tmp";
  HANDLE handle = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = "cannot write \"" + temp + "\": " + Win32Text();
    return false;
  }
  DWORD written = 0;
  const bool wrote =
      ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
      written == text.size();
  const DWORD write_code = ::GetLastError();
  ::CloseHandle(handle);
  if (!wrote) {
    ::DeleteFileA(temp.c_str());
    *error = "cannot write \"" + temp + "\": " + ErrorText(write_code);
    return false;
  }
  if (::MoveFileExA(temp.c_str(), path.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0) == 0) {
    const DWORD code = ::GetLastError();
    ::DeleteFileA(temp.c_str());
    if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
      *existed = true;
    } else {
      *error = "cannot put the endpoint file in place: " + ErrorText(code);
    }
    return false;
  }
  return true;
}

// True when something accepts a connection at the loopback `port`.
bool PortAnswers(std::uint16_t port) {
  SOCKET probe = NewTcpSocket();
  if (probe == INVALID_SOCKET) return false;
  const bool answered = ConnectLoopback(probe, port);
  ::closesocket(probe);
  return answered;
}

enum class TokenRead { kGot, kEmpty, kShort, kTimedOut, kFailed };

// Reads the kTokenSize bytes a client sends first, within kTokenTimeoutMs. select() bounds
// the wait instead of SO_RCVTIMEO: after a receive timeout Winsock leaves the socket in an
// undefined state, and this one may go on to carry the connection.
TokenRead ReadToken(SOCKET s, std::string* token, std::string* error) {
  char buffer[kTokenSize];
  std::size_t got = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kTokenTimeoutMs);
  while (got < kTokenSize) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return TokenRead::kTimedOut;
    timeval limit{};
    limit.tv_sec = static_cast<long>(left.count() / 1000000);
    limit.tv_usec = static_cast<long>(left.count() % 1000000);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR) {
      *error = "select: " + WsaText();
      return TokenRead::kFailed;
    }
    if (ready == 0) return TokenRead::kTimedOut;
    const int n = ::recv(s, buffer + got, static_cast<int>(kTokenSize - got), 0);
    if (n == 0) return got == 0 ? TokenRead::kEmpty : TokenRead::kShort;
    if (n < 0) {
      *error = WsaText();
      return TokenRead::kFailed;
    }
    got += static_cast<std::size_t>(n);
  }
  token->assign(buffer, kTokenSize);
  return TokenRead::kGot;
}

// Compares without stopping at the first difference, so the time taken tells nothing.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

std::string DefaultEndpoint(const std::string& logTag, bool create) {
  if (logTag.empty() || logTag == "." || logTag == ".." ||
      logTag.find_first_of(std::string("\\/:*?\"<>|\0", 10)) != std::string::npos ||
      std::any_of(logTag.begin(), logTag.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 32; })) {
    throw ConnectError("zolv2: log tag \"" + logTag + "\" cannot name an endpoint");
  }
  // The user's local application data, else the profile itself: both are private to the
  // user by their default ACL, which is what keeps the token to this user.
  std::string base = EnvironmentValue("LOCALAPPDATA");
  if (base.empty()) base = EnvironmentValue("USERPROFILE");
  if (base.empty()) {
    char buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathA(sizeof buffer, buffer);
    if (length == 0 || length >= sizeof buffer) {
      throw ConnectError(
          "zolv2: no directory for endpoints: LOCALAPPDATA, USERPROFILE and the "
          "temporary directory are all unknown");
    }
    base.assign(buffer, length);
  }
  const std::string dir = WithoutTrailingSeparators(base) + "\\zolv2";
  // Made with the ACL it inherits from the profile.
  if (create && ::CreateDirectoryA(dir.c_str(), nullptr) == 0 &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    throw ConnectError("zolv2: cannot make endpoint directory \"" + dir + "\": " + Win32Text());
  }
  const DWORD attributes = ::GetFileAttributesA(dir.c_str());
  // A client may look before any server made the directory: connecting then fails plainly.
  if (attributes != INVALID_FILE_ATTRIBUTES && ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                                                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    throw ConnectError("zolv2: endpoint directory \"" + dir +
                       "\" is not a plain directory (a file or a link is there)");
  }
  return dir + "\\" + logTag + ".endpoint";
}

NativeSocket ConnectToEndpoint(const std::string& path, std::string* error) {
  if (!EnsureWinsock(error)) return kNoSocket;
  EndpointFile file;
  std::string problem;
  switch (ReadEndpointFile(path, &file, &problem)) {
    case FileStatus::kRead:
      break;
    case FileStatus::kMissing:
      *error = "cannot connect to \"" + path + "\": no endpoint file there (no server listens)";
      return kNoSocket;
    case FileStatus::kGarbage:
      *error = "cannot connect to \"" + path + "\": it is not an endpoint file";
      return kNoSocket;
    case FileStatus::kUnreadable:
      *error = problem;
      return kNoSocket;
  }
  SOCKET s = NewTcpSocket();
  if (s == INVALID_SOCKET) {
    *error = "cannot make a socket: " + WsaText();
    return kNoSocket;
  }
  SetNoDelay(s);
  if (!ConnectLoopback(s, file.port)) {
    *error = "cannot connect to \"" + path + "\" (127.0.0.1:" + std::to_string(file.port) +
             "): " + WsaText();
    ::closesocket(s);
    return kNoSocket;
  }
  if (!SendAll(s, file.token.data(), file.token.size(), nullptr, 0)) {
    *error = "cannot send the token to \"" + path + "\": " + WsaText();
    ::closesocket(s);
    return kNoSocket;
  }
  return s;
}

ListeningEndpoint ListenAtEndpoint(const std::string& path) {
  std::string error;
  if (!EnsureWinsock(&error)) throw ConnectError("zolv2: " + error);
  SOCKET s = NewTcpSocket();
  if (s == INVALID_SOCKET) throw ConnectError("zolv2: cannot make a socket: " + WsaText());
  auto fail = [&](const std::string& text) {
    ::closesocket(s);
    throw ConnectError("zolv2: cannot listen at \"" + path + "\": " + text);
  };
  // No other socket may take our port while we hold it, not even with SO_REUSEADDR.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  const sockaddr_in any_port = Loopback(0);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0) {
    fail("bind: " + WsaText());
  }
  if (::listen(s, SOMAXCONN) != 0) fail("listen: " + WsaText());
  const std::uint16_t port = LocalPort(s);
  if (port == 0) fail("getsockname: " + WsaText());
  std::string token;
  if (!RandomToken(&token, &error)) fail(error);
  const std::string text = std::to_string(port) + " " + token + "\n";

  // Another server may come and go between the look and the write: look again then.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 3) fail("the endpoint file keeps changing under us");
    EndpointFile existing;
    bool replace = false;
    switch (ReadEndpointFile(path, &existing, &error)) {
      case FileStatus::kMissing:
        break;
      case FileStatus::kGarbage:
        replace = true;  // not a file a server of ours would leave: nobody's
        break;
      case FileStatus::kRead:
        if (PortAnswers(existing.port)) {
          fail("a live server holds it (port " + std::to_string(existing.port) + ")");
        }
        replace = true;  // its server died without removing it
        break;
      case FileStatus::kUnreadable:
        fail(error);
    }
    bool existed = false;
    if (WriteEndpointFile(path, text, replace, &existed, &error)) break;
    if (!existed) fail(error);
  }
  {
    SocketBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    book.tokens[s] = token;
  }
  return ListeningEndpoint{s, FileIdOf(token)};
}

void RemoveEndpoint(const std::string& path, std::uint64_t fileId) {
  EndpointFile file;
  std::string ignored;
  if (ReadEndpointFile(path, &file, &ignored) == FileStatus::kRead &&
      FileIdOf(file.token) == fileId) {
    ::DeleteFileA(path.c_str());
  }
}

NativeSocket AcceptOrWake(NativeSocket listener, NativeSocket wake, bool* woken,
                          std::string* error) {
  *woken = false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(listener), &readable);
  FD_SET(static_cast<SOCKET>(wake), &readable);
  if (::select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR) {
    *error = "select: " + WsaText();
    return kNoSocket;
  }
  if (FD_ISSET(static_cast<SOCKET>(wake), &readable)) {
    *woken = true;
    return kNoSocket;
  }
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    // A client that gave up before we took it is no error of ours.
    const int code = ::WSAGetLastError();
    if (code != WSAECONNRESET && code != WSAEINTR && code != WSAEWOULDBLOCK) {
      *error = "accept: " + WsaText();
    }
    return kNoSocket;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  SetNoDelay(s);
  std::string expected;
  {
    SocketBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    auto found = book.tokens.find(static_cast<SOCKET>(listener));
    if (found != book.tokens.end()) expected = found->second;
  }
  std::string token;
  std::string problem;
  const TokenRead read = ReadToken(s, &token, &problem);
  if (read == TokenRead::kEmpty) {
    // Connected and went without a byte: a server looking whether this endpoint is alive.
    ::closesocket(s);
    return kNoSocket;
  }
  if (read != TokenRead::kGot || expected.empty() || !SameToken(token, expected)) {
    std::string why;
    switch (read) {
      case TokenRead::kGot:
        why = "it sent a wrong token";
        break;
      case TokenRead::kShort:
        why = "it closed the connection inside the token";
        break;
      case TokenRead::kTimedOut:
        why = "it sent no token within " + std::to_string(kTokenTimeoutMs) + " ms";
        break;
      default:
        why = "its token could not be read: " + problem;
        break;
    }
    *error = "refused a connection from " + PeerText(s) + ": " + why +
             "; only this user's processes, which can read the endpoint file, may connect";
    ::closesocket(s);
    return kNoSocket;
  }
  {
    SocketBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    book.verified.insert(s);
  }
  return s;
}

bool MakeWakePair(NativeSocket* reader, NativeSocket* writer) {
  std::string error;
  if (!EnsureWinsock(&error)) return false;
  SOCKET listener = NewTcpSocket();
  if (listener == INVALID_SOCKET) return false;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  const sockaddr_in any_port = Loopback(0);
  bool ok = ::bind(listener, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) == 0 &&
            ::listen(listener, 1) == 0;
  const std::uint16_t port = ok ? LocalPort(listener) : 0;
  ok = ok && port != 0 && (client = NewTcpSocket()) != INVALID_SOCKET &&
       ConnectLoopback(client, port);
  // Another local process could connect first: take only the connection we made.
  const std::uint16_t client_port = ok ? LocalPort(client) : 0;
  for (int tries = 0; ok && tries < 4; ++tries) {
    sockaddr_in peer{};
    int length = sizeof peer;
    server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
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
  ::closesocket(listener);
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
  *reader = server;
  *writer = client;
  return true;
}

void Wake(NativeSocket writer) {
  const char byte = 1;
  ::send(static_cast<SOCKET>(writer), &byte, 1, 0);
}

bool PeerIsSameUser(NativeSocket socket, std::string* who) {
  // Loopback TCP carries no credentials. The peer of an accepted socket presented the token
  // of the endpoint file in this user's profile, which only this user's processes can read.
  SocketBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  if (book.verified.count(static_cast<SOCKET>(socket)) != 0) {
    *who = "a local process that presented the endpoint's token";
    return true;
  }
  *who = "a peer that presented no token";
  return false;
}

bool SendAll(NativeSocket socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size) {
  WSABUF parts[2];
  parts[0].buf = static_cast<char*>(const_cast<void*>(first));
  parts[0].len = static_cast<ULONG>(first_size);
  parts[1].buf = static_cast<char*>(const_cast<void*>(second));
  parts[1].len = static_cast<ULONG>(second_size);
  WSABUF* next = parts;
  DWORD count = second_size > 0 ? 2 : 1;
  while (count > 0) {
    DWORD sent = 0;
    if (::WSASend(static_cast<SOCKET>(socket), next, count, &sent, 0, nullptr, nullptr) != 0) {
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

long ReceiveSome(NativeSocket socket, void* buffer, std::size_t size) {
  const int limit = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int got = ::recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), limit, 0);
  if (got >= 0) return got;
  // After our own ShutdownSocket a receive fails (WSAESHUTDOWN, or the cancelled wait of one
  // that blocked) where POSIX reports the end of the stream; it means the same here.
  const int code = ::WSAGetLastError();
  if (code == WSAESHUTDOWN || (code == WSA_OPERATION_ABORTED && IsShut(socket))) return 0;
  return -1;
}

bool OpenReadinessWatch(ReadinessWatch* handle) {
  auto watch = std::make_shared<Watch>();
  if (!MakeWakePair(&watch->wake_reader, &watch->wake_writer)) return false;
  SocketBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  handle->poller = book.next_watch++;
  if (book.next_watch < 0) book.next_watch = 0;
  handle->poke = -1;
  book.watches[handle->poller] = std::move(watch);
  return true;
}

void CloseReadinessWatch(ReadinessWatch* handle) {
  if (handle->poller < 0) return;
  std::shared_ptr<Watch> watch;
  {
    SocketBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    auto found = book.watches.find(handle->poller);
    if (found != book.watches.end()) {
      watch = std::move(found->second);
      book.watches.erase(found);
      for (auto it = book.watch_of_socket.begin(); it != book.watch_of_socket.end();) {
        it = it->second == watch ? book.watch_of_socket.erase(it) : std::next(it);
      }
    }
  }
  handle->poller = handle->poke = -1;
  if (!watch) return;
  CloseSocket(watch->wake_reader);
  CloseSocket(watch->wake_writer);
}

Readiness WaitForReadiness(const ReadinessWatch& handle) {
  std::shared_ptr<Watch> watch = FindWatch(handle);
  if (!watch) {
    ::WSASetLastError(WSAENOTSOCK);
    return Readiness::kFailed;
  }
  std::unique_lock<std::mutex> lock(watch->mutex);
  for (;;) {
    if (watch->pokes > 0) {
      --watch->pokes;
      // Whoever waits next watches the socket in our place.
      if (watch->armed && !watch->selecting) watch->turn.notify_one();
      return Readiness::kPoke;
    }
    if (watch->armed && IsShut(watch->socket)) {
      watch->armed = false;
      return Readiness::kSocket;
    }
    if (!watch->armed || watch->selecting) {
      watch->turn.wait(lock);
      continue;
    }
    watch->selecting = true;
    const SOCKET socket = watch->socket;
    const SOCKET wake = static_cast<SOCKET>(watch->wake_reader);
    lock.unlock();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    FD_SET(wake, &readable);
    const int ready = ::select(0, &readable, nullptr, nullptr, nullptr);
    const int code = ::WSAGetLastError();
    if (ready > 0 && FD_ISSET(wake, &readable)) {
      char drained[64];
      ::recv(wake, drained, sizeof drained, 0);
    }
    lock.lock();
    watch->selecting = false;
    if (ready == SOCKET_ERROR) {
      // A shutdown cancels the select; the loop then finds the socket shut.
      if (IsShut(socket)) continue;
      if (watch->armed) watch->turn.notify_one();
      ::WSASetLastError(code);
      return Readiness::kFailed;
    }
    if (FD_ISSET(socket, &readable)) {
      watch->armed = false;
      return Readiness::kSocket;
    }
  }
}

bool ArmSocketWatch(const ReadinessWatch& handle, NativeSocket socket) {
  std::shared_ptr<Watch> watch = FindWatch(handle);
  if (!watch) {
    ::WSASetLastError(WSAENOTSOCK);
    return false;
  }
  {
    SocketBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    book.watch_of_socket[static_cast<SOCKET>(socket)] = watch;
  }
  std::lock_guard<std::mutex> lock(watch->mutex);
  watch->socket = static_cast<SOCKET>(socket);
  watch->armed = true;
  if (!watch->selecting) watch->turn.notify_one();
  return true;
}

bool Poke(const ReadinessWatch& handle) {
  std::shared_ptr<Watch> watch = FindWatch(handle);
  if (!watch) {
    ::WSASetLastError(WSAENOTSOCK);
    return false;
  }
  std::lock_guard<std::mutex> lock(watch->mutex);
  ++watch->pokes;
  if (watch->selecting) {
    Wake(watch->wake_writer);
  } else {
    watch->turn.notify_one();
  }
  return true;
}

// The poke was counted off when WaitForReadiness returned it.
void TakePoke(const ReadinessWatch&) {}

void SetReceiveTimeout(NativeSocket socket, int milliseconds) {
  const DWORD limit = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&limit), sizeof limit);
}

void ShutdownSocket(NativeSocket socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  std::shared_ptr<Watch> watch;
  {
    SocketBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    book.shut.insert(s);
    auto found = book.watch_of_socket.find(s);
    if (found != book.watch_of_socket.end()) watch = found->second;
  }
  ::shutdown(s, SD_BOTH);
  // Unlike POSIX, a shutdown does not end a receive or select() already blocked on the
  // socket; cancelling the socket's pending operations does (they fail with
  // WSA_OPERATION_ABORTED). Later ones fail at once with WSAESHUTDOWN.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
  if (watch) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    if (watch->selecting) Wake(watch->wake_writer);
    watch->turn.notify_one();
  }
}

void CloseSocket(NativeSocket socket) {
  if (socket == kNoSocket) return;
  {
    SocketBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    book.tokens.erase(static_cast<SOCKET>(socket));
    book.verified.erase(static_cast<SOCKET>(socket));
    book.shut.erase(static_cast<SOCKET>(socket));
    book.watch_of_socket.erase(static_cast<SOCKET>(socket));
  }
  ::closesocket(static_cast<SOCKET>(socket));
}

std::string LastErrorText() { return WsaText(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
