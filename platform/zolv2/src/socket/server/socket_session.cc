// The session's life and its reading: the start and the end, each turn of the loop on the
// socket, where each frame goes, writing on what waits, and the end of the peer's sending.
#include "socket/server/socket_session.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include "connection/server_connection.h"
#include "core/report.h"
#include "core/report_queue.h"
#include "socket/server/shm_lane.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

std::string KindText(FrameKind kind) { return std::to_string(static_cast<std::uint32_t>(kind)); }

}  // namespace

void SocketSession::ReportPeerProblem(const std::string& text) {
  ZOLV2_REPORT_FROM_PEER(limits_.reports, kSocketProblem, text);
}

void SocketSession::Begin() {
  assert(loop_.InLoopThread());
  interest_ = kWatchRead;
  if (!loop_.Watch(*socket_, key_, interest_, this)) {
    End("watching the connection failed: " + LastErrorText());
    return;
  }
  UpdateTimer();
  // The peer check needs no bytes on Linux: it is done at once.
  Guarded(&SocketSession::ReadAvailable);
}

void SocketSession::End(const std::string& problem) {
  assert(loop_.InLoopThread());
  if (phase_ == Phase::kEnded) return;
  const std::shared_ptr<SocketSession> self = shared_from_this();
  phase_ = Phase::kEnded;
  ended_.store(true);
  // Before the socket closes, so that whoever sees the close can find the report.
  if (!problem.empty()) {
    ReportPeerProblem("connection of a client of " + log_tag_ + " closed: " + problem);
  }
  ZOLV2_TRACE("serving " + log_tag_ + ": connection " + std::to_string(key_) + " closed" +
              (problem.empty() ? std::string() : ": " + problem));
  output_.Close();
  DropLane();
  loop_.Forget(*socket_, key_);
  // Wakes a pool thread waiting for this socket's next serial request too.
  ShutdownSocket(*socket_);
  CloseConnection();
  host_->SessionEnded(*this);
}

void SocketSession::CloseConnection() {
  std::vector<std::weak_ptr<SocketSession>> lanes;
  if (lanes_) {
    host_->ConnectionClosed(key_);
    lanes = lanes_->Close();  // no lane joins a closed connection
  }
  if (served_.connection && !served_.isLane) {
    // Its stubs go, and with them maybe an implementation, whose destructor may take its time:
    // not on the thread that reads the sockets.
    host_->Pool().Post(ThreadPool::Kind::kCleanUp, served_.connection.get(),
                       [connection = served_.connection] { connection->Close(); });
  }
  // Each on its own loop, which may be another one.
  for (const std::weak_ptr<SocketSession>& weak : lanes) {
    if (std::shared_ptr<SocketSession> lane = weak.lock()) lane->EndOnLoop(std::string());
  }
}

void SocketSession::Guarded(void (SocketSession::*step)()) {
  // The step may end the session, which then leaves the listener's table: it stays alive
  // until the step returns.
  const std::shared_ptr<SocketSession> self = shared_from_this();
  try {
    (this->*step)();
  } catch (...) {
    // Nothing may leave the loop's thread (that would end the process): an allocation that
    // failed (a frame of a client, the connection) ends this session only.
    std::string text;
    try {
      text = "runtime thread failed: " + CurrentExceptionText();
    } catch (...) {
      // No memory for the text: the session ends without a report.
    }
    End(text);
  }
}

bool SocketSession::Urgent() const {
  assert(loop_.InLoopThread());
  return Handshaking() || frames_taken_ < kUrgentFrames;
}

void SocketSession::OnReady(const ReadyEvent& event) {
  ready_ = event;
  Guarded(&SocketSession::Ready);
}

void SocketSession::Ready() {
  const ReadyEvent event = ready_;
  if (event.writable) Flush();
  if (phase_ == Phase::kEnded || !event.readable) return;
  if (phase_ == Phase::kSerial) {
    OnSerialReadable();
    return;
  }
  if (phase_ == Phase::kPeerCheck || MayTakeFrame()) {
    // A socket whose turn is due next is read then, after the others.
    if (!ready_again_) ReadAvailable();
    return;
  }
  if (!event.hungUp) return;
  // Gone both ways while we do not read: nobody takes replies any more.
  if (phase_ == Phase::kDraining) {
    End(std::string());
    return;
  }
  // Read again when the loop resumes it; until then the socket is not watched, which would
  // report the hang-up at every wait.
  hung_up_ = true;
  UpdateInterest();
}

