#include "socket/socket_session.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "connection/server_connection.h"
#include "core/report.h"
#include "core/report_queue.h"
#include "core/server_registry.h"
#include "socket/runtime_frames.h"
#include "zolv2/call_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

SocketSession::SocketSession(std::string logTag, SocketPtr socket, std::uint64_t key,
                             const Limits& limits)
    : log_tag_(std::move(logTag)),
      key_(key),
      max_requests_(limits.maxRequests),
      reply_deadline_(limits.replyDeadline),
      hello_limit_(limits.helloDeadline),
      hello_deadline_(SocketChannel::Clock::now() + limits.helloDeadline),
      reports_(limits.reports),
      directory_(limits.directory),
      channel_(std::move(socket)) {
  channel_.SetReadLimits(limits.frameDeadline, limits.budget);
  channel_.SetReadDeadline(hello_deadline_);
  if (reply_deadline_.count() > 0) channel_.SetWriteTimeout(reply_deadline_);
}

SocketSession::~SocketSession() {
  std::shared_ptr<ServerConnection> connection;
  {
    MutexLock lock(mutex_);
    connection = connection_;
  }
  CloseConnection(connection);
}

void SocketSession::Shutdown() {
  End(std::string());
  // Also after a client's half-close: once the listener stops, no reply goes out.
  channel_.Shutdown();
}

void SocketSession::End(const std::string& problem, bool keepSending) {
  std::shared_ptr<ServerConnection> connection;
  {
    MutexLock lock(mutex_);
    if (ended_) return;
    ended_ = true;
    connection = connection_;
  }
  // Before the socket closes, so that whoever sees the close can find the report.
  if (!problem.empty()) {
    ReportPeerProblem("connection of a client of " + log_tag_ + " closed: " + problem);
  }
  // Wakes the reader. A client that only ended its sending still gets the replies to the
  // requests it sent: its connection, whose stubs serve them, and its socket close with the
  // session, as the last of those requests lets go of it.
  if (keepSending) return;
  channel_.Shutdown();
  CloseConnection(connection);
}

void SocketSession::CloseConnection(const std::shared_ptr<ServerConnection>& connection) {
  if (!connection) return;
  std::vector<std::weak_ptr<SocketSession>> lanes;
  {
    MutexLock lock(mutex_);
    if (is_lane_) return;
    offers_lanes_ = false;  // no lane joins a closed connection
    lanes.swap(lanes_);
  }
  connection->Close();
  for (const std::weak_ptr<SocketSession>& weak : lanes) {
    if (std::shared_ptr<SocketSession> lane = weak.lock()) lane->End(std::string());
  }
}

void SocketSession::ReportPeerProblem(const std::string& text) {
  ZOLV2_REPORT_FROM_PEER(reports_, kSocketProblem, text);
}

void SocketSession::HelloTimedOut() {
  End("the handshake did not come in time (" + std::to_string(hello_limit_.count()) + " ms)");
}

bool SocketSession::WaitForRequest(std::chrono::milliseconds limit) {
  MutexLock reading(read_mutex_);
  return channel_.ReceiveWithin(limit);
}

bool SocketSession::HasBufferedBytes() {
  MutexLock reading(read_mutex_);
  return channel_.HasBufferedBytes();
}

SocketSession::Step SocketSession::ContinueHandshake() {
  MutexLock reading(read_mutex_);
  if (ended_) return Step::kEnded;
  if (!peer_checked_) {
    // Done at once on Linux (the credentials); on Windows it reads the token, which a client
    // sends as it connects, waiting for it a short while at most (kTokenTimeoutMs there).
    std::string who;
    if (!channel_.CheckPeer(hello_deadline_, &who)) {
      End(who.empty()
              ? std::string()
              : "refused a connection from " + who + ": only this user's processes may connect");
      return Step::kEnded;
    }
    peer_checked_ = true;
  }
  if (!channel_.ReceiveWithoutWaiting()) return Step::kWaiting;
  if (!FinishHandshake()) return Step::kEnded;
  handshaking_ = false;
  return Step::kReady;
}

bool SocketSession::FinishHandshake() {
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  const SocketChannel::ReadStatus status = channel_.ReadFrame(&header, &payload, &problem);
  if (status != SocketChannel::ReadStatus::kFrame) {
    End(status == SocketChannel::ReadStatus::kClosed ? std::string() : "handshake: " + problem);
    return false;
  }
  if (header.kind == FrameKind::kHello) return FinishHello(*payload);
  if (header.kind == FrameKind::kJoin) return FinishJoin(*payload);
  End("handshake: first frame is of kind " +
      std::to_string(static_cast<std::uint32_t>(header.kind)) + ", not a hello");
  return false;
}

namespace {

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

}  // namespace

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
  const bool marked = TakeHelloMark(&hello);
  std::shared_ptr<ServerConnection> connection =
      ServerConnection::Create(log_tag_, std::move(hello.modules));
  LaneTicket ticket;
  ticket.connectionId = key_;
  const bool offer = directory_ != nullptr && MakeSecret(&ticket);
  {
    MutexLock lock(mutex_);
    if (ended_) {
      // Shut down while we were busy: nobody will close this connection but us.
      connection->Close();
      return false;
    }
    connection_ = std::move(connection);
    offers_lanes_ = offer;
    ticket_ = ticket;
  }
  runtime_frames_.store(marked);
  if (marked) return Welcome(EncodeMarkedWelcome(offer, ticket));
  return Welcome(offer ? EncodeWelcome(ticket) : std::vector<unsigned char>());
}

