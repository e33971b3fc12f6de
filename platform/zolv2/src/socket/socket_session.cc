#include "socket/socket_session.h"

#include <system_error>
#include <utility>

#include "connection/server_connection.h"
#include "core/report.h"
#include "core/server_registry.h"
#include "socket/report_queue.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

SocketSession::SocketSession(std::string logTag, SocketPtr socket, const Limits& limits,
                             Hooks hooks)
    : log_tag_(std::move(logTag)),
      max_threads_(limits.maxThreads),
      reply_deadline_(limits.replyDeadline),
      hello_deadline_(SocketChannel::Clock::now() + limits.helloDeadline),
      reports_(limits.reports),
      hooks_(std::move(hooks)),
      channel_(std::move(socket)) {
  channel_.SetReadLimits(limits.frameDeadline, limits.budget);
  if (reply_deadline_.count() > 0) channel_.SetWriteTimeout(reply_deadline_);
}

SocketSession::~SocketSession() {
  Join();
  watch_.reset();  // before the channel, whose socket it watches
}

void SocketSession::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.emplace_back([this] { Run(true); });
  ++running_;
}

bool SocketSession::Ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ == 0;
}

void SocketSession::Shutdown() {
  End(std::string());
  // Also after a client's half-close: once the listener stops, no reply goes out.
  channel_.Shutdown();
}

void SocketSession::End(const std::string& problem, bool keepSending) {
  std::shared_ptr<ServerConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    connection = connection_;
  }
  // Before the socket closes, so that whoever sees the close can find the report.
  if (!problem.empty()) {
    ReportPeerProblem("connection of a client of " + log_tag_ + " closed: " + problem);
  }
  // Wakes the reader, and makes the socket readable for good: each waiting thread is woken in
  // turn, as each one leaving re-arms the watch. A client that only ended its sending still
  // gets the replies to the requests it sent; its socket is readable (at its end) for good as
  // it is, and closes with the session.
  if (!keepSending) channel_.Shutdown();
  if (connection) connection->Close();
}

void SocketSession::ReportPeerProblem(const std::string& text) {
  try {
    std::string note;
    if (reports_ != nullptr && !reports_->Admit(&note)) return;
    ZOLV2_REPORT_LATER(kSocketProblem, text + note);
  } catch (...) {
    // No memory for the text: what was to be reported happens all the same.
  }
}

void SocketSession::Join() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (std::thread& thread : batch) thread.join();
  }
}

void SocketSession::Run(bool first) {
  if (hooks_.threadStarted) hooks_.threadStarted();
  try {
    if (!first || Handshake()) ServeRequests();
  } catch (...) {
    // Nothing may leave a runtime thread (that would end the process): an allocation that
    // failed (a frame of a client, the connection) ends this session only.
    try {
      End("runtime thread failed: " + CurrentExceptionText());
    } catch (...) {
      End(std::string());
    }
  }
  // The socket is shut down: the watch wakes the next waiting thread, which leaves too.
  if (watch_) ArmSocketWatch(*watch_);
  std::unique_lock<std::mutex> lock(mutex_);
  const bool last = --running_ == 0;
  lock.unlock();
  if (last && hooks_.ended) hooks_.ended();
}

bool SocketSession::PassReadRole(bool buffered) {
  return buffered ? Poke(*watch_) : ArmSocketWatch(*watch_);
}

