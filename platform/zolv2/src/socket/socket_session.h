// One accepted connection on the server side of the local socket transport: the handshake,
// then its requests dispatched to the connection's ServerConnection, replies written back.
//
// Owned by std::shared_ptr by its listener's ServingPool, and for the time of a request by the
// pool thread that runs it. Thread-safe. The session has no threads of its own: the pool's
// threads take its read role in turn when its socket becomes readable (one-shot, so one thread
// at a time), read one frame and hand the role on before they run the request, so the requests
// of one connection run at once, each on the thread that read it. The handshake runs the same
// way without waiting for bytes: a silent connection holds no thread.
//
// A client may join further sockets to its connection ("lanes", docs/wire.md): each is a
// session of its own in the pool, with its own read role and budgets, that serves the requests
// it reads with the connection of the session that made the hello (the first). The first session
// closes the connection and ends its lanes; a lane that ends takes nothing else with it.
#ifndef ZOLV2_SRC_SOCKET_SESSION_H_
#define ZOLV2_SRC_SOCKET_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/report_limiter.h"
#include "socket/socket_channel.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

class ServerConnection;
class SocketSession;

// Finds the sessions of a listener by their keys, for a lane that names its connection's first
// session. Thread-safe.
class SessionDirectory {
 public:
  virtual std::shared_ptr<SocketSession> FindSession(std::uint64_t key) = 0;

 protected:
  ~SessionDirectory() = default;
};

class SocketSession : public std::enable_shared_from_this<SocketSession> {
 public:
  // What the session's peer may make it hold; the listener's budgets (socket_listener.h).
  struct Limits {
    int maxRequests = 1;  // requests of this connection that run at once
    // From accept to the end of the hello, the peer check included.
    std::chrono::milliseconds helloDeadline{kHandshakeTimeoutMs};
    // From the first byte of a frame to its last.
    std::chrono::milliseconds frameDeadline{0};
    // How long writing one reply may block on a client that reads none (zero: no limit).
    std::chrono::milliseconds replyDeadline{0};
    ByteBudget* budget = nullptr;  // shared by the listener's sessions, which it outlives
    // Holds back the reports a peer can trigger; null for none. Outlives the session.
    ReportLimiter* reports = nullptr;
    // Where a join finds the connection it names; null: the welcome offers no lanes. Outlives
    // the session.
    SessionDirectory* directory = nullptr;
  };

  // Serves the client of `logTag` on `socket`, accepted just now, within `limits`; `key`
  // names it in its pool's readiness set.
  SocketSession(std::string logTag, SocketPtr socket, std::uint64_t key, const Limits& limits);
  ~SocketSession();
  SocketSession(const SocketSession&) = delete;
  SocketSession& operator=(const SocketSession&) = delete;

  std::uint64_t key() const { return key_; }
  Socket& socket() { return channel_.socket(); }
  SocketChannel::Clock::time_point helloDeadline() const { return hello_deadline_; }

  enum class Step {
    kWaiting,  // the reader found too few bytes: arm the socket again
    kReady,    // the read role is to be handed on (bytes buffered: see HasBufferedBytes)
    kHeld,     // as many requests as allowed run: the one that ends next hands the role on
    kEnded,    // the session has ended: it is to be dropped from its pool
  };

  // Called by the holder of the read role while the handshake is under way; never waits for
  // bytes. kWaiting, kReady (served from now on) or kEnded.
  bool Handshaking() const { return handshaking_; }
  Step ContinueHandshake();
  // The hello deadline passed before the handshake was done.
  void HelloTimedOut();

