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
// The endpoint a program chose (SetEndpoint): an absolute path whose directory passes the
// default's checks (made when `create`, by a server); throws ConnectError when it does not.
std::string ChosenEndpoint(const std::string& address, bool create);
// The refusal of a relative chosen endpoint.
inline std::string RelativeEndpointText(const std::string& address) {
  return "zolv2: endpoint \"" + address +
         "\" (ZOLV2_ENDPOINT or SetEndpoint) is a relative path; give an absolute one";
}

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

// How long a server starting or stopping waits for the lock beside its endpoint: another one
// at the same path holds it for a probe (kConnectTimeoutMs) at most.
constexpr int kEndpointLockWaitMs = 2 * kConnectTimeoutMs;

// A listening socket bound at `path` (owner-only), replacing a stale endpoint a dead server
// left. Throws ConnectError naming the path when a live server holds it (one that does not
// answer the probe within `probeTimeoutMs` counts as live), when something that is not a
// socket is there, when binding fails, or when another process held the lock beside the
// endpoint for `lockWaitMs`. Servers starting at once at one path take turns under that lock:
// exactly one of them gets it.
ListeningEndpoint ListenAtEndpoint(const std::string& path, int probeTimeoutMs = kConnectTimeoutMs,
                                   int lockWaitMs = kEndpointLockWaitMs);

// Called by ListenAtEndpoint between taking the endpoint and listening on it (null: nothing),
// where a server starting at the same time would once find it stale.
void SetEndpointGapHookForTesting(void (*hook)());

// Removes the endpoint file at `path` if it is still the one of `fileId` (a later server may
// have replaced it). When another process holds the lock beside it for `lockWaitMs`, the file
// is left: it is stale, and the next server at the path replaces it.
void RemoveEndpoint(const std::string& path, std::uint64_t fileId,
                    int lockWaitMs = kEndpointLockWaitMs);

enum class AcceptStatus {
  kAccepted,    // the socket returned is the next client's
  kWoken,       // `wake` became readable
  kWouldBlock,  // AcceptNow: no client waits now
  kNone,        // nothing to do: the client gave up before it was taken
  kExhausted,   // no descriptor was free: one waiting client was closed if the listener's
                // spare descriptor allowed it (the caller backs off before accepting again)
  kFailed,      // `error` says why
};

// Waits for a connection on `listener` or a wake-up on `wake`; the socket is non-null only
// with kAccepted. A listening socket keeps one spare descriptor, so that a process out of
// descriptors can still take a waiting client and close it, rather than leave it hanging.
SocketPtr AcceptOrWake(Socket& listener, Socket& wake, AcceptStatus* status, std::string* error);

// Takes the next client waiting on `listener` without waiting for one (kWouldBlock when none
// does), for the readiness loop that watches the listening socket: as AcceptOrWake otherwise,
// the spare descriptor included. On Windows the listening socket must be watched for reading
// first (the readiness set accepts ahead, as a completion port needs).
SocketPtr AcceptNow(Socket& listener, AcceptStatus* status, std::string* error);

// A pair of connected sockets, false on failure. Used to wake a thread blocked in
// AcceptOrWake: Wake on `*second` makes `*first` readable, and never blocks. False when the byte
// could not be sent and none is pending (the system short of buffers): the caller tries again.
bool MakeSocketPair(SocketPtr* first, SocketPtr* second);
bool Wake(Socket& writer);

// Makes the next `count` calls of Wake or WakeWaiter fail as the system would when short of
// buffers.
void FailWakesForTesting(int count);

// True when the peer of `socket` runs as this process's user; `who` describes the peer.
bool PeerIsSameUser(const Socket& socket, std::string* who);

// Sends all of `first` then all of `second` (either may be empty), without raising SIGPIPE.
// False when the connection is broken.
bool SendAll(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size);

// Receives up to `size` bytes: the count, 0 at the end of the stream (closed or reset by the
// peer: a peer that leaves with bytes of ours unread resets it), -1 on an error (a receive
// timeout included).
long ReceiveSome(Socket& socket, void* buffer, std::size_t size);

// As ReceiveSome, for a receive that waits without a bound. On Linux it waits in poll first: a
// thread asleep in a receive is woken each time the peer reads what this end sent (the socket
// has room again), which costs the peer a wake-up of this thread's CPU on every call, and poll
// sleeps through that. Elsewhere it is ReceiveSome.
long ReceiveWaiting(Socket& socket, void* buffer, std::size_t size);

// Whether a thread waiting for its reply may look at its socket for a while (ReceiveNow and a
// yield, over and over) before it sleeps (SocketChannel): on Linux a look is one system call,
// far less than the wake-up it saves. Not on Windows, where it is not measured, and where under
// Wine each look is a request to Wine's server process, dearer than a Linux wake-up.
#ifdef _WIN32
constexpr bool kReceiveMaySpin = false;
#else
constexpr bool kReceiveMaySpin = true;
#endif

