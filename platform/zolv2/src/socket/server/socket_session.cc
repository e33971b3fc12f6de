#include "socket/server/socket_session.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <random>
#include <utility>

#include "connection/server_connection.h"
#include "core/report.h"
#include "core/report_queue.h"
#include "core/server_registry.h"
#include "socket/frame/runtime_frames.h"
#include "socket/server/server_trace.h"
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

std::atomic<void (*)()> handshake_step_hook{nullptr};

// A secret no other process can guess; false when the system has no randomness to give, and
// the welcome then offers no lanes.
bool MakeSecret(LaneTicket* ticket) {
  try {
    std::random_device random;
    for (std::size_t i = 0; i < kLaneSecretSize; i += 4) {
      const std::uint32_t word = random();
      for (std::size_t j = 0; j < 4; ++j) {
        ticket->secret[i + j] = static_cast<unsigned char>(word >> (8 * j));
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::string KindText(FrameKind kind) { return std::to_string(static_cast<std::uint32_t>(kind)); }

}  // namespace

void SocketSession::SetHandshakeStepHookForTesting(void (*hook)()) {
  handshake_step_hook.store(hook);
}

SocketSession::SocketSession(std::string logTag, SocketPtr socket, std::uint64_t key,
                             const Limits& limits, SessionHost* host, ReadinessLoop* loop)
    : log_tag_(std::move(logTag)),
      key_(key),
      limits_(limits),
      hello_deadline_(Clock::now() + limits.helloDeadline),
      peer_check_deadline_(std::min(hello_deadline_, Clock::now() + limits.peerCheckDeadline)),
      host_(host),
      loop_(*loop),
      socket_(std::move(socket)),
      output_(*socket_, limits.outputBudget),
      reader_(limits.inputBudget, [this](const FrameHeader& header, std::string* problem) {
        return AdmitsFrame(header, problem);
      }) {}

SocketSession::~SocketSession() = default;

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
  ZOLV2_SERVER_TRACE("serving " + log_tag_ + ": connection " + std::to_string(key_) + " closed" +
                     (problem.empty() ? std::string() : ": " + problem));
  output_.Close();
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

void SocketSession::OnReady(const ReadyEvent& event) {
  ready_ = event;
  Guarded(&SocketSession::Ready);
}

void SocketSession::Ready() {
  const ReadyEvent event = ready_;
  if (event.writable) Flush();
  if (phase_ == Phase::kEnded || !event.readable) return;
  if (phase_ == Phase::kPeerCheck || MayTakeFrame()) {
    // A socket whose turn is due next is read then, after the others.
    if (!ready_again_) ReadAvailable();
    return;
  }
  if (!event.hungUp) return;
  // Gone both ways while we do not read: nobody takes replies any more.
  if (sending_ended_) {
    End(std::string());
    return;
  }
  // Read again when the loop resumes it; until then the socket is not watched, which would
  // report the hang-up at every wait.
  hung_up_ = true;
  UpdateInterest();
}

bool SocketSession::CheckPeer() {
  std::string who;
  switch (CheckAcceptedPeerNow(*socket_, &who)) {
    case PeerCheck::kPassed:
      phase_ = Phase::kHello;
      return true;
    case PeerCheck::kWaiting:
      peer_waiting_ = who;
      return false;
    case PeerCheck::kGone:
      End(std::string());
      return false;
    case PeerCheck::kRefused:
      break;
  }
  End("refused a connection from " + who + ": only this user's processes may connect");
  return false;
}

bool SocketSession::MayTakeFrame() {
  if (phase_ == Phase::kEnded || phase_ == Phase::kPeerCheck || serial_ || sending_ended_) {
    return false;
  }
  // Past its output budget a socket is not read until the output drains: a client that does
  // not read its replies stalls only itself. One reply larger than the budget may wait alone.
  if (limits_.outputBytes > 0 && output_.Queued() > limits_.outputBytes) return false;
  MutexLock lock(mutex_);
  if (running_ < limits_.maxRequests) return true;
  waiting_ = true;
  return false;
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
    default:
      break;
  }
  *problem = serving ? "unexpected frame kind " + KindText(header.kind) + " after the handshake"
                     : "first frame is of kind " + KindText(header.kind) + ", not a hello";
  return false;
}

void SocketSession::ReadAvailable() {
  assert(loop_.InLoopThread());
  if (phase_ == Phase::kPeerCheck && !CheckPeer()) {
    if (phase_ != Phase::kEnded) UpdateInterest();
    return;
  }
  // Until a receive finds nothing, or the turn is over: a readiness set need not report a
  // socket again before a receive found nothing (Wine's WSAPoll does not), so a socket whose
  // turn ends first is filed for the next one. A socket that keeps sending is also held back
  // by its budgets: at the most requests at once, or at its output budget, this thread stops
  // reading it.
  int frames = 0;
  std::size_t received = 0;
  for (;;) {
    while (MayTakeFrame()) {
      if (frames == kFramesPerTurn) break;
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
      OnFrame(header, std::move(payload));
      if (phase_ == Phase::kEnded) return;
    }
    if (!MayTakeFrame()) break;
    if (frames == kFramesPerTurn || received >= kBytesPerTurn) {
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
  // (A pool thread may hold the reader now: it is looked at only when this thread may read.)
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
    default:
      break;
  }
  if (phase_ == Phase::kHello) {
    End("handshake: first frame is of kind " + KindText(header.kind) + ", not a hello");
  } else {
    End("unexpected frame kind " + KindText(header.kind) + " after the handshake");
  }
}

void SocketSession::OnHandshakeFrame(const FrameHeader& header, const ByteStream& payload) {
  if (void (*hook)() = handshake_step_hook.load()) hook();
  const bool done = header.kind == FrameKind::kHello ? FinishHello(payload) : FinishJoin(payload);
  if (!done || phase_ == Phase::kEnded) return;
  phase_ = Phase::kServing;
  // Lanes may join from now on, served by any loop of the listener.
  if (lanes_) host_->ConnectionOpened(key_, lanes_);
}

bool SocketSession::FinishHello(const ByteStream& payload) {
  Hello hello;
  std::string problem;
  if (!DecodeHello(payload.Data(), payload.Size(), &hello, &problem)) {
    Refuse(problem);
    return false;
  }
  if (hello.logTag != log_tag_) {
    Refuse("this endpoint serves " + log_tag_ + ", not " + EscapePeerText(hello.logTag));
    return false;
  }
  if (!GetServerRegistry().Find(log_tag_)) {
    Refuse("no server of " + log_tag_ + " is registered");
    return false;
  }
  Served served;
  served.runtimeFrames = TakeHelloMark(&hello);
  served.connection = ServerConnection::Create(log_tag_, std::move(hello.modules));
  served_ = std::move(served);
  LaneTicket ticket;
  ticket.connectionId = key_;
  const bool offers_lanes = limits_.offerLanes && MakeSecret(&ticket);
  if (offers_lanes) {
    lanes_ = std::make_shared<ConnectionLanes>(served_.connection, served_.runtimeFrames, ticket);
  }
  if (served_.runtimeFrames) {
    Welcome(EncodeMarkedWelcome(offers_lanes, ticket));
  } else {
    Welcome(offers_lanes ? EncodeWelcome(ticket) : std::vector<unsigned char>());
  }
  ZOLV2_SERVER_TRACE("serving " + log_tag_ + ": welcomed connection " + std::to_string(key_) +
                     (offers_lanes ? ", lanes offered" : ", no lanes offered") +
                     (served_.runtimeFrames ? ", runtime frames" : ""));
  return true;
}

bool SocketSession::FinishJoin(const ByteStream& payload) {
  Join join;
  std::string problem;
  if (!DecodeJoin(payload.Data(), payload.Size(), &join, &problem)) {
    Refuse(problem);
    return false;
  }
  // One answer for an unknown connection and a wrong secret: a peer learns nothing by trying.
  std::string reason = "no connection of " + log_tag_ + " has that ticket";
  std::shared_ptr<ConnectionLanes> lanes = host_->FindConnection(join.ticket.connectionId);
  Served served;
  if (lanes) {
    served.connection = lanes->Admit(join.ticket, shared_from_this(), &reason);
    served.runtimeFrames = lanes->runtimeFrames();
  }
  if (!served.connection) {
    Refuse(reason);
    return false;
  }
  served.isLane = true;
  served_ = std::move(served);
  Welcome({});
  ZOLV2_SERVER_TRACE("serving " + log_tag_ + ": connection " + std::to_string(key_) +
                     " joined connection " + std::to_string(join.ticket.connectionId) +
                     " as a lane");
  return true;
}

void SocketSession::Welcome(const std::vector<unsigned char>& payload) {
  bool sent = false;
  Queue(FrameKind::kWelcome, 0,
        payload.empty()
            ? nullptr
            : std::make_shared<ByteStream>(payload.data(), static_cast<unsigned>(payload.size())),
        &sent);
}

void SocketSession::Refuse(const std::string& reason) {
  std::vector<unsigned char> payload = EncodeRefusal(reason);
  bool sent = false;
  Queue(FrameKind::kRefusal, 0,
        std::make_shared<ByteStream>(payload.data(), static_cast<unsigned>(payload.size())), &sent);
  End("handshake refused: " + reason);
}

void SocketSession::OnRequest(const FrameHeader& header, std::shared_ptr<ByteStream> request) {
  // The root request runs the module's root stub factory: the runtime's own work, ahead of the
  // implementations' calls and on a thread they never hold, but not on this one.
  const ThreadPool::Kind kind =
      IsRootRequest(*request) ? ThreadPool::Kind::kRuntime : ThreadPool::Kind::kRequest;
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
    // thread has answered. The thread that answered the one before may still wait for it.
    serial_ = true;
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
    if (!serial || !host_->Pool().HandTo(this, task)) {
      host_->Pool().Post(kind, served_.connection.get(), std::move(task));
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
                           bool* sent) {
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
  if (failure) return Queue(FrameKind::kErrorReply, header.tag, std::move(failure), sent);
  if (reply && reply->Size() > kMaxFramePayload) {
    ZOLV2_REPORT_LATER(kSocketProblem, "reply of " + std::to_string(reply->Size()) +
                                           " bytes is above the frame limit; sent as no reply");
    reply.reset();
  }
  const FrameKind kind = reply ? FrameKind::kReply : FrameKind::kNoReply;
  return Queue(kind, header.tag, std::move(reply), sent);
}

bool SocketSession::Queue(FrameKind kind, std::uint32_t tag, std::shared_ptr<ByteStream> payload,
                          bool* sent) {
  *sent = false;
  if (ended_.load()) return false;
  switch (output_.Push(kind, tag, std::move(payload))) {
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
  // After its reply, this thread waits a little (kLaneWaitMs) for the loop to hand it the
  // caller's next request, which a caller that calls again at once sends now: it reads nothing
  // itself, the loop reads every socket.
  if (Answer(header, std::move(request), &sent) && sent) host_->Pool().LingerAfterTask(this);
  OnLoop(&SocketSession::OnSerialDone);
}

void SocketSession::OnSerialDone() {
  serial_ = false;
  if (phase_ == Phase::kEnded) return;
  ReadAvailable();
  FinishIfDone();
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
  sending_ended_ = true;
  UpdateInterest();
  UpdateTimer();
  FinishIfDone();
}

void SocketSession::FinishIfDone() {
  if (phase_ == Phase::kEnded || !sending_ended_ || serial_ || output_.Queued() > 0) return;
  {
    MutexLock lock(mutex_);
    if (running_ > 0) {
      waiting_ = true;
      return;
    }
  }
  End(std::string());
}

void SocketSession::UpdateInterest() {
  if (phase_ == Phase::kEnded) return;
  unsigned interest = output_.Queued() > 0 ? kWatchWrite : kWatchNone;
  if (!hung_up_ && (phase_ == Phase::kPeerCheck || MayTakeFrame())) interest |= kWatchRead;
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
  if (phase_ != Phase::kServing) {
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
  if (phase_ != Phase::kServing && now >= hello_deadline_) {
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
