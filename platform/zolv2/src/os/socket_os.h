// The operating system's side of the local socket transport: endpoints, stream sockets,
// credentials, and the readiness of a socket for the threads that wait for it. Everything the
// rest of the transport needs of the OS goes through this header; each OS defines the two
// opaque types below with the state it needs (Linux: os/linux/, Windows: os/windows/).
//
// A Socket is owned by the SocketPtr that holds it and closed when that goes; a ReadinessSet
// likewise by its ReadinessSetPtr. The functions are thread-safe as far as they say: any
// thread may ShutdownSocket while others block on the socket (it wakes them), a socket is
// destroyed only when no other thread uses it.
#ifndef ZOLV2_SRC_OS_SOCKET_OS_H_
#define ZOLV2_SRC_OS_SOCKET_OS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// One stream socket, listening or connected, with what the OS side knows about it.
class Socket;
struct SocketCloser {
  void operator()(Socket* socket) const;
};
using SocketPtr = std::unique_ptr<Socket, SocketCloser>;

// The default endpoint of `logTag`: <dir>/<logTag>.sock, with <dir> the user's private
// runtime directory. With `create`, the directory is made (owner-only) if missing. Throws
// ConnectError when the directory is unsafe (another owner, group or other access) or
// cannot be made, or when the tag cannot name a file.
std::string DefaultEndpoint(const std::string& logTag, bool create);
// The endpoint a program chose (SetEndpoint): its directory passes the default's checks (made
// when `create`, by a server); throws ConnectError when it does not.
std::string ChosenEndpoint(const std::string& address, bool create);

// How long connecting may take. A live local server's kernel completes a connection at once,
// without the server's help, unless its backlog is full: a server that stopped accepting
// (stopped, or hung) is not waited for longer than this, neither by a client nor by a server
// probing whether the endpoint is alive.
constexpr int kConnectTimeoutMs = 5000;

// A connected stream socket to the endpoint at `path`, within `timeoutMs`, or null with
// `error` set (the text names the path). The peer's user is checked: a server of another user
// is refused.
SocketPtr ConnectToEndpoint(const std::string& path, std::string* error,
                            int timeoutMs = kConnectTimeoutMs);

struct ListeningEndpoint {
  SocketPtr socket;
  std::uint64_t fileId = 0;  // identifies the endpoint file this socket was bound to
};

// A listening socket bound at `path` (owner-only), replacing a stale endpoint a dead server
// left. Throws ConnectError naming the path when a live server holds it (one that does not
// answer the probe within `probeTimeoutMs` counts as live), when something that is not a
// socket is there, or when binding fails. Servers starting at once at one path take turns
// (a lock beside the endpoint): exactly one of them gets it.
ListeningEndpoint ListenAtEndpoint(const std::string& path, int probeTimeoutMs = kConnectTimeoutMs);

// Called by ListenAtEndpoint between taking the endpoint and listening on it (null: nothing),
// where a server starting at the same time would once find it stale.
void SetEndpointGapHookForTesting(void (*hook)());

// Removes the endpoint file at `path` if it is still the one of `fileId` (a later server may
// have replaced it).
void RemoveEndpoint(const std::string& path, std::uint64_t fileId);

enum class AcceptStatus {
  kAccepted,   // the socket returned is the next client's
  kWoken,      // `wake` became readable
  kNone,       // nothing to do: the client gave up before it was taken
  kExhausted,  // no descriptor was free: one waiting client was closed if the listener's
               // spare descriptor allowed it (the caller backs off before accepting again)
  kFailed,     // `error` says why
};

// Waits for a connection on `listener` or a wake-up on `wake`; the socket is non-null only
// with kAccepted. A listening socket keeps one spare descriptor, so that a process out of
// descriptors can still take a waiting client and close it, rather than leave it hanging.
SocketPtr AcceptOrWake(Socket& listener, Socket& wake, AcceptStatus* status, std::string* error);

// A pair of connected sockets, false on failure. Used to wake a thread blocked in
// AcceptOrWake: Wake on `*second` makes `*first` readable, and never blocks.
bool MakeSocketPair(SocketPtr* first, SocketPtr* second);
void Wake(Socket& writer);

