// The operating system's side of a shared-memory lane: a segment of memory both processes of a
// connection map, handed from one to the other over their socket, and a word in it a thread can
// sleep on until the other process wakes it.
//
// A segment has no name anywhere (Linux: an anonymous memfd, nothing in /dev/shm or the file
// system; Windows: a section made without a name), so nothing is left behind when both processes
// are gone, and only a process that was handed it over a socket of this user's can map it. Its size
// is fixed when it is made and sealed, so a peer can never shrink it under the other's reads.
//
// A SharedSegment is owned by the SharedSegmentPtr that holds it; the mapping goes with it. The
// functions are thread-safe: they keep no state beyond the segment, and the segment's memory
// is only ever read and written with the care the rings take (socket/shm/).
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

#ifdef _WIN32
// Windows: a segment is an unnamed section. It travels as the value of its handle in the
// process that made it; the other process duplicates it out of that one (TakeSegmentFrom), so
// a peer can name only handles of its own.

// The value of the segment's section handle in this process, for the peer to take.
std::uint64_t SegmentHandleValue(const SharedSegment& segment);

// True when process `pid` runs as this process's user (the user SIDs of the two tokens are
// equal); `error` says why not.
bool ProcessIsThisUsers(std::uint32_t pid, std::string* error);

// Duplicates the section handle `value` out of process `pid`, which must be this user's, and
// maps `expected_size` bytes of it. Refused (null, `error` says why) when the process is
// another user's or gone, the value names no section there, or the section is smaller. A
// section cannot shrink under a view, so a mapped one stays readable.
SharedSegmentPtr TakeSegmentFrom(std::uint32_t pid, std::uint64_t value, std::size_t expected_size,
                                 std::string* error);
#else
// Sends `size` bytes (at least one) on `socket` with the segment attached (Linux: its
// descriptor as SCM_RIGHTS on the first byte). False with `error` set when the socket fails.
bool SendSegment(Socket& socket, const SharedSegment& segment, const void* bytes, std::size_t size,
                 std::string* error);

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

// The waiters' sleep (Windows will wait on handed-over events in place of these words).

// Sleeps while `*word` holds `expected`, at most `timeoutUs` microseconds (above 0): returns at
// once when it holds another value, and when WakeWord is called on it from either process (the
// word is shared between processes, not private to this one). False when the time ran out.
// Spurious returns happen; the caller looks again.
bool SleepOnWord(std::atomic<std::uint32_t>* word, std::uint32_t expected, long timeoutUs);
// Wakes every thread of either process sleeping on `word`.
void WakeWord(std::atomic<std::uint32_t>* word);

// The CPU the calling thread runs on now, or -1 when the system does not say.
int CurrentCpu();

#endif

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_OS_SHM_OS_H_