bool SocketSession::MayTakeFrame() {
  if (phase_ != Phase::kHello && phase_ != Phase::kServing) return false;
  // Past its output budget a socket is not read until the output drains: a client that does
  // not read its replies stalls only itself. One reply larger than the budget may wait alone.
  if (limits_.outputBytes > 0 && output_.Queued() > limits_.outputBytes) return false;
  MutexLock lock(mutex_);
  return running_ < limits_.maxRequests;
}

void SocketSession::ResumeWhenARequestEnds() {
  {
    MutexLock lock(mutex_);
    if (running_ >= limits_.maxRequests) {
      waiting_ = true;
      return;
    }
  }
  TurnOver();
}

bool SocketSession::AdmitsFrame(const FrameHeader& header, std::string* problem) const {
  // The handshake sets the connection before any frame after it is read, never to change.
  const bool serving = served_.connection != nullptr;
  switch (header.kind) {
    case FrameKind::kHello:
    case FrameKind::kJoin:
      if (!serving) return true;
      break;
    case FrameKind::kRequest:
    case FrameKind::kOneWay:
    case FrameKind::kSerialRequest:
      if (serving) return true;
      break;
    case FrameKind::kPing:
      // A client of today's frames never sends one: for it, a ping is an unknown kind.
      if (serving && served_.runtimeFrames) return true;
      break;
    case FrameKind::kSegmentOffer:
    case FrameKind::kRing:
    case FrameKind::kSegmentGivenBack:
      if (serving && served_.sharedMemory) return true;
      break;
    default:
      break;
  }
  *problem = serving ? "unexpected frame kind " + KindText(header.kind) + " after the handshake"
                     : "first frame is of kind " + KindText(header.kind) + ", not a hello";
  return false;
}

void SocketSession::ReadAvailable() {
  assert(loop_.InLoopThread());
  output_.Cork();
  ReadTurn();
  const OutputQueue::Pushed written = output_.Uncork();
  bool sent = false;
  if (phase_ != Phase::kEnded) FollowUp(written, &sent);
}

void SocketSession::ReadTurn() {
  if (phase_ == Phase::kPeerCheck && !CheckPeer()) {
    if (phase_ != Phase::kEnded) UpdateInterest();
    return;
  }
  // Until a receive finds nothing, or the turn is over: a readiness set need not report a
  // socket again before a receive found nothing (Wine's WSAPoll does not), so a socket whose
  // turn ends first is filed for the next one. A socket that keeps sending is also held back
  // by its budgets: at the most requests at once, or at its output budget, this thread stops
  // reading it.
  const int turn_frames =
      std::max(1, std::min(kFramesPerTurn, kFramesPerRound / std::max(1, loop_.BusySockets())));
  int frames = 0;
  std::size_t received = 0;
  for (;;) {
    while (MayTakeFrame()) {
      if (frames == turn_frames) break;
      FrameHeader header;
      std::shared_ptr<ByteStream> payload;
      std::string problem;
      const FrameReader::Status status = reader_.Next(&header, &payload, &problem);
      if (status == FrameReader::Status::kNeedBytes) break;
      if (status != FrameReader::Status::kFrame) {
        End(phase_ == Phase::kHello ? "handshake: " + problem : problem);
        return;
      }
      ++frames;
      if (frames_taken_ < kUrgentFrames) ++frames_taken_;
      OnFrame(header, std::move(payload));
      if (phase_ == Phase::kEnded) return;
    }
    if (!MayTakeFrame()) break;
    if (frames == turn_frames || received >= kBytesPerTurn) {
      TurnOver();
      break;
    }
    const long got = reader_.ReceiveNow(*socket_);
    if (got == kWouldBlock) break;
    if (got == 0) {
      PeerEndedSending();
      return;
    }
    if (got < 0) {
      End("receive failed: " + LastErrorText());
      return;
    }
    received += static_cast<std::size_t>(got);
  }
  if (phase_ == Phase::kServing && !MayTakeFrame() &&
      (limits_.outputBytes == 0 || output_.Queued() <= limits_.outputBytes)) {
    ResumeWhenARequestEnds();
  }
  if (served_.sharedMemory) DropUnexpectedDescriptors();
  if (!MayTakeFrame() || !reader_.InsideFrame()) {
    frame_started_ = Clock::time_point::max();
  } else if (frame_started_ == Clock::time_point::max()) {
    frame_started_ = Clock::now();
  }
  UpdateInterest();
  UpdateTimer();
}

