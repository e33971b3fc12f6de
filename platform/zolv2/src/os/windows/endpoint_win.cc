// Endpoints on Windows: a server listens on 127.0.0.1 at a port the system picks and publishes
// it in an endpoint file,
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
#include "os/windows/socket_win.h"

// bcrypt.h must come after windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <utility>

#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

constexpr std::size_t kTokenSize = 32;  // hex digits
// An endpoint file is one short line; anything longer is not ours.
constexpr DWORD kMaxEndpointFileSize = 128;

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
// One that does not answer within `timeoutMs` may be a live server with a full backlog: it
// counts as answering.
bool PortAnswers(std::uint16_t port, int timeoutMs) {
  SocketPtr probe = AdoptSocket(NewTcpSocket());
  if (!probe) return false;
  return ConnectLoopback(probe->handle(), port, timeoutMs) || ::WSAGetLastError() == WSAETIMEDOUT;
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

std::atomic<void (*)()> endpoint_gap_hook{nullptr};

// Holds `<path>.lock` open for itself alone (no sharing): servers starting, and stopping, at
// one path take turns, so that the look for a stale endpoint file and the writing of ours are
// one step. When the lock cannot be had at all, nothing is held; when another process held it
// all of `waitMs`, nothing is held and busy() says so.
class EndpointLock {
 public:
  EndpointLock(const std::string& path, int waitMs) {
    const std::string lock_path = path + ".lock";
    for (int waited = 0;; waited += 10) {
      handle_ = ::CreateFileA(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION) return;
      if (waited >= waitMs) break;
      ::Sleep(10);
    }
    busy_ = true;
  }
  bool busy() const { return busy_; }
  ~EndpointLock() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  EndpointLock(const EndpointLock&) = delete;
  EndpointLock& operator=(const EndpointLock&) = delete;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool busy_ = false;
};

// A client may look before any server made the directory: connecting then fails plainly.
// Anything else there than a plain directory (a file, a link elsewhere) is refused.
void CheckPlainDirectory(const std::string& dir) {
  const DWORD attributes = ::GetFileAttributesA(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                                                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    throw ConnectError("zolv2: endpoint directory \"" + dir +
                       "\" is not a plain directory (a file or a link is there)");
  }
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
  CheckPlainDirectory(dir);
  return dir + "\\" + logTag + ".endpoint";
}

std::string ChosenEndpoint(const std::string& address, bool create) {
  // A relative path would follow each process's working directory: a server and its clients
  // would meet only by chance. Absolute: a drive and a separator, or a UNC path.
  const auto separator_at = [&address](std::size_t i) {
    return address.size() > i && (address[i] == '\\' || address[i] == '/');
  };
  const bool drive = address.size() >= 3 && std::isalpha(static_cast<unsigned char>(address[0])) &&
                     address[1] == ':' && separator_at(2);
  if (!drive && !(separator_at(0) && separator_at(1))) {
    throw ConnectError(RelativeEndpointText(address));
  }
  const std::string::size_type separator = address.find_last_of("\\/");
  const std::string dir = separator == std::string::npos ? "." : address.substr(0, separator);
  if (create && !dir.empty() && ::CreateDirectoryA(dir.c_str(), nullptr) == 0 &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    throw ConnectError("zolv2: cannot make endpoint directory \"" + dir + "\": " + Win32Text());
  }
  CheckPlainDirectory(dir);
  return address;
}

void SetEndpointGapHookForTesting(void (*hook)()) { endpoint_gap_hook.store(hook); }

SocketPtr ConnectToEndpoint(const std::string& path, std::string* error, int timeoutMs) {
  if (!EnsureWinsock(error)) return nullptr;
  EndpointFile file;
  std::string problem;
  switch (ReadEndpointFile(path, &file, &problem)) {
    case FileStatus::kRead:
      break;
    case FileStatus::kMissing:
      *error = "cannot connect to \"" + path + "\": no endpoint file there (no server listens)";
      return nullptr;
    case FileStatus::kGarbage:
      *error = "cannot connect to \"" + path + "\": it is not an endpoint file";
      return nullptr;
    case FileStatus::kUnreadable:
      *error = problem;
      return nullptr;
  }
  SocketPtr socket = AdoptSocket(NewTcpSocket());
  if (!socket) {
    *error = "cannot make a socket: " + WsaText();
    return nullptr;
  }
  SetNoDelay(socket->handle());
  if (!ConnectLoopback(socket->handle(), file.port, timeoutMs)) {
    *error = "cannot connect to \"" + path + "\" (127.0.0.1:" + std::to_string(file.port) +
             "): " + WsaText();
    return nullptr;
  }
  if (!SendAll(*socket, file.token.data(), file.token.size(), nullptr, 0)) {
    *error = "cannot send the token to \"" + path + "\": " + WsaText();
    return nullptr;
  }
  return socket;
}

ListeningEndpoint ListenAtEndpoint(const std::string& path, int probeTimeoutMs, int lockWaitMs) {
  std::string error;
  if (!EnsureWinsock(&error)) throw ConnectError("zolv2: " + error);
  SocketPtr socket = AdoptSocket(NewTcpSocket());
  if (!socket) throw ConnectError("zolv2: cannot make a socket: " + WsaText());
  const SOCKET s = socket->handle();
  auto fail = [&](const std::string& text) {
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

  // Servers starting at once take turns from the look to the write; one that comes and goes
  // without the lock (an older runtime) makes us look again.
  const EndpointLock lock(path, lockWaitMs);
  if (lock.busy()) {
    fail("another process has held \"" + path + ".lock\" for " + std::to_string(lockWaitMs) +
         " ms (a server starting or stopping there); nothing was taken");
  }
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
        if (PortAnswers(existing.port, probeTimeoutMs)) {
          fail("a live server holds it (port " + std::to_string(existing.port) + ")");
        }
        replace = true;  // its server died without removing it
        break;
      case FileStatus::kUnreadable:
        fail(error);
    }
    if (void (*hook)() = endpoint_gap_hook.load()) hook();
    bool existed = false;
    if (WriteEndpointFile(path, text, replace, &existed, &error)) break;
    if (!existed) fail(error);
  }
  const std::uint64_t file_id = FileIdOf(token);
  socket->token = std::move(token);
  return ListeningEndpoint{std::move(socket), file_id};
}