bool SocketSession::Welcome(const std::vector<unsigned char>& payload) {
  channel_.SetReadDeadline(SocketChannel::Clock::time_point::max());
  if (!channel_.WriteFrame(FrameKind::kWelcome, 0, payload.data(), payload.size())) {
    End(std::string());
    return false;
  }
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
  std::shared_ptr<SocketSession> first =
      directory_ != nullptr ? directory_->FindSession(join.ticket.connectionId) : nullptr;
  std::shared_ptr<ServerConnection> connection =
      first && first.get() != this ? first->AdmitLane(join.ticket, shared_from_this(), &reason)
                                   : nullptr;
  if (!connection) {
    Refuse(reason);
    return false;
  }
  {
    MutexLock lock(mutex_);
    if (ended_) return false;  // shut down while we were busy; the connection is not ours
    connection_ = std::move(connection);
  }
  is_lane_.store(true);
  runtime_frames_.store(first->runtime_frames_.load());
  return Welcome({});
}

std::shared_ptr<ServerConnection> SocketSession::AdmitLane(
    const LaneTicket& ticket, const std::shared_ptr<SocketSession>& lane, std::string* reason) {
  MutexLock lock(mutex_);
  if (!offers_lanes_ || ended_ || !SameTicket(ticket, ticket_)) return nullptr;
  lanes_.erase(
      std::remove_if(lanes_.begin(), lanes_.end(),
                     [](const std::weak_ptr<SocketSession>& weak) { return weak.expired(); }),
      lanes_.end());
  // A client that knows the runtime frames has one socket more, its watcher's, for pings.
  const int most = kMaxLanesPerConnection + (runtime_frames_.load() ? 1 : 0);
  if (static_cast<int>(lanes_.size()) + 1 >= most) {
    *reason = "the connection has " + std::to_string(kMaxLanesPerConnection) +
              " sockets, the most there may be";
    return nullptr;
  }
  lanes_.push_back(lane);
  return connection_;
}

void SocketSession::Refuse(const std::string& reason) {
  std::vector<unsigned char> payload = EncodeRefusal(reason);
  channel_.WriteFrame(FrameKind::kRefusal, 0, payload.data(), payload.size());
  End("handshake refused: " + reason);
}

SocketSession::Step SocketSession::ReadRequest(FrameHeader* header,
                                               std::shared_ptr<ByteStream>* request) {
  if (ended_) return Step::kEnded;
  std::string problem;
  SocketChannel::ReadStatus status;
  {
    MutexLock reading(read_mutex_);
    status = channel_.ReadFrame(header, request, &problem);
  }
  const bool serial = header->kind == FrameKind::kSerialRequest;
  const bool ping = header->kind == FrameKind::kPing && runtime_frames_.load();
  if (status == SocketChannel::ReadStatus::kFrame && header->kind != FrameKind::kRequest &&
      header->kind != FrameKind::kOneWay && !serial && !ping) {
    problem = "unexpected frame kind " + std::to_string(static_cast<std::uint32_t>(header->kind)) +
              " after the handshake";
  }
  if (status == SocketChannel::ReadStatus::kClosed) {
    // The client going away between frames, or our own shutdown, is no news; requests it
    // sent before are still answered.
    End(std::string(), /*keepSending=*/true);
    return Step::kEnded;
  }
  if (status != SocketChannel::ReadStatus::kFrame || !problem.empty()) {
    End(problem);
    return Step::kEnded;
  }
  MutexLock lock(mutex_);
  // The reader of a serial request keeps the role: nothing more comes on the socket until it
  // answers, so that request takes none of the room of requests that may run at once.
  if (++running_ < max_requests_ || serial) return Step::kReady;
  held_ = true;
  return Step::kHeld;
}

bool SocketSession::Serve(const FrameHeader& header, std::shared_ptr<ByteStream> request) {
  std::shared_ptr<ByteStream> reply;
  std::string failure;
  bool failed = false;
  try {
    // A ping is answered by this thread at once, never by an implementation.
    if (header.kind != FrameKind::kPing) reply = connection_->Dispatch(std::move(request));
  } catch (const RemoteCallError& error) {
    failed = true;  // reported where it was caught
    failure = error.what();
  } catch (...) {
    ReportPeerProblem("request of a client of " + log_tag_ + " failed: " + CurrentExceptionText());
  }
  bool sent = true;
  if (header.kind != FrameKind::kOneWay &&
      !WriteRuntimeAnswer(header, failed ? &failure : nullptr, &sent)) {
    if (reply && reply->Size() > kMaxFramePayload) {
      ZOLV2_REPORT_LATER(kSocketProblem, "reply of " + std::to_string(reply->Size()) +
                                             " bytes is above the frame limit; sent as no reply");
      reply.reset();
    }
    sent = reply ? channel_.WriteFrame(FrameKind::kReply, header.tag, reply->Data(), reply->Size())
                 : channel_.WriteFrame(FrameKind::kNoReply, header.tag, nullptr, 0);
  }
  if (!sent) {
    // The client is gone (the reader finds out as well), or it reads no replies.
    End(LastErrorIsTimeout()
            ? "it took no reply within " + std::to_string(reply_deadline_.count()) + " ms"
            : std::string());
  }
  MutexLock lock(mutex_);
  --running_;
  const bool take_role = held_;
  held_ = false;
  return take_role;
}

bool SocketSession::WriteRuntimeAnswer(const FrameHeader& header, const std::string* failure,
                                       bool* sent) {
  if (header.kind == FrameKind::kPing) {
    *sent = channel_.WriteFrame(FrameKind::kPong, header.tag, nullptr, 0);
    return true;
  }
  // A client of today's frames gets the no-reply it always got.
  if (failure == nullptr || !runtime_frames_.load()) return false;
  const std::vector<unsigned char> text = EncodeErrorReply(*failure);
  *sent = channel_.WriteFrame(FrameKind::kErrorReply, header.tag, text.data(), text.size());
  return true;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
