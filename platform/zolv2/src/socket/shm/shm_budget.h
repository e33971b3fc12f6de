// The process's budget of shared-memory segments (docs/wire.md, "Budgets of the lane"): every
// segment this process maps, as a client over all its connections and as a server over all its
// clients, holds one place. Past the budget a client offers none and a server refuses the
// offer: the lane stays on the socket. The first refusal of a burst is reported, the others of
// the same burst are not, so a peer cannot fill the log by offering; a burst ends once the
// places in use fall to three quarters of the budget.
//
// Process-wide; any thread may call.
#ifndef ZOLV2_SRC_SOCKET_SHM_SHM_BUDGET_H_
#define ZOLV2_SRC_SOCKET_SHM_SHM_BUDGET_H_

#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// 256 segments of kShmSegmentBytes: 33 MiB of mappings at most.
constexpr int kMaxShmSegments = 256;

// A lane whose offer was refused, or could not be made, offers again no sooner than this: a
// server at its budget is not asked at every call.
constexpr int kShmOfferAgainMs = 5000;

// A lane that carried no call through its segment for this long gives it back (the server
// unmaps it too), so that an idle connection holds no segment: the next call offers a new one.
constexpr int kShmIdleMs = 5000;
// kShmIdleMs for tests (zero: back to it).
int ShmIdleMs();
void SetShmIdleForTesting(int ms);

// Takes a place for a segment: false when the budget is spent (reported, once per burst, as
// `who` not getting one).
bool TakeShmSegment(const std::string& who);
// Gives a place back (the segment is unmapped).
void GiveShmSegment();
// Places taken now.
int ShmSegmentsInUse();
// The budget of the places, for tests (zero: back to kMaxShmSegments); no burst goes on after.
void SetMaxShmSegmentsForTesting(int count);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SHM_SHM_BUDGET_H_
