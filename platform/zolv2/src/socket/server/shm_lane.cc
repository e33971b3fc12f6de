// The server's side of a shared-memory lane: the offer taken or refused, the `ring` frames, a
// pool thread serving the ring, the replies into the other ring, and the lane's end.
#include "socket/server/shm_lane.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/report.h"
#include "socket/server/offered_segment.h"
#include "socket/server/socket_session.h"
#include "socket/server/thread_pool.h"
#include "socket/shm/shm_budget.h"
#include "socket/shm/shm_segment.h"
#include "socket/shm/shm_waiter.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
ServerShmLane::ServerShmLane(SharedSegmentPtr segment)
    : segment_(std::move(segment)),
      // As long as a pool thread looks for a socket's next serial request before it sleeps.
      channel_(SegmentBase(*segment_), ShmDirection::kToClient,
               std::chrono::microseconds(ThreadPool::kLaneSpinUs)) {
  // The thread waits for the client's next call, not for an answer.
  channel_.SpinAfterWaking(true);
  channel_.Park();
}

ServerShmLane::~ServerShmLane() { GiveShmSegment(); }

bool ServerShmLane::Ringed() {
  int state = state_.load();
  for (;;) {
    const int next = state == kIdle ? kServing : kServingRinged;
    if (state_.compare_exchange_weak(state, next)) return state == kIdle;
  }
}

bool ServerShmLane::GiveBack() {
  int serving = kServing;
  if (state_.compare_exchange_strong(serving, kIdle)) return true;
  state_.store(kServing);  // rung meanwhile: look again
  return false;
}

void SocketSession::OnLaneFrame(const FrameHeader& header, const ByteStream& payload) {
  switch (header.kind) {
    case FrameKind::kSegmentOffer:
      TakeOffer(payload);
      return;
    case FrameKind::kRing:
      // A late one, after the segment went, is no news.
      if (shm_lane_ && shm_lane_->Ringed()) PostLane(shm_lane_);
      return;
    default:
      // The one kind left that OnFrame hands here: segment given back.
      DropLane();
      return;
  }
}

void SocketSession::TakeOffer(const ByteStream& payload) {
  OfferedSegment offered(reader_, *socket_);
  SegmentOffer offer;
  std::string refusal;
  if (!DecodeSegmentOffer(payload.Data(), payload.Size(), &offer)) {
    refusal = "malformed offer of " + std::to_string(payload.Size()) + " bytes";
  } else if (offer.version != kSegmentLayoutVersion || offer.bytes != kShmSegmentBytes) {
    refusal = "a segment of layout " + std::to_string(offer.version) + " and " +
              std::to_string(offer.bytes) + " bytes is not one this server maps";
  } else if (!offered.Missing().empty()) {
    refusal = offered.Missing();
  } else if (shm_lane_) {
    refusal = "this socket has a segment already";
  }
  if (!refusal.empty()) {
    ReportPeerProblem("segment of a client of " + log_tag_ + " refused: " + refusal);
    RefuseOffer(refusal);
    return;
  }
  if (!TakeShmSegment("a client of " + log_tag_)) {
    RefuseOffer("the server maps its most shared-memory segments");
    return;
  }
  std::string error;
  SharedSegmentPtr segment = offered.Map(offer, kShmSegmentBytes, &error);
  if (!segment) {
    GiveShmSegment();
    ReportPeerProblem("segment of a client of " + log_tag_ + " " + error);
    RefuseOffer(error);
    return;
  }
  shm_lane_ = std::make_shared<ServerShmLane>(std::move(segment));
  bool sent = false;
  Queue(FrameKind::kSegmentTaken, 0, nullptr, &sent);
  ZOLV2_TRACE("serving " + log_tag_ + ": connection " + std::to_string(key_) +
              " calls through a shared-memory segment");
}

void SocketSession::RefuseOffer(const std::string& reason) {
  const std::vector<unsigned char> text = EncodeRefusal(reason);
  bool sent = false;
  Queue(FrameKind::kSegmentRefused, 0,
        std::make_shared<ByteStream>(text.data(), static_cast<unsigned>(text.size())), &sent);
}

void SocketSession::DropLane() {
  if (!shm_lane_) return;
  // A thread that serves it now is released; the memory goes with the last hold on it.
  shm_lane_->channel().Close();
  shm_lane_.reset();
}

