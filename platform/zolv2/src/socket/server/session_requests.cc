// The session's requests: where each goes (the pool, its runtime thread, a thread lingering for
// the next serial request of the loop's sockets), the answers, and the queueing of what goes
// out.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connection/server_connection.h"
#include "core/report.h"
#include "core/report_queue.h"
#include "socket/frame/runtime_frames.h"
#include "socket/server/socket_session.h"
#include "zolv2/call_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The request every client sends first: object 0, module 0, method 0, nine zero bytes. The
// root stub answers it from the registration without calling an implementation, so it is the
// runtime's own work: the pool's runtime thread (or any free one) answers it at once, even while
// every other pool thread is inside an implementation. Its stub factory is the module's code,
// which never runs on a readiness loop.
constexpr std::size_t kRootRequestSize = 9;
bool IsRootRequest(const ByteStream& request) {
  if (request.Size() != kRootRequestSize) return false;
  static const unsigned char kZeros[kRootRequestSize] = {};
  return std::memcmp(request.Data(), kZeros, kRootRequestSize) == 0;
}

}  // namespace

void SocketSession::OnRequest(const FrameHeader& header, std::shared_ptr<ByteStream> request) {
  // The root request runs the module's root stub factory: the runtime's own work, ahead of the
  // implementations' calls and on a thread they never hold, but not on this one.
  const bool root = IsRootRequest(*request);
  const ThreadPool::Kind kind = root ? ThreadPool::Kind::kRuntime : ThreadPool::Kind::kRequest;
  // A client's first root request ends its handshake: it goes ahead of the root requests of
  // clients that have theirs, however many of them a flood sends.
  const bool first_root = root && !root_asked_;
  if (root) root_asked_ = true;
  // Waiting for a thread, it holds its bytes and its task: past the listener's budget of
  // these, the connection is closed, as one whose frame would pass the arriving budget.
  const std::size_t waiting = WaitingBytes(*request);
  if (limits_.waitingBudget != nullptr && !limits_.waitingBudget->Take(waiting)) {
    End("a request of " + std::to_string(request->Size()) + " bytes would pass the " +
        std::to_string(limits_.waitingBudget->limit()) +
        " bytes all connections may have waiting for a thread");
    return;
  }
  const std::shared_ptr<SocketSession> self = shared_from_this();
  const bool serial = header.kind == FrameKind::kSerialRequest;
  if (serial) {
    // Nothing more comes on this socket before the reply: it is not read until the pool
    // thread has answered. A thread that answered one before may still wait for it.
    // Bytes already here would come with no readiness: the pool thread tells the loop then.
    phase_ = Phase::kSerial;
    serial_state_.store(reader_.InsideFrame() ? kSerialReadySeen : kSerialRunning);
  } else {
    MutexLock lock(mutex_);
    ++running_;
  }
  try {
    std::function<void()> task = [self, header, request, serial]() mutable {
      if (serial) {
        self->RunSerial(header, std::move(request));
      } else {
        self->RunRequest(header, std::move(request));
      }
    };
    if (!serial || !host_->Pool().HandTo(&loop_, task)) {
      host_->Pool().Post(kind, served_.connection.get(), std::move(task), first_root);
    }
  } catch (...) {
    StopWaiting(*request);  // the session ends (Guarded); the task holds nothing
    throw;
  }
}

void SocketSession::OnPing(const FrameHeader& header) {
  bool sent = false;
  Queue(FrameKind::kPong, header.tag, nullptr, &sent);
}

bool SocketSession::Answer(const FrameHeader& header, std::shared_ptr<ByteStream> request,
                           bool* sent, ServerShmLane* lane) {
  std::shared_ptr<ByteStream> reply;
  std::shared_ptr<ByteStream> failure;
  try {
    reply = served_.connection->Dispatch(std::move(request));
  } catch (const RemoteCallError& error) {
    // Reported where it was caught. A client of today's frames gets the no-reply it always got.
    if (served_.runtimeFrames) {
      const std::vector<unsigned char> text = EncodeErrorReply(error.what());
      failure = std::make_shared<ByteStream>(text.data(), static_cast<unsigned>(text.size()));
    }
  } catch (...) {
    ReportPeerProblem("request of a client of " + log_tag_ + " failed: " + CurrentExceptionText());
  }
  if (header.kind == FrameKind::kOneWay) {
    *sent = true;
    return true;
  }
  if (failure) return Respond(lane, FrameKind::kErrorReply, header.tag, std::move(failure), sent);
  if (reply && reply->Size() > kMaxFramePayload) {
    ZOLV2_REPORT_LATER(kSocketProblem, "reply of " + std::to_string(reply->Size()) +
                                           " bytes is above the frame limit; sent as no reply");
    reply.reset();
  }
  const FrameKind kind = reply ? FrameKind::kReply : FrameKind::kNoReply;
  return Respond(lane, kind, header.tag, std::move(reply), sent);
}

