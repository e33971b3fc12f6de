// The layout of a shared-memory lane's segment: one ring per direction, each with its control
// words on cache lines of their own, then the two rings' bytes. Both ends derive the layout
// from these constants alone; nothing in the segment says where anything is (no offset, no
// size, no pointer), so a peer can change only what the rings' readers check anyway.
//
//   0                control of the ring client -> server (ShmRingControl, 5 cache lines)
//   320              control of the ring server -> client
//   kShmControlBytes ring client -> server, kShmRingBytes
//   + kShmRingBytes  ring server -> client, kShmRingBytes
//
// Plain layout: no state of its own. The words are touched only by the rings (shm_ring.h) and
// the waiters (shm_waiter.h), under the rules their headers give.
#ifndef ZOLV2_SRC_SOCKET_SHM_SHM_SEGMENT_H_
#define ZOLV2_SRC_SOCKET_SHM_SHM_SEGMENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Bytes of each ring. A power of two, so that a position is an index masked; large enough for
// every request and reply of the module's interface many times over, small enough that a
// segment is cheap to make for a lane that carries calls.
constexpr std::size_t kShmRingBytes = 64 * 1024;
// The page that holds the control words.
constexpr std::size_t kShmControlBytes = 4096;
// A whole segment: what the receiving end requires it to be, to the byte.
constexpr std::size_t kShmSegmentBytes = kShmControlBytes + 2 * kShmRingBytes;

// Kept apart so that the two processes' writes do not share a cache line.
constexpr std::size_t kCacheLineBytes = 64;

// The words of one ring. `head` and `tail` count bytes written and consumed since the ring was
// made (wrapping at 2^32): the producer alone writes `head`, the consumer alone `tail`, and each
// keeps its own copy of the one it writes, so a peer that overwrites it changes nothing the
// owner reads. The two "sleeping" words are the futex words of the waiters (shm_waiter.h): the
// consumer sleeps on `readerSleeping` for a frame, the producer on `writerSleeping` for room.
// `consumerCpu` is the CPU the consumer ran on when it last took a frame, plus one (0: not
// known), written by the consumer alone: a hint to the producer, which does not spin for an
// answer from a peer that runs on its own CPU. A false one changes only whether it spins.
struct ShmRingControl {
  alignas(kCacheLineBytes) std::atomic<std::uint32_t> head;
  alignas(kCacheLineBytes) std::atomic<std::uint32_t> tail;
  alignas(kCacheLineBytes) std::atomic<std::uint32_t> readerSleeping;
  alignas(kCacheLineBytes) std::atomic<std::uint32_t> writerSleeping;
  alignas(kCacheLineBytes) std::atomic<std::uint32_t> consumerCpu;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the words are shared between processes: they must need no lock");
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "a futex word is 32 bits");
static_assert(2 * sizeof(ShmRingControl) <= kShmControlBytes, "the controls fit their page");

enum class ShmDirection {
  kToServer = 0,  // requests: the client produces, the server consumes
  kToClient = 1,  // replies: the server produces, the client consumes
};

// One ring in memory: its words, its bytes and their count (a power of two).
struct ShmRingView {
  ShmRingControl* control = nullptr;
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
};

// The ring of `direction` in the segment at `base` (kShmSegmentBytes, aligned to a cache line:
// a mapping is page-aligned).
ShmRingView RingOfSegment(unsigned char* base, ShmDirection direction);

// The "sleeping" words of a segment, each waited on by one waiter of one end: the readers' and
// the writers' words of both rings. Where a waiter sleeps on an event rather than on its word
// (Windows), each of them has an event of its own, so that a wake-up meant for one waiter is
// never taken by another.
constexpr int kShmWakeWords = 4;
// Wake word `index` (0 to kShmWakeWords - 1) of the segment at `base`.
std::atomic<std::uint32_t>* WakeWordOfSegment(unsigned char* base, int index);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SHM_SHM_SEGMENT_H_
