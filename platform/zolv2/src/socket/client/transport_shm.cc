// A lane's calls through its shared-memory segment: the offer of a segment, a request into the
// ring and the wait for its answer, spinning first, then on the lane's socket, where the
// server's `ring` frame, an answer too long for the ring, or the socket's end comes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/report.h"
#include "core/spin_places.h"
#include "os/shm_os.h"
#include "socket/client/client_shm_lane.h"
#include "socket/client/socket_transport.h"
#include "socket/shm/shm_budget.h"
#include "socket/shm/shm_segment.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

std::string Ms(long long value) { return std::to_string(value) + " ms"; }

}  // namespace

ClientShmLane::ClientShmLane(SharedSegmentPtr segment)
    : segment_(std::move(segment)),
      channel_(SegmentBase(*segment_), ShmDirection::kToServer, WaitSpin()) {}

ClientShmLane::~ClientShmLane() { GiveShmSegment(); }

int SocketTransport::SharedMemoryLaneCountForTesting() const {
  int count = 0;
  for (const Lane& lane : lanes_) count += lane.has_shm.load() ? 1 : 0;
  return count;
}

unsigned char* SocketTransport::SegmentOfALaneForTesting() {
  for (Lane& lane : lanes_) {
    if (lane.shm) return lane.shm->BaseForTesting();
  }
  return nullptr;
}

bool SocketTransport::OfferSegment(Lane& lane, Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  const auto answer_bound = std::chrono::milliseconds(kHandshakeTimeoutMs);
  // The answer is waited for up to the handshake's bound: a call whose deadline leaves less
  // keeps the socket, so that an offer never makes a call late.
  if (now < lane.next_offer ||
      (deadline != Clock::time_point::max() && deadline - now < answer_bound)) {
    return true;
  }
  lane.next_offer = now + std::chrono::milliseconds(kShmOfferAgainMs);
  if (!TakeShmSegment("a connection to the " + where_.substr(7))) return true;
  std::string error;
  SharedSegmentPtr segment = CreateSegment(kShmSegmentBytes, &error);
  if (!segment) {
    GiveShmSegment();
    ZOLV2_REPORT(kSocketProblem, "connection to the " + where_.substr(7) +
                                     " keeps the socket: no shared-memory segment: " + error);
    return true;
  }
  // From here the place is the lane's, or given back with the segment.
  auto made = std::make_unique<ClientShmLane>(std::move(segment));
  FrameHeader header;
  header.kind = FrameKind::kSegmentOffer;
  header.length = kSegmentOfferBytes;
  SegmentOffer offer;
  offer.bytes = static_cast<std::uint32_t>(kShmSegmentBytes);
#ifdef _WIN32
  // The server duplicates them out of this process.
  offer.handles = SegmentHandleValues(made->segment());
#endif
  std::vector<unsigned char> bytes(kFrameHeaderSize);
  EncodeFrameHeader(header, bytes.data());
  const std::vector<unsigned char> payload = EncodeSegmentOffer(offer);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  if (!SendSegment(lane.channel->socket(), made->segment(), bytes.data(), bytes.size(), &error)) {
    Lose();
    return false;
  }
  FrameHeader answer;
  std::shared_ptr<ByteStream> reason;
  std::string problem;
  SocketChannel::ReadStatus status;
  if (!ReadOnLane(lane, std::min(deadline, now + answer_bound), &answer, &reason, &problem,
                  &status)) {
    return false;
  }
  if (status == SocketChannel::ReadStatus::kFrame) {
    HeardFrom();
    if (answer.kind == FrameKind::kSegmentTaken) {
      lane.shm = std::move(made);
      lane.last_ring_call.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      lane.has_shm.store(true);
      return true;
    }
    if (answer.kind == FrameKind::kSegmentRefused) {
      ZOLV2_TRACE("connection to the " + where_.substr(7) + ": segment refused (" +
                  EscapePeerText(DecodeRefusal(reason->Data(), reason->Size())) +
                  "); the lane keeps the socket");
      return true;
    }
    problem = "server answered a segment offer with frame kind " +
              std::to_string(static_cast<std::uint32_t>(answer.kind));
  } else if (status == SocketChannel::ReadStatus::kTimedOut) {
    problem = "server did not answer a segment offer within " + Ms(kHandshakeTimeoutMs);
  } else if (status == SocketChannel::ReadStatus::kClosed) {
    Lose();
    return false;
  }
  LoseReporting(problem);
  return false;
}