bool SocketSession::Queue(FrameKind kind, std::uint32_t tag, std::shared_ptr<ByteStream> payload,
                          bool* sent) {
  *sent = false;
  if (ended_.load()) return false;
  return FollowUp(output_.Push(kind, tag, std::move(payload)), sent);
}

bool SocketSession::FollowUp(OutputQueue::Pushed pushed, bool* sent) {
  switch (pushed) {
    case OutputQueue::Pushed::kSent:
      *sent = true;
      host_->OutputFits();
      return true;
    case OutputQueue::Pushed::kQueued:
      host_->OutputFits();
      OnLoop(&SocketSession::OnOutputQueued);
      return true;
    case OutputQueue::Pushed::kBroken:
      EndOnLoop(std::string());
      return false;
    case OutputQueue::Pushed::kOverBudget:
      host_->OutputOverBudget();
      EndOnLoop(std::string());
      return false;
  }
  return false;
}

std::size_t SocketSession::WaitingBytes(const ByteStream& request) {
  // The task: its function, the captures it keeps on the heap, its place in the pool's queue.
  constexpr std::size_t kTaskBytes = 128;
  return HeldBytes(request) + kTaskBytes;
}

void SocketSession::StopWaiting(const ByteStream& request) {
  if (limits_.waitingBudget != nullptr) limits_.waitingBudget->Give(WaitingBytes(request));
}

void SocketSession::RunRequest(const FrameHeader& header, std::shared_ptr<ByteStream> request) {
  StopWaiting(*request);
  bool sent = false;
  Answer(header, std::move(request), &sent);
  bool waited_for;
  {
    MutexLock lock(mutex_);
    --running_;
    waited_for = waiting_;
    waiting_ = false;
  }
  if (waited_for) OnLoop(&SocketSession::OnRequestDone);
}

void SocketSession::RunSerial(const FrameHeader& header, std::shared_ptr<ByteStream> request) {
  StopWaiting(*request);
  bool sent = false;
  // After its reply, this thread waits a little (kLaneWaitMs) for the loop to hand it the next
  // serial request of its sockets, such as the one a caller that calls again at once sends now:
  // it reads nothing itself, the loop reads every socket.
  if (Answer(header, std::move(request), &sent) && sent) host_->Pool().LingerAfterTask(&loop_);
  // The caller's next request wakes the loop, which reads on; only when the loop saw the
  // socket readable before this does it need a task.
  int running = kSerialRunning;
  if (!serial_state_.compare_exchange_strong(running, kSerialReplied)) {
    OnLoop(&SocketSession::OnSerialDone);
  }
}

void SocketSession::OnSerialDone() {
  if (phase_ != Phase::kSerial) return;  // ended meanwhile
  phase_ = Phase::kServing;
  ReadAvailable();
  FinishIfDone();
}

void SocketSession::OnSerialReadable() {
  int running = kSerialRunning;
  if (serial_state_.compare_exchange_strong(running, kSerialReadySeen)) {
    // Not read before the reply is out, and not reported again meanwhile.
    UpdateInterest();
    return;
  }
  if (running == kSerialReplied) OnSerialDone();
}

bool SocketSession::WatchedDuringSerial() const {
  return phase_ == Phase::kSerial && serial_state_.load() != kSerialReadySeen;
}

void SocketSession::OnRequestDone() {
  if (phase_ == Phase::kEnded) return;
  ReadAvailable();
  FinishIfDone();
}

void SocketSession::OnOutputQueued() {
  if (phase_ == Phase::kEnded) return;
  UpdateInterest();
  UpdateTimer();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
