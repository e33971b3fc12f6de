// The operating system's side of the local socket transport: endpoints, stream sockets,
// credentials. Everything the rest of the transport needs of the OS goes through these few
// functions, so another OS (loopback TCP on Windows) replaces one source file.
//
// Plain functions; each is thread-safe. A NativeSocket is owned by whoever got it and closed
// once with CloseSocket; ShutdownSocket may be called from any thread while others block on
// the socket (it wakes them), CloseSocket only when no other thread uses it.
#ifndef ZOLV2_SRC_SOCKET_OS_H_
#define ZOLV2_SRC_SOCKET_OS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
constexpr NativeSocket kNoSocket = ~static_cast<std::uintptr_t>(0);
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
#endif

// The default endpoint of `logTag`: <dir>/<logTag>.sock, with <dir> the user's private
// runtime directory. With `create`, the directory is made (owner-only) if missing. Throws
// ConnectError when the directory is unsafe (another owner, group or other access) or
// cannot be made, or when the tag cannot name a file.
std::string DefaultEndpoint(const std::string& logTag, bool create);

// A connected stream socket to the endpoint at `path`, or kNoSocket with `error` set (the
// text names the path). The peer's user is checked: a server of another user is refused.
NativeSocket ConnectToEndpoint(const std::string& path, std::string* error);

struct ListeningEndpoint {
  NativeSocket socket = kNoSocket;
  std::uint64_t fileId = 0;  // identifies the endpoint file this socket was bound to
};

// A listening socket bound at `path` (owner-only), replacing a stale endpoint a dead server
// left. Throws ConnectError naming the path when a live server holds it, when something
// that is not a socket is there, or when binding fails.
ListeningEndpoint ListenAtEndpoint(const std::string& path);

// Removes the endpoint file at `path` if it is still the one of `fileId` (a later server may
// have replaced it).
void RemoveEndpoint(const std::string& path, std::uint64_t fileId);

// Waits for a connection on `listener` or a wake-up on `wake`. Returns the accepted socket,
// or kNoSocket when woken (`*woken` true) or on an error (`error` set).
NativeSocket AcceptOrWake(NativeSocket listener, NativeSocket wake, bool* woken,
                          std::string* error);

// A pair of connected sockets used to wake a thread blocked in AcceptOrWake: writing a byte
// to `*writer` makes `*reader` readable. False on failure.
bool MakeWakePair(NativeSocket* reader, NativeSocket* writer);
void Wake(NativeSocket writer);

// True when the peer of `socket` runs as this process's user; `who` describes the peer.
bool PeerIsSameUser(NativeSocket socket, std::string* who);

// Sends all of `first` then all of `second` (either may be empty), without raising SIGPIPE.
// False when the connection is broken.
bool SendAll(NativeSocket socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size);

// Receives up to `size` bytes: the count, 0 at the end of the stream, -1 on an error
// (a receive timeout included).
long ReceiveSome(NativeSocket socket, void* buffer, std::size_t size);

// Limits how long a receive may block (0: no limit).
void SetReceiveTimeout(NativeSocket socket, int milliseconds);

// Lets the threads of one connection wait in the kernel for its next bytes, so that handing
// the read role on wakes nobody: each arming wakes exactly one waiting thread, when the socket
// becomes readable (or is shut down), and a poke wakes exactly one, for bytes a reader took
// out of the socket and left behind. Threads woken this way hold the read role in turn.
struct ReadinessWatch {
  int poller = -1;  // Linux: an epoll set with the socket (one-shot) and the poke (an edge)
  int poke = -1;    // Linux: an eventfd
};

enum class Readiness {
  kSocket,  // the socket is readable or shut down; the watch of it is disarmed
  kPoke,    // poked
  kFailed,  // waiting failed; LastErrorText says why
};

// A watch with nothing armed yet. False on failure (LastErrorText says why).
bool OpenReadinessWatch(ReadinessWatch* watch);
void CloseReadinessWatch(ReadinessWatch* watch);
// Blocks until this thread is the one woken. Any number of threads may wait at once.
Readiness WaitForReadiness(const ReadinessWatch& watch);
// Arms the watch of `socket` (first, or again after a kSocket); wakes a waiter at once if the
// socket is readable. One socket per watch.
bool ArmSocketWatch(const ReadinessWatch& watch, NativeSocket socket);
// Wakes one waiter with kPoke; that thread calls TakePoke before arming anything (Linux:
// nothing to take, the poke is an edge). Pokes come one at a time, from the read role.
bool Poke(const ReadinessWatch& watch);
void TakePoke(const ReadinessWatch& watch);

// Ends both directions; threads blocked on the socket return at once.
void ShutdownSocket(NativeSocket socket);
void CloseSocket(NativeSocket socket);

// The text of the last OS error of this thread.
std::string LastErrorText();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_OS_H_
