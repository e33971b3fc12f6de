// The session's handshake: the peer check, the hello or the join, the welcome or the refusal.
#include <atomic>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "connection/server_connection.h"
#include "core/report.h"
#include "core/server_registry.h"
#include "socket/frame/runtime_frames.h"
#include "socket/server/socket_session.h"
#include "socket/shm/shm_switch.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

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

void SocketSession::OnHandshakeFrame(const FrameHeader& header, const ByteStream& payload) {
  if (void (*hook)() = handshake_step_hook.load()) hook();
  const bool done = header.kind == FrameKind::kHello ? FinishHello(payload) : FinishJoin(payload);
  if (!done || phase_ == Phase::kEnded) return;
  phase_ = Phase::kServing;
  // The client may hand over a segment from now on; before, no descriptor is ever taken.
  if (served_.sharedMemory) reader_.TakeDescriptorsFromNow();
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
  std::shared_ptr<const Registration> registration = GetServerRegistry().Find(log_tag_);
  if (!registration) {
    Refuse("no server of " + log_tag_ + " is registered");
    return false;
  }
  // Let go on the pool: the server may have unregistered meanwhile, and then this is the last
  // hold on its root stub factory, whose captures are the module's (its implementation).
  host_->Pool().Post(ThreadPool::Kind::kCleanUp, nullptr,
                     [registration = std::move(registration)]() mutable { registration.reset(); });
  Served served;
  bool shared_memory = false;
  served.runtimeFrames = TakeHelloMark(&hello, &shared_memory);
  served.sharedMemory = shared_memory && SharedMemoryLanesOn();
  served.connection = ServerConnection::Create(log_tag_, std::move(hello.modules));
  served_ = std::move(served);
  LaneTicket ticket;
  ticket.connectionId = key_;
  const bool offers_lanes = limits_.offerLanes && MakeSecret(&ticket);
  if (offers_lanes) {
    lanes_ = std::make_shared<ConnectionLanes>(served_.connection, served_.runtimeFrames,
                                               served_.sharedMemory, ticket);
    // Lanes may join from now on, served by any loop of the listener: before the welcome
    // goes out, since the client may join on another loop as soon as it has read it.
    host_->ConnectionOpened(key_, lanes_);
  }
  if (served_.runtimeFrames) {
    Welcome(EncodeMarkedWelcome(offers_lanes, ticket, served_.sharedMemory));
  } else {
    Welcome(offers_lanes ? EncodeWelcome(ticket) : std::vector<unsigned char>());
  }
  ZOLV2_TRACE("serving " + log_tag_ + ": welcomed connection " + std::to_string(key_) +
              (offers_lanes ? ", lanes offered" : ", no lanes offered") +
              (served_.runtimeFrames ? ", runtime frames" : "") +
              (served_.sharedMemory ? ", shared-memory lanes" : ""));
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
    served.sharedMemory = lanes->sharedMemory();
  }
  if (!served.connection) {
    Refuse(reason);
    return false;
  }
  served.isLane = true;
  served_ = std::move(served);
  Welcome({});
  ZOLV2_TRACE("serving " + log_tag_ + ": connection " + std::to_string(key_) +
              " joined connection " + std::to_string(join.ticket.connectionId) + " as a lane");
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

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
