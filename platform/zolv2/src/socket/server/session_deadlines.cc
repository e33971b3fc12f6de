// The session's I/O interest and deadlines: what the socket is watched for, and the timer of
// the hello, the frame under way and the oldest queued reply.
#include <algorithm>
#include <string>

#include "socket/server/socket_session.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void SocketSession::UpdateInterest() {
  if (phase_ == Phase::kEnded) return;
  unsigned interest = output_.Queued() > 0 ? kWatchWrite : kWatchNone;
  if (!hung_up_ && (phase_ == Phase::kPeerCheck || MayTakeFrame() || WatchedDuringSerial())) {
    interest |= kWatchRead;
  }
  if (interest == interest_) return;
  interest_ = interest;
  if (!loop_.Watch(*socket_, key_, interest_, this)) {
    End("watching the connection failed: " + LastErrorText());
  }
}

void SocketSession::UpdateTimer() {
  if (phase_ == Phase::kEnded) return;
  // The frame deadline runs while this thread reads the socket: while it does not (the output
  // must drain, or requests end, first), the peer waits for us, not we for it.
  if (!MayTakeFrame()) frame_started_ = Clock::time_point::max();
  Clock::time_point next = Clock::time_point::max();
  if (Handshaking()) {
    next = phase_ == Phase::kPeerCheck ? peer_check_deadline_ : hello_deadline_;
  }
  if (limits_.frameDeadline.count() > 0 && frame_started_ != Clock::time_point::max()) {
    next = std::min(next, frame_started_ + limits_.frameDeadline);
  }
  const Clock::time_point oldest = output_.OldestQueued();
  if (limits_.replyDeadline.count() > 0 && oldest != Clock::time_point::max()) {
    next = std::min(next, oldest + limits_.replyDeadline);
  }
  if (next == timer_) return;
  timer_ = next;
  loop_.SetTimer(key_, next);
}

void SocketSession::OnTimer(Clock::time_point now) {
  now_ = now;
  Guarded(&SocketSession::TimerDue);
}

void SocketSession::TimerDue() {
  const Clock::time_point now = now_;
  timer_ = Clock::time_point::max();
  if (phase_ == Phase::kEnded) return;
  if (phase_ == Phase::kPeerCheck && now >= peer_check_deadline_) {
    End("refused a connection from " + peer_waiting_ + " within " +
        std::to_string(limits_.peerCheckDeadline.count()) +
        " ms; only this user's processes can read the endpoint file)");
    return;
  }
  if (Handshaking() && now >= hello_deadline_) {
    End("the handshake did not come in time (" + std::to_string(limits_.helloDeadline.count()) +
        " ms)");
    return;
  }
  // (While this thread does not read the socket, the frame deadline does not run.)
  if (!MayTakeFrame()) frame_started_ = Clock::time_point::max();
  if (limits_.frameDeadline.count() > 0 && frame_started_ != Clock::time_point::max() &&
      now >= frame_started_ + limits_.frameDeadline) {
    End("a frame did not come whole within " + std::to_string(limits_.frameDeadline.count()) +
        " ms (" + reader_.DescribeFrameSoFar() + ")");
    return;
  }
  const Clock::time_point oldest = output_.OldestQueued();
  if (limits_.replyDeadline.count() > 0 && oldest != Clock::time_point::max() &&
      now >= oldest + limits_.replyDeadline) {
    End("it took no reply within " + std::to_string(limits_.replyDeadline.count()) + " ms");
    return;
  }
  UpdateTimer();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
