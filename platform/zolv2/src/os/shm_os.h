// The operating system's side of a shared-memory lane: a segment of memory both processes of a
// connection map, handed from one to the other over their socket, and a word in it a thread can
// sleep on until the other process wakes it (Linux: a futex on the word; Windows: an event of
// the word's own, made with the segment).
//
// A segment has no name anywhere (Linux: an anonymous memfd, nothing in /dev/shm or the file
// system; Windows: a section and events made without a name), so nothing is left behind when
// both processes are gone, and only a process that was handed it over a socket of this user's
// can map it. Its size is fixed when it is made and sealed, so a peer can never shrink it under
// the other's reads.
//
// A SharedSegment is owned by the SharedSegmentPtr that holds it; the mapping goes with it. The
// functions are thread-safe: they keep no state beyond the segment (on Windows, which event
// each mapped word has, under a mutex), and the segment's memory is only ever read and written
// with the care the rings take (socket/shm/).
#ifndef ZOLV2_SRC_OS_SHM_OS_H_
#define ZOLV2_SRC_OS_SHM_OS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "os/socket_os.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class SharedSegment;
struct SharedSegmentCloser {
  void operator()(SharedSegment* segment) const;
};
using SharedSegmentPtr = std::unique_ptr<SharedSegment, SharedSegmentCloser>;

// A new segment of `size` bytes (a multiple of the page size), zeroed, mapped, and sealed
// against any change of its size; null with `error` set on failure.
SharedSegmentPtr CreateSegment(std::size_t size, std::string* error);

// The segment's first byte and its size. The memory is the peer's to write as much as ours:
// whatever is read from it is checked before it is used.
unsigned char* SegmentBase(SharedSegment& segment);
std::size_t SegmentSize(const SharedSegment& segment);

// Sends `size` bytes (at least one) on `socket` with the segment attached: on Linux its
// descriptor as SCM_RIGHTS on the first byte; on Windows the bytes (an offer) name its handles
// themselves. False with `error` set when the socket fails.
bool SendSegment(Socket& socket, const SharedSegment& segment, const void* bytes, std::size_t size,
                 std::string* error);

#ifdef _WIN32
// Windows: a segment is an unnamed section, and its waiters sleep on unnamed auto-reset events
// made with it, one per wake word of the layout (socket/shm/shm_segment.h). They travel as the
// values of their handles in the process that made them; the other process duplicates them out
// of that one (TakeSegmentFrom), so a peer can name only handles of its own.
constexpr int kSegmentEvents = 4;
struct SegmentHandles {
  std::uint32_t pid = 0;  // the process the values are handles of
  std::uint64_t section = 0;
  std::uint64_t events[kSegmentEvents] = {};
};

// The values of the segment's section and events in this process, and its id, for the peer.
SegmentHandles SegmentHandleValues(const SharedSegment& segment);

// True when process `pid` runs as this process's user (the user SIDs of the two tokens are
// equal); `error` says why not.
bool ProcessIsThisUsers(std::uint32_t pid, std::string* error);

// Duplicates the section and the events `handles` names out of process `pid`, which must be
// this user's (checked before any handle moves), and maps `expected_size` bytes of the section.
// Refused (null, `error` says why) when the process is another user's or gone, a value names
// no section there, the section is smaller, or an event value names anything but an auto-reset
// event. Every handle taken is closed when refused. A section cannot shrink under a view, so a
// mapped one stays readable.
SharedSegmentPtr TakeSegmentFrom(std::uint32_t pid, const SegmentHandles& handles,
                                 std::size_t expected_size, std::string* error);

// The process at the other end of `socket` (loopback TCP), as the kernel's table of
// connections tells it; 0 when it does not (under Wine, whose table names no owners, it is
// not read).
std::uint32_t PeerProcessOf(const Socket& socket);
#else

// Receives exactly `size` bytes into `bytes`, waiting at most `timeoutMs` for them, and the
// segment that came with them, mapped. Refused (null, `error` says why) unless exactly one
// segment came, it is a sealed memfd (shrink, grow and the seals themselves sealed) and it is
// exactly `expected_size` bytes long: a segment a peer could shrink would make our reads fault
// (SIGBUS), one of another size would not hold the layout we expect. Whatever came is closed
// when it is refused.
SharedSegmentPtr ReceiveSegment(Socket& socket, std::size_t expected_size, void* bytes,
                                std::size_t size, int timeoutMs, std::string* error);

// The server's side of a handover on a socket it reads without waiting (its readiness loop):
// a receive of what has come, as ReceiveNow (the count, 0 at the end, kWouldBlock, -1), that
// also takes a descriptor that came with the bytes. One descriptor is kept in `*descriptor`
// (which must be kNoDescriptor on entry); any more of the same receive are closed at once and
// `*extra` says so. A receive never reads past the bytes a descriptor came with.
constexpr std::intptr_t kNoDescriptor = -1;
long ReceiveNowTakingDescriptor(Socket& socket, void* bytes, std::size_t size,
                                std::intptr_t* descriptor, bool* extra);
// Checks and maps the segment a descriptor that came brings, as ReceiveSegment does (a sealed
// memfd of exactly `expected_size` bytes); the descriptor is closed either way. Null with
// `error` set when refused.
SharedSegmentPtr MapReceivedSegment(std::intptr_t descriptor, std::size_t expected_size,
                                    std::string* error);
// Closes a descriptor that came and is not taken.
void CloseReceivedDescriptor(std::intptr_t descriptor);

#endif

// The waiters' sleep: on Linux a futex on the word; on Windows the word's event.

// Sleeps while `*word` holds `expected`, at most `timeoutUs` microseconds (above 0): returns at
// once when it holds another value, and when WakeWord is called on it from either process (the
// word is shared between processes, not private to this one). False when the time ran out.
// Spurious returns happen; the caller looks again.
bool SleepOnWord(std::atomic<std::uint32_t>* word, std::uint32_t expected, long timeoutUs);
// Wakes every thread of either process sleeping on `word` (on Windows the one waiter the
// word has: its event wakes one).
void WakeWord(std::atomic<std::uint32_t>* word);

// The CPU the calling thread runs on now, or -1 when the system does not say.
int CurrentCpu();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_SHM_OS_H_