void SocketSession::TurnOver() {
  if (ready_again_) return;
  ready_again_ = true;
  loop_.ReadyAgain(key_);
}

void SocketSession::OnReadyAgain() {
  ready_again_ = false;
  if (phase_ == Phase::kEnded) return;
  Guarded(&SocketSession::ReadAvailable);
}

void SocketSession::OnFrame(const FrameHeader& header, std::shared_ptr<ByteStream> payload) {
  // Each kind of frame goes where it is answered. A frame the runtime answers itself, without
  // an implementation, is answered here by the thread that reads the socket.
  switch (header.kind) {
    case FrameKind::kHello:
    case FrameKind::kJoin:
      if (phase_ == Phase::kHello) {
        OnHandshakeFrame(header, *payload);
        return;
      }
      break;
    case FrameKind::kRequest:
    case FrameKind::kOneWay:
    case FrameKind::kSerialRequest:
      if (phase_ == Phase::kServing) {
        OnRequest(header, std::move(payload));
        return;
      }
      break;
    case FrameKind::kPing:
      // A client of today's frames never sends one: for it, a ping is an unknown kind.
      if (phase_ == Phase::kServing && served_.runtimeFrames) {
        OnPing(header);
        return;
      }
      break;
    case FrameKind::kSegmentOffer:
    case FrameKind::kRing:
    case FrameKind::kSegmentGivenBack:
      if (phase_ == Phase::kServing && served_.sharedMemory) {
        OnLaneFrame(header, *payload);
        return;
      }
      break;
    default:
      break;
  }
  if (phase_ == Phase::kHello) {
    End("handshake: first frame is of kind " + KindText(header.kind) + ", not a hello");
  } else {
    End("unexpected frame kind " + KindText(header.kind) + " after the handshake");
  }
}

void SocketSession::OnLoop(void (SocketSession::*task)()) {
  if (loop_.InLoopThread()) {
    (this->*task)();
    return;
  }
  loop_.Post([self = shared_from_this(), task] { self->Guarded(task); });
}

void SocketSession::EndOnLoop(std::string problem) {
  if (loop_.InLoopThread()) {
    End(problem);
    return;
  }
  loop_.Post([self = shared_from_this(), problem] { self->End(problem); });
}

void SocketSession::Flush() {
  if (phase_ == Phase::kEnded) return;
  const bool over = limits_.outputBytes > 0 && output_.Queued() > limits_.outputBytes;
  if (!output_.Flush()) {
    End(std::string());
    return;
  }
  if (over && output_.Queued() <= limits_.outputBytes) {
    // Drained below the budget: the socket is read again, bytes buffered first.
    ReadAvailable();
    if (phase_ == Phase::kEnded) return;
  } else {
    UpdateInterest();
    UpdateTimer();
  }
  FinishIfDone();
}

void SocketSession::PeerEndedSending() {
  if (reader_.InsideFrame()) {
    End(reader_.DescribeEndInsideFrame());
    return;
  }
  if (phase_ != Phase::kServing) {
    // A peer that leaves before its hello (a server probing this one) is no news.
    End(std::string());
    return;
  }
  // The client going away between frames is no news; requests it sent before are still
  // answered, and the session ends once they are.
  phase_ = Phase::kDraining;
  UpdateInterest();
  UpdateTimer();
  FinishIfDone();
}

void SocketSession::FinishIfDone() {
  if (phase_ != Phase::kDraining || output_.Queued() > 0) return;
  {
    MutexLock lock(mutex_);
    if (running_ > 0) {
      waiting_ = true;
      return;
    }
  }
  End(std::string());
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