SocketTransport::Outcome SocketTransport::CallThroughRing(Lane& lane, const ByteStream& request,
                                                          bool wait, std::uint32_t tag,
                                                          Clock::time_point deadline,
                                                          std::shared_ptr<ByteStream>* reply,
                                                          std::string* failure) {
  if (lane.ring_late_tag != 0) {
    // The answer of the call before, whose deadline passed, comes first; it is dropped.
    std::shared_ptr<ByteStream> late_reply;
    std::string late_failure;
    const Outcome late =
        AwaitRingAnswer(lane, lane.ring_late_tag, deadline, &late_reply, &late_failure);
    if (late == Outcome::kLateInRing) {
      *failure = "no reply to the call before came";
      return late;
    }
    if (lost_.load()) return Outcome::kNothing;
    lane.ring_late_tag = 0;
  }
  ShmChannel& ring = lane.shm->channel();
  FrameHeader header;
  header.kind = wait ? FrameKind::kSerialRequest : FrameKind::kOneWay;
  header.tag = tag;
  header.length = static_cast<std::uint32_t>(request.Size());
  bool ring_owed = false;
  // The server takes each request before it answers it: a ring without room is one whose
  // server stopped, waited for no longer than for a pong.
  const Clock::time_point room_by = std::min(deadline, Clock::now() + pong_deadline_);
  // Built only when a call fails.
  const auto not_taken = [this] {
    return "the server took no request from the shared-memory segment within " +
           Ms(pong_deadline_.count());
  };
  switch (ring.Send(header, request.Data(), room_by, &ring_owed)) {
    case ShmChannel::Status::kDone:
      if (ring_owed && !lane.channel->WriteFrame(FrameKind::kRing, 0, nullptr, 0)) {
        Lose();
        return Outcome::kNothing;
      }
      break;
    case ShmChannel::Status::kTooLarge:
      // Over the socket, after the frames before it: the server took them all (its answer
      // came) but one-way ones, which it takes at once.
      switch (ring.WaitDrained(room_by)) {
        case ShmChannel::Status::kDone:
          break;
        case ShmChannel::Status::kTimedOut:
          LoseReporting(not_taken());
          return Outcome::kNothing;
        default:
          return Outcome::kNothing;
      }
      if (!lane.channel->WriteFrame(header.kind, tag, request.Data(), request.Size())) {
        Lose();
        return Outcome::kNothing;
      }
      break;
    case ShmChannel::Status::kTimedOut:
      if (room_by == deadline) {
        *failure = "the request found no room in the shared-memory segment";
        return Outcome::kLateInRing;
      }
      LoseReporting(not_taken());
      return Outcome::kNothing;
    case ShmChannel::Status::kBroken:
      LoseReporting("the server broke the shared-memory segment (" + ring.problem() +
                    "); connection closed");
      return Outcome::kNothing;
    default:
      return Outcome::kNothing;
  }
  Outcome outcome = Outcome::kNothing;
  if (wait) outcome = AwaitRingAnswer(lane, tag, deadline, reply, failure);
  lane.last_ring_call.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  return outcome;
}

SocketTransport::Clock::time_point SocketTransport::GiveBackIdleSegments(Clock::time_point now) {
  const auto idle = std::chrono::milliseconds(ShmIdleMs());
  Clock::time_point next = Clock::time_point::max();
  const int count = lane_count_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    Lane& lane = lanes_[i];
    if (lane.state.load() != LaneState::kReady || !lane.has_shm.load()) continue;
    const Clock::time_point last(
        Clock::duration(lane.last_ring_call.load(std::memory_order_relaxed)));
    if (now - last < idle) {
      next = std::min(next, last + idle);
      continue;
    }
    // Taken as a caller takes it: the segment is the holder's alone.
    if (lane.busy.exchange(true)) {
      next = std::min(next, now + idle);
      continue;
    }
    if (lane.ring_late_tag != 0) {
      // A late answer is still to come through it: its next holder takes it first.
      next = std::min(next, now + idle);
    } else if (lane.shm) {
      // Sixteen bytes on a socket that carries nothing now: the kernel takes them at once,
      // and this thread never waits for a peer (a socket that takes none of them is broken).
      FrameHeader header;
      header.kind = FrameKind::kSegmentGivenBack;
      unsigned char bytes[kFrameHeaderSize];
      EncodeFrameHeader(header, bytes);
      if (SendNow(lane.channel->socket(), bytes, sizeof bytes, nullptr, 0) ==
          static_cast<long>(sizeof bytes)) {
        lane.has_shm.store(false);
        lane.shm.reset();
        lane.next_offer = now;
      } else {
        Lose();
      }
    }
    GiveBack(lane);
  }
  return next;
}

SocketTransport::Outcome SocketTransport::AwaitRingAnswer(Lane& lane, std::uint32_t tag,
                                                          Clock::time_point deadline,
                                                          std::shared_ptr<ByteStream>* reply,
                                                          std::string* failure) {
  ShmChannel& ring = lane.shm->channel();
  for (;;) {
    FrameHeader header;
    // Copied out of the ring once, into the stream the caller gets.
    std::shared_ptr<ByteStream> answer;
    switch (ring.ReceiveOrPark(&header, &answer)) {
      case ShmChannel::Status::kDone:
        HeardFrom();
        return Judge(header, std::move(answer), tag, reply, failure);
      case ShmChannel::Status::kBroken:
        LoseReporting("the server wrote no frame where one must be in the shared-memory segment (" +
                      ring.problem() + "); connection closed");
        return Outcome::kNothing;
      case ShmChannel::Status::kParked:
        break;
      default:
        return Outcome::kNothing;
    }
    // Asleep on the socket: the server rings it once it has written, or sends an answer too
    // long for the ring on it; a server that is gone ends it. The ring's waiter spun for this
    // answer already: the socket is not looked at for a while again.
    std::shared_ptr<ByteStream> payload;
    std::string problem;
    SocketChannel::ReadStatus status;
    if (!ReadOnLane(lane, deadline, &header, &payload, &problem, &status, false)) {
      return Outcome::kNothing;
    }
    ring.Unpark();
    if (status == SocketChannel::ReadStatus::kTimedOut) {
      lane.ring_late_tag = tag;
      *failure = lane.channel->InFrame() ? "the reply did not come whole" : "no reply";
      return Outcome::kLateInRing;
    }
    if (status != SocketChannel::ReadStatus::kFrame) {
      LoseAfterRead(status, problem);
      return Outcome::kNothing;
    }
    HeardFrom();
    if (header.kind != FrameKind::kRing)
      return Judge(header, std::move(payload), tag, reply, failure);
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