  // Called by the holder of the read role once served: reads the next frame (waiting for the
  // rest of one begun, up to the frame deadline). kReady or kHeld with the request, or kEnded;
  // never kHeld for a serial request, whose reader keeps the role while it serves.
  Step ReadRequest(FrameHeader* header, std::shared_ptr<ByteStream>* request);
  // Whether bytes wait in the buffer; by the holder of the read role, as it hands it on.
  bool HasBufferedBytes();
  // By the holder of the read role after it answered a serial request (a client that sends
  // nothing more on the socket before the reply): whether the next request began to arrive, or
  // the socket ended, within `limit`.
  bool WaitForRequest(std::chrono::milliseconds limit);
  // Runs a request ReadRequest returned and writes its reply; true when the read role, held
  // back (kHeld), is now this thread's to hand on.
  bool Serve(const FrameHeader& header, std::shared_ptr<ByteStream> request);

  // Ends the session: the socket is shut down, the connection closed (its stubs go); requests
  // under way finish, their replies are not sent.
  void Shutdown();
  // Ends the session once; `problem`, when not empty, is reported. With `keepSending` the
  // socket stays open for the replies of requests under way (the client ended its sending).
  void End(const std::string& problem, bool keepSending = false);

 private:
  bool FinishHandshake();
  // The hello of the first socket of a connection, the join of a further lane.
  bool FinishHello(const ByteStream& payload);
  bool FinishJoin(const ByteStream& payload);
  // Ends the handshake with a welcome carrying `payload`; false when it could not be sent.
  bool Welcome(const std::vector<unsigned char>& payload);
  // Takes `lane` on as a lane of this session's connection when `ticket` is this connection's
  // and there is room; the connection, or null with `reason` set.
  std::shared_ptr<ServerConnection> AdmitLane(const LaneTicket& ticket,
                                              const std::shared_ptr<SocketSession>& lane,
                                              std::string* reason);
  // Closes `connection`, unless this is a lane, and ends the lanes joined to it.
  void CloseConnection(const std::shared_ptr<ServerConnection>& connection);
  void Refuse(const std::string& reason);
  // The answer in a runtime frame (runtime_frames.h) to `header`'s request, when it has one:
  // a pong to a ping, an error reply when the request failed with `failure` (null: it did
  // not) and the client knows error replies. False when there is none (the reply or no-reply
  // is then written as before); true with `*sent` whether it could be written.
  bool WriteRuntimeAnswer(const FrameHeader& header, const std::string* failure, bool* sent);
  // Reports `text`, a thing the peer did, unless the limiter holds it back.
  void ReportPeerProblem(const std::string& text);

  const std::string log_tag_;
  const std::uint64_t key_;
  const int max_requests_;
  const std::chrono::milliseconds reply_deadline_;
  const std::chrono::milliseconds hello_limit_;
  const SocketChannel::Clock::time_point hello_deadline_;
  ReportLimiter* const reports_;       // not ours; may be null
  SessionDirectory* const directory_;  // not ours; may be null
  SocketChannel channel_;

  // Held by the holder of the read role while it reads. Never waited for (the role is handed
  // on only after it is released); it orders one reader's use of the channel's buffer before
  // the next one's where the kernel's wake-up is invisible to tools such as ThreadSanitizer.
  Mutex read_mutex_;
  bool peer_checked_ GUARDED_BY(read_mutex_) = false;
  // Cleared by the handshake as it ends; read by the pool thread that takes the read role.
  std::atomic<bool> handshaking_{true};
  // Set by the handshake of a lane, before it ends: the connection is not this session's.
  std::atomic<bool> is_lane_{false};
  // Set by the handshake, from a marked hello (a lane: from its connection's first socket):
  // the client knows the runtime frames.
  std::atomic<bool> runtime_frames_{false};

  Mutex mutex_;
  // Set by the handshake before any request is read; read by Serve without the lock.
  std::shared_ptr<ServerConnection> connection_;
  // Set once, under mutex_; read without it on every request.
  std::atomic<bool> ended_{false};
  int running_ GUARDED_BY(mutex_) = 0;    // requests under way
  bool held_ GUARDED_BY(mutex_) = false;  // the read role waits for one of them to end
  // The first session of a connection: its ticket once the welcome offered one, and its lanes.
  bool offers_lanes_ GUARDED_BY(mutex_) = false;
  LaneTicket ticket_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<SocketSession>> lanes_ GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_SESSION_H_