void RemoveEndpoint(const std::string& path, std::uint64_t fileId, int lockWaitMs) {
  const EndpointLock lock(path, lockWaitMs);
  if (lock.busy()) return;
  EndpointFile file;
  std::string ignored;
  if (ReadEndpointFile(path, &file, &ignored) == FileStatus::kRead &&
      FileIdOf(file.token) == fileId) {
    ::DeleteFileA(path.c_str());
  }
}

PeerCheck CheckAcceptedPeerNow(Socket& socket, std::string* who) {
  if (socket.verified) return PeerCheck::kPassed;
  // The token comes as the first bytes of the stream; what has come so far waits in the socket.
  std::string why;
  while (socket.received_token.size() < kTokenSize) {
    char buffer[kTokenSize];
    const long got = ReceiveNow(socket, buffer, kTokenSize - socket.received_token.size());
    if (got == kWouldBlock) {
      *who = PeerText(socket.handle()) +
             (socket.received_token.empty()
                  ? std::string(" (it sent no token")
                  : " (it sent " + std::to_string(socket.received_token.size()) +
                        " bytes of its token only");
      return PeerCheck::kWaiting;
    }
    if (got == 0 && socket.received_token.empty()) return PeerCheck::kGone;
    if (got <= 0) {
      why = got == 0 ? "it closed the connection inside the token"
                     : "its token could not be read: " + WsaText();
      break;
    }
    socket.received_token.append(buffer, static_cast<std::size_t>(got));
  }
  if (why.empty()) {
    if (!socket.token.empty() && SameToken(socket.received_token, socket.token)) {
      socket.verified = true;
      socket.received_token.clear();
      return PeerCheck::kPassed;
    }
    why = "it sent a wrong token";
  }
  *who = PeerText(socket.handle()) + " (" + why +
         "; only this user's processes can read the endpoint file)";
  return PeerCheck::kRefused;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