void SocketSession::ServeRequests() {
  for (;;) {
    if (ended_) return;
    ++idle_;
    const Readiness readiness = WaitForReadiness(*watch_);
    --idle_;
    if (ended_) return;
    if (readiness == Readiness::kFailed) {
      End("waiting for requests failed: " + LastErrorText());
      return;
    }
    // This thread holds the read role: one thread is woken per arming or poke.
    FrameHeader header;
    std::shared_ptr<ByteStream> request;
    std::string problem;
    SocketChannel::ReadStatus status;
    bool buffered;
    {
      std::lock_guard<std::mutex> reading(read_mutex_);
      status = channel_.ReadFrame(&header, &request, &problem);
      buffered = channel_.HasBufferedBytes();
    }
    if (status == SocketChannel::ReadStatus::kFrame && header.kind != FrameKind::kRequest &&
        header.kind != FrameKind::kOneWay) {
      problem = "unexpected frame kind " + std::to_string(static_cast<std::uint32_t>(header.kind)) +
                " after the handshake";
    }
    if (status == SocketChannel::ReadStatus::kClosed) {
      // The client going away between frames, or our own shutdown, is no news; requests it
      // sent before are still answered.
      End(std::string(), /*keepSending=*/true);
      return;
    }
    if (status != SocketChannel::ReadStatus::kFrame || !problem.empty()) {
      End(problem);
      return;
    }
    if (!PassReadRole(buffered)) {
      End("watching the connection failed: " + LastErrorText());
      return;
    }
    // Someone must be waiting to read the next request while this thread runs this one.
    if (idle_ == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ended_ && running_ < max_threads_) {
        try {
          threads_.emplace_back([this] { Run(false); });
          ++running_;
        } catch (const std::system_error&) {
          // No thread to spare: this one waits again after its request.
        }
      }
    }
    Serve(header, std::move(request));
  }
}

bool SocketSession::Handshake() {
  // The whole hello, from accept on, has one deadline: a peer that sends it a byte at a time
  // is dropped as one that sends nothing.
  channel_.SetReadDeadline(hello_deadline_);
  std::string who;
  if (!channel_.CheckPeer(hello_deadline_, &who)) {
    End(who.empty()
            ? std::string()
            : "refused a connection from " + who + ": only this user's processes may connect");
    return false;
  }
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  const SocketChannel::ReadStatus status = channel_.ReadFrame(&header, &payload, &problem);
  if (status != SocketChannel::ReadStatus::kFrame) {
    End(status == SocketChannel::ReadStatus::kClosed ? std::string() : "handshake: " + problem);
    return false;
  }
  if (header.kind != FrameKind::kHello) {
    End("handshake: first frame is of kind " +
        std::to_string(static_cast<std::uint32_t>(header.kind)) + ", not a hello");
    return false;
  }
  Hello hello;
  if (!DecodeHello(payload->Data(), payload->Size(), &hello, &problem)) {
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
  std::shared_ptr<ServerConnection> connection =
      ServerConnection::Create(log_tag_, std::move(hello.modules));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) {
      // Shut down while we were busy: nobody will close this connection but us.
      connection->Close();
      return false;
    }
    connection_ = std::move(connection);
  }
  watch_ = channel_.OpenReadinessWatch();
  if (!watch_) {
    End("cannot watch the connection: " + LastErrorText());
    return false;
  }
  channel_.SetReadDeadline(SocketChannel::Clock::time_point::max());
  if (!channel_.WriteFrame(FrameKind::kWelcome, 0, nullptr, 0)) {
    End(std::string());
    return false;
  }
  // A client may have sent requests right after its hello: they may be buffered already.
  if (!PassReadRole(channel_.HasBufferedBytes())) {
    End("watching the connection failed: " + LastErrorText());
    return false;
  }
  return true;
}

void SocketSession::Refuse(const std::string& reason) {
  std::vector<unsigned char> payload = EncodeRefusal(reason);
  channel_.WriteFrame(FrameKind::kRefusal, 0, payload.data(), payload.size());
  End("handshake refused: " + reason);
}

void SocketSession::Serve(const FrameHeader& header, std::shared_ptr<ByteStream> request) {
  std::shared_ptr<ByteStream> reply;
  try {
    reply = connection_->Dispatch(std::move(request));
  } catch (...) {
    ReportPeerProblem("request of a client of " + log_tag_ + " failed: " + CurrentExceptionText());
  }
  if (header.kind == FrameKind::kOneWay) return;
  if (reply && reply->Size() > kMaxFramePayload) {
    ZOLV2_REPORT_LATER(kSocketProblem, "reply of " + std::to_string(reply->Size()) +
                                           " bytes is above the frame limit; sent as no reply");
    reply.reset();
  }
  const bool sent =
      reply ? channel_.WriteFrame(FrameKind::kReply, header.tag, reply->Data(), reply->Size())
            : channel_.WriteFrame(FrameKind::kNoReply, header.tag, nullptr, 0);
  if (!sent) {
    // The client is gone (the reader finds out as well), or it reads no replies.
    End(LastErrorIsTimeout()
            ? "it took no reply within " + std::to_string(reply_deadline_.count()) + " ms"
            : std::string());
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