// True when the peer of `socket` runs as this process's user; `who` describes the peer.
bool PeerIsSameUser(const Socket& socket, std::string* who);

// Checks the peer of a socket AcceptOrWake returned, within `milliseconds`: its credentials
// (Linux), or the token of the endpoint file it must send first (Windows). False with `who`
// describing the peer when it is not this user's, or with `who` empty when it went without a
// byte (a server probing whether this one is alive).
bool CheckAcceptedPeer(Socket& socket, int milliseconds, std::string* who);

// Sends all of `first` then all of `second` (either may be empty), without raising SIGPIPE.
// False when the connection is broken.
bool SendAll(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size);

// Receives up to `size` bytes: the count, 0 at the end of the stream (closed or reset by the
// peer: a peer that leaves with bytes of ours unread resets it), -1 on an error (a receive
// timeout included).
long ReceiveSome(Socket& socket, void* buffer, std::size_t size);

// Waits until `socket` is readable (bytes, the end of the stream, or a shutdown): 1, or 0 when
// `milliseconds` passed first, -1 on an error.
int WaitReadable(Socket& socket, int milliseconds);

// Receives as ReceiveSome does, but waits at most `milliseconds` (above 0) for the first byte:
// kReceiveTimedOut when none came by then. Called by the socket's one reader; on Linux it is one
// receive under a receive timeout kept on the socket (ReceiveSome then waits on through it),
// elsewhere a WaitReadable and a receive.
constexpr long kReceiveTimedOut = -2;
long ReceiveWithin(Socket& socket, void* buffer, std::size_t size, int milliseconds);

// Limits how long a send may block (0: no limit); SendAll then fails, LastErrorIsTimeout.
void SetSendTimeout(Socket& socket, int milliseconds);

// Limits how long a receive may block (0: no limit), for a test's raw client that must not
// wait for ever; the transport bounds its waits with WaitReadable instead.
void SetReceiveTimeoutForTesting(Socket& socket, int milliseconds);

// Ends both directions; threads blocked on the socket return at once.
void ShutdownSocket(Socket& socket);
// Ends the sending direction only, as a client that has said all it will say.
void ShutdownSendingForTesting(Socket& socket);

// One readiness set for a pool of threads that serve many sockets: each socket is armed
// one-shot, so one readability wakes exactly one waiting thread, which then holds that socket
// until it arms it again. A wake-up counts: each WakeOne lets one waiter return kWoken (a
// waiter may also return kWoken for nothing, and looks at its pool's state again).
class ReadinessSet;
struct ReadinessSetCloser {
  void operator()(ReadinessSet* set) const;
};
using ReadinessSetPtr = std::unique_ptr<ReadinessSet, ReadinessSetCloser>;

enum class Readiness {
  kSocket,    // the socket of `key` is readable or shut down; it is disarmed
  kWoken,     // a WakeOne (or nothing: look again)
  kTimedOut,  // the time passed
  kFailed,    // waiting failed; LastErrorText says why
};

// An empty set, or null on failure (LastErrorText says why).
ReadinessSetPtr OpenReadinessSet();
// Arms `socket` one-shot under `key` (filing it the first time); wakes a waiter at once if the
// socket is readable. The socket stays filed until Unwatch, which comes before it is closed.
bool ArmSocket(ReadinessSet& set, Socket& socket, std::uint64_t key);
void Unwatch(ReadinessSet& set, Socket& socket);
// Blocks until this thread is the one woken, or `milliseconds` passed (negative: no limit).
// Any number of threads may wait at once.
Readiness WaitForReadiness(ReadinessSet& set, int milliseconds, std::uint64_t* key);
// Lets one waiter (now or the next one to wait) return kWoken.
bool WakeOne(ReadinessSet& set);

// The text of the last OS error of this thread.
std::string LastErrorText();
// Whether the last OS error of this thread is a send or receive timeout.
bool LastErrorIsTimeout();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_SOCKET_OS_H_
