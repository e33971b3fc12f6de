// One call on a connection, within its deadline: a lane, the request, the whole reply; and
// what a deadline that passed means for the connection's next calls.
#include <algorithm>
#include <string>
#include <utility>

#include "core/call_settings.h"
#include "core/report.h"
#include "socket/client/liveness.h"
#include "socket/client/socket_transport.h"
#include "socket/frame/runtime_frames.h"
#include "zolv2/call_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

bool IsAnswer(FrameKind kind) {
  return kind == FrameKind::kReply || kind == FrameKind::kNoReply || kind == FrameKind::kErrorReply;
}

std::string Ms(std::chrono::milliseconds value) { return std::to_string(value.count()) + " ms"; }

}  // namespace

std::shared_ptr<ByteStream> SocketTransport::Call(const ByteStream& request, bool wait) {
  if (request.Size() > kMaxFramePayload) {
    ZOLV2_REPORT(kSocketProblem, "request of " + std::to_string(request.Size()) +
                                     " bytes is above the frame limit; not sent");
    return nullptr;
  }
  if (lost_.load(std::memory_order_acquire)) return nullptr;
  const std::chrono::milliseconds limit = GetCallDeadline();
  const Clock::time_point deadline = CallDeadlineFromNow();
  // Every call, a release included, and with no deadline of its own: the server has shown
  // nothing since a deadline passed, and it is pinged; a live one clears this in milliseconds.
  if (overdue_.load()) {
    throw DeadlineError("zolv2: call not sent: the " + where_.substr(7) +
                        " has not answered since an earlier call's deadline passed (it is "
                        "pinged; calls go out again once it answers)");
  }
  bool late = false;
  Lane* lane = TakeLane(deadline, &late);
  if (lane == nullptr) {
    if (!late) return nullptr;
    throw DeadlineError(Overdue("no lane of the connection came free within the call deadline of " +
                                Ms(limit) + " (every lane holds a call that is late)"));
  }
  // After the lane was taken (see the hand-off in the header).
  if (wait) EnsureWatched();
  std::shared_ptr<ByteStream> reply;
  std::string failure;
  const Outcome outcome = CallOn(*lane, request, wait, deadline, &reply, &failure);
  if (outcome == Outcome::kLate) {
    // The liveness thread reads the late reply and gives the lane back.
    throw DeadlineError(Overdue(failure + " within the call deadline of " + Ms(limit)));
  }
  GiveBack(*lane);
  if (outcome == Outcome::kLateInRing) {
    throw DeadlineError(Overdue(failure + " within the call deadline of " + Ms(limit)));
  }
  if (outcome == Outcome::kFailed) throw RemoteCallError(failure);
  return reply;
}

std::string SocketTransport::Overdue(const std::string& what) {
  overdue_.store(true);
  if (can_ping_) Liveness::Get().Watch(this, true);
  return "zolv2: " + what + "; the " + where_.substr(7) +
         " is slow, stopped or hung (the connection stays; its calls fail at once "
         "until it answers)";
}

void SocketTransport::HeardFrom() {
  if (overdue_.load(std::memory_order_relaxed)) overdue_.store(false);
}

SocketTransport::Outcome SocketTransport::CallOn(Lane& lane, const ByteStream& request, bool wait,
                                                 Clock::time_point deadline,
                                                 std::shared_ptr<ByteStream>* reply,
                                                 std::string* failure) {
  const std::uint32_t tag = lane.next_tag.load(std::memory_order_relaxed);
  lane.next_tag.store(tag + 1 == 0 ? 1 : tag + 1, std::memory_order_relaxed);
  if (shared_memory_ && wait && !lane.shm && !OfferSegment(lane, deadline)) {
    return Outcome::kNothing;
  }
  if (lane.shm) return CallThroughRing(lane, request, wait, tag, deadline, reply, failure);
  bool sent = false;
  try {
    // A caller holds its lane until the reply has come: its requests are serial.
    sent = lane.channel->WriteFrame(wait ? request_kind_ : FrameKind::kOneWay, tag, request.Data(),
                                    request.Size());
  } catch (...) {
    // Half a frame may have left: the connection is no good any more.
  }
  if (!sent) {
    Lose();
    return Outcome::kNothing;
  }
  if (!wait) return Outcome::kNothing;
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  SocketChannel::ReadStatus status;
  if (!ReadOnLane(lane, deadline, &header, &payload, &problem, &status)) return Outcome::kNothing;
  if (status == SocketChannel::ReadStatus::kTimedOut) {
    // What came of the reply stays in the channel; the liveness thread reads the rest. The
    // channel is its from the store of the tag on.
    *failure = lane.channel->InFrame() ? "the reply did not come whole" : "no reply";
    lane.late_tag.store(tag);
    return Outcome::kLate;
  }
  if (status != SocketChannel::ReadStatus::kFrame) {
    LoseAfterRead(status, problem);
    return Outcome::kNothing;
  }
  HeardFrom();
  return Judge(header, std::move(payload), tag, reply, failure);
}

bool SocketTransport::ReadOnLane(Lane& lane, Clock::time_point deadline, FrameHeader* header,
                                 std::shared_ptr<ByteStream>* payload, std::string* problem,
                                 SocketChannel::ReadStatus* status, bool spin) {
  lane.channel->SetReadDeadline(deadline);
  try {
    *status = lane.channel->ReadFrame(header, payload, problem, spin);
  } catch (...) {
    // A reply too big to allocate, say: the rest of it is still in the socket, so nothing
    // after it can be read. Lost like a broken connection, every caller released.
    if (Lose()) {
      ZOLV2_REPORT_CURRENT_EXCEPTION(kSocketProblem,
                                     "connection to the server lost: reading a reply failed");
    }
    return false;
  }
  lane.channel->SetReadDeadline(Clock::time_point::max());
  return true;
}

void SocketTransport::LoseAfterRead(SocketChannel::ReadStatus status, const std::string& problem) {
  // A shutdown of ours (Close) is no news; a malformed, stalled or failing server is.
  if (status == SocketChannel::ReadStatus::kClosed) {
    Lose();
    return;
  }
  LoseReporting(status == SocketChannel::ReadStatus::kStalled
                    ? problem + ": the server is stopped, hung or broken"
                    : problem);
}

SocketTransport::Outcome SocketTransport::Judge(const FrameHeader& header,
                                                std::shared_ptr<ByteStream> payload,
                                                std::uint32_t tag,
                                                std::shared_ptr<ByteStream>* reply,
                                                std::string* failure) {
  const bool known =
      IsAnswer(header.kind) && (header.kind != FrameKind::kErrorReply || runtime_frames_);
  if (!known || header.tag != tag) {
    LoseReporting("server sent frame kind " +
                  std::to_string(static_cast<std::uint32_t>(header.kind)) + " with tag " +
                  std::to_string(header.tag) + " that answers no waiting call; connection closed");
    return Outcome::kNothing;
  }
  if (header.kind == FrameKind::kErrorReply) {
    *failure = DecodeErrorReply(payload->Data(), payload->Size());
    return Outcome::kFailed;
  }
  if (header.kind == FrameKind::kNoReply) return Outcome::kNothing;
  *reply = std::move(payload);
  return Outcome::kReply;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