void SocketSession::DropUnexpectedDescriptors() {
  // A descriptor kept while no frame is under way came with no offer: closed at once.
  const bool stray = !reader_.InsideFrame() && reader_.DropDescriptor();
  if (reader_.TakeExtraDescriptorsSeen() || stray) {
    ReportPeerProblem("a client of " + log_tag_ +
                      " sent descriptors with no segment offer; they were closed");
  }
}

void SocketSession::PostLane(const std::shared_ptr<ServerShmLane>& lane) {
  host_->Pool().Post(ThreadPool::Kind::kRequest, served_.connection.get(),
                     [self = shared_from_this(), lane] { self->ServeLane(lane); });
}

void SocketSession::ServeLane(const std::shared_ptr<ServerShmLane>& lane) {
  ShmChannel& channel = lane->channel();
  for (int served = 0; !ended_.load(); ++served) {
    if (served == ServerShmLane::kRequestsPerTurn) {
      // A busy lane takes its turn with the other connections' requests, as a socket's turn of
      // the loop ends: the lane stays served, by the next thread the pool gives it.
      PostLane(lane);
      return;
    }
    FrameHeader header;
    // Copied out of the ring once, into the stream the runtime takes.
    std::shared_ptr<ByteStream> payload;
    const ShmChannel::Status status = channel.Receive(
        &header, &payload,
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ThreadPool::kLaneWaitMs));
    switch (status) {
      case ShmChannel::Status::kDone:
        if (!ServeLaneFrame(*lane, header, std::move(payload))) return;
        break;
      case ShmChannel::Status::kTimedOut:
        // Quiet for a while: the loop holds the lane again, and the next request rings.
        if (channel.Park() && lane->GiveBack()) return;
        --served;  // nothing was served
        break;
      case ShmChannel::Status::kBroken:
        ReportPeerProblem("connection of a client of " + log_tag_ +
                          " closed: its shared-memory segment holds no frame where one must be (" +
                          channel.problem() + ")");
        EndOnLoop(std::string());
        return;
      default:
        return;  // closed: the session ended, or the segment was given back
    }
  }
}

bool SocketSession::ServeLaneFrame(ServerShmLane& lane, const FrameHeader& header,
                                   std::shared_ptr<ByteStream> payload) {
  if (header.kind != FrameKind::kSerialRequest && header.kind != FrameKind::kOneWay) {
    ReportPeerProblem("connection of a client of " + log_tag_ + " closed: frame kind " +
                      std::to_string(static_cast<std::uint32_t>(header.kind)) +
                      " in its shared-memory segment");
    EndOnLoop(std::string());
    return false;
  }
  bool sent = false;
  return Answer(header, std::move(payload), &sent, &lane);
}

bool SocketSession::Respond(ServerShmLane* lane, FrameKind kind, std::uint32_t tag,
                            std::shared_ptr<ByteStream> payload, bool* sent) {
  if (lane == nullptr) return Queue(kind, tag, std::move(payload), sent);
  *sent = false;
  if (ended_.load()) return false;
  FrameHeader header;
  header.kind = kind;
  header.tag = tag;
  header.length = payload ? static_cast<std::uint32_t>(payload->Size()) : 0;
  bool ring = false;
  // The client took every reply before it sent this request: the ring has room, unless the
  // client broke the rule, which is waited for no longer than a handshake.
  const ShmChannel::Status status = lane->channel().Send(
      header, payload ? payload->Data() : nullptr,
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs), &ring);
  switch (status) {
    case ShmChannel::Status::kDone:
      if (ring) {
        bool rung = false;
        Queue(FrameKind::kRing, 0, nullptr, &rung);
      }
      *sent = true;
      return true;
    case ShmChannel::Status::kTooLarge:
      // Longer than the ring: over the socket, which the client reads while it waits.
      return Queue(kind, tag, std::move(payload), sent);
    case ShmChannel::Status::kTimedOut:
      ReportPeerProblem("connection of a client of " + log_tag_ +
                        " closed: it took no reply from its shared-memory segment within " +
                        std::to_string(kHandshakeTimeoutMs) + " ms");
      break;
    case ShmChannel::Status::kBroken:
      ReportPeerProblem("connection of a client of " + log_tag_ +
                        " closed: its shared-memory segment is broken (" +
                        lane->channel().problem() + ")");
      break;
    default:
      return false;
  }
  EndOnLoop(std::string());
  return false;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