// Waits until `socket` is readable (bytes, the end of the stream, or a shutdown): 1, or 0 when
// `milliseconds` passed first, -1 on an error.
int WaitReadable(Socket& socket, int milliseconds);

// Limits how long a send may block (0: no limit); SendAll then fails, LastErrorIsTimeout.
void SetSendTimeout(Socket& socket, int milliseconds);

// Limits how long a receive may block (0: no limit), for a test's raw client that must not
// wait for ever; the transport bounds its waits with WaitReadable instead.
void SetReceiveTimeoutForTesting(Socket& socket, int milliseconds);

// Ends both directions; threads blocked on the socket return at once.
void ShutdownSocket(Socket& socket);
// Ends the sending direction only, as a client that has said all it will say.
void ShutdownSendingForTesting(Socket& socket);

// One readiness set for the one thread that waits for the sockets of a readiness loop (a
// listener has one per loop). Each socket is watched for reading, for writing, for both or for
// neither (the end of the stream and an error count as both). A socket ready for reading need
// be reported again only once a receive found nothing (kWouldBlock), one ready for writing once
// a send took less than it was given: the server remembers a socket it left with bytes to read
// itself (the completion port reports no more; epoll reports at every wait). A listening
// socket is readable while a client waits. Watching a socket anew reports what it is ready for
// at once. WakeWaiter, from any thread, makes the wait return.
class ReadinessSet;
struct ReadinessSetCloser {
  void operator()(ReadinessSet* set) const;
};
using ReadinessSetPtr = std::unique_ptr<ReadinessSet, ReadinessSetCloser>;

enum Interest : unsigned {
  kWatchNone = 0,
  kWatchRead = 1,
  kWatchWrite = 2,
};

struct ReadyEvent {
  std::uint64_t key = 0;
  bool readable = false;  // bytes, the end of the stream, a shutdown or an error
  bool writable = false;  // room to send, or an error
  // The connection is over both ways (closed by the peer, shut down, or failed). Reported
  // whatever is watched, but once only while the socket is watched for neither (until it is
  // watched anew), so a hang-up while the server does not read costs one wake-up, not a spin.
  bool hungUp = false;
};

// An empty set, or null on failure (LastErrorText says why).
ReadinessSetPtr OpenReadinessSet();
// Watches `socket` under `key` for `interest` (Interest bits), filing it the first time. The
// socket stays filed until Unwatch, which comes before it is closed. Both are called by the
// thread that waits only.
bool WatchSocket(ReadinessSet& set, Socket& socket, std::uint64_t key, unsigned interest);
void Unwatch(ReadinessSet& set, Socket& socket);
// Waits until a watched socket is ready, a wake-up comes or `milliseconds` pass (negative: no
// limit). Fills up to `max` events and returns their count: 0 after a wake-up or when the time
// passed, -1 when waiting failed (LastErrorText says why). One thread waits at a time.
int WaitForEvents(ReadinessSet& set, int milliseconds, ReadyEvent* events, int max);
// Makes the wait under way, or the next one, return. Thread-safe, never blocks; false when the
// wake-up could not be made (a wake-up already pending counts as made).
bool WakeWaiter(ReadinessSet& set);

// Non-blocking reads and writes for the server, whose one thread that waits for the sockets
// must never wait on one of them. They never block, whatever mode the socket is in.
constexpr long kWouldBlock = -3;
// Receives what has come, up to `size` bytes: the count, 0 at the end of the stream, kWouldBlock
// when nothing waits, -1 on an error.
long ReceiveNow(Socket& socket, void* buffer, std::size_t size);
// Sends as much of `first` then `second` (either may be empty) as the kernel takes now, without
// raising SIGPIPE: the count sent (0 when it takes nothing now), -1 when the connection is broken.
long SendNow(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size);

// Memory straight from the OS for a long frame's payload while it arrives: it goes back to the
// OS when freed, where the heap would keep what peers made it grow by. Null on failure.
void* AllocatePages(std::size_t size);
void FreePages(void* pages, std::size_t size);
// Gives the memory the allocator holds free back to the system (the pages of blocks freed in
// the middle of its heap as well): called once a burst that made it hold much is over.
void ReturnFreedMemory();

enum class PeerCheck {
  kPassed,  // the peer is this user's
  // More of its bytes must come first (Windows: the token); look again once readable. `who`
  // describes the peer and what it has not sent, for a refusal if it never does.
  kWaiting,
  kGone,     // it went without a byte (a server probing whether this one is alive)
  kRefused,  // `who` describes the peer
};
// Checks the peer of a socket AcceptOrWake returned, without waiting: its credentials (Linux), or
// the token of the endpoint file it must send first (Windows), read as far as it has come.
PeerCheck CheckAcceptedPeerNow(Socket& socket, std::string* who);

// The processors this process may run on (its affinity mask), at least 1.
int UsableProcessors();

// The text of the last OS error of this thread.
std::string LastErrorText();
// Whether the last OS error of this thread is a send or receive timeout.
bool LastErrorIsTimeout();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_SOCKET_OS_H_
