// The operating system's side of the local socket transport: endpoints, stream sockets,
// credentials, and the readiness of a socket for the threads that wait for it. Everything the
// rest of the transport needs of the OS goes through this header; each OS defines the two
// opaque types below with the state it needs (Linux: os/linux/, Windows: os/windows/).
//
// A Socket is owned by the SocketPtr that holds it and closed when that goes; a ReadinessWatch
// likewise by its ReadinessWatchPtr. The functions are thread-safe as far as they say: any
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

// A connected stream socket to the endpoint at `path`, or null with `error` set (the text
// names the path). The peer's user is checked: a server of another user is refused.
SocketPtr ConnectToEndpoint(const std::string& path, std::string* error);

struct ListeningEndpoint {
  SocketPtr socket;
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
// or null when woken (`*woken` true) or on an error (`error` set).
SocketPtr AcceptOrWake(Socket& listener, Socket& wake, bool* woken, std::string* error);

// A pair of connected sockets, false on failure. Used to wake a thread blocked in
// AcceptOrWake: Wake on `*second` makes `*first` readable, and never blocks.
bool MakeSocketPair(SocketPtr* first, SocketPtr* second);
void Wake(Socket& writer);

// True when the peer of `socket` runs as this process's user; `who` describes the peer.
bool PeerIsSameUser(const Socket& socket, std::string* who);

// Sends all of `first` then all of `second` (either may be empty), without raising SIGPIPE.
// False when the connection is broken.
bool SendAll(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size);

// Receives up to `size` bytes: the count, 0 at the end of the stream, -1 on an error
// (a receive timeout included).
long ReceiveSome(Socket& socket, void* buffer, std::size_t size);

// Limits how long a receive may block (0: no limit).
void SetReceiveTimeout(Socket& socket, int milliseconds);

// Ends both directions; threads blocked on the socket return at once.
void ShutdownSocket(Socket& socket);
// Ends the sending direction only, as a client that has said all it will say.
void ShutdownSendingForTesting(Socket& socket);

// Lets the threads of one connection wait in the kernel for its next bytes, so that handing
// the read role on wakes nobody: each arming wakes exactly one waiting thread, when the socket
// becomes readable (or is shut down), and a poke wakes exactly one, for bytes a reader took
// out of the socket and left behind. Threads woken this way hold the read role in turn.
class ReadinessWatch;
struct ReadinessWatchCloser {
  void operator()(ReadinessWatch* watch) const;
};
using ReadinessWatchPtr = std::unique_ptr<ReadinessWatch, ReadinessWatchCloser>;

enum class Readiness {
  kSocket,  // the socket is readable or shut down; the watch of it is disarmed
  kPoke,    // poked
  kFailed,  // waiting failed; LastErrorText says why
};

// A watch of `socket` with nothing armed yet, or null on failure (LastErrorText says why).
// The socket outlives the watch.
ReadinessWatchPtr OpenReadinessWatch(Socket& socket);
// Blocks until this thread is the one woken. Any number of threads may wait at once.
Readiness WaitForReadiness(ReadinessWatch& watch);
// Arms the watch of its socket (first, or again after a kSocket); wakes a waiter at once if
// the socket is readable.
bool ArmSocketWatch(ReadinessWatch& watch);
// Wakes one waiter with kPoke. Pokes come one at a time, from the read role.
bool Poke(ReadinessWatch& watch);

// The text of the last OS error of this thread.
std::string LastErrorText();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_SOCKET_OS_H_
