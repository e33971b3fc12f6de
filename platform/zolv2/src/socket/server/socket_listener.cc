#include "socket/server/socket_listener.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/report.h"
#include "core/report_queue.h"
#include "socket/server/socket_session.h"
#include "zolv2/connect_error.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

thread_local const SocketListener* thread_listener = nullptr;

}  // namespace

void MarkThreadOfListener(const SocketListener* listener) { thread_listener = listener; }

std::shared_ptr<SocketListener> SocketListener::Start(const std::string& logTag,
                                                      const std::string& path) {
  return Start(logTag, path, Limits());
}

std::shared_ptr<SocketListener> SocketListener::Start(const std::string& logTag,
                                                      const std::string& path,
                                                      const Limits& limits) {
  const std::string where = path.empty() ? DefaultEndpoint(logTag, true) : path;
  ListeningEndpoint endpoint = ListenAtEndpoint(where);
  const std::uint64_t file_id = endpoint.fileId;
  std::shared_ptr<SocketListener> listener;
  try {
    listener.reset(new SocketListener(logTag, where, limits, std::move(endpoint)));
  } catch (...) {
    RemoveEndpoint(where, file_id);
    throw;
  }
  auto fail = [&](const std::string& problem) {
    for (const auto& loop : listener->loops_) loop->Stop(nullptr);
    for (const auto& loop : listener->loops_) loop->Join();
    listener->pool_.Stop();
    listener->pool_.Join();
    RemoveEndpoint(where, file_id);
    throw ConnectError("zolv2: cannot listen at \"" + where + "\": " + problem);
  };
  try {
    listener->pool_.Start();
  } catch (const std::system_error& error) {
    fail(std::string("no pool thread: ") + error.what());
  }
  for (const auto& loop : listener->loops_) {
    // The error text is read at once: the errno of the failure, not of what came after.
    bool watching = false;
    try {
      watching = loop->Start();
    } catch (const std::system_error& error) {
      fail(std::string("no readiness thread: ") + error.what());
    }
    if (!watching) fail("no readiness set: " + LastErrorText());
  }
  // The first loop accepts. (The task holds the listener: it is dropped by a Stop before it
  // ran, and the socket runtime's table holds the listener until its Stop anyway.)
  listener->loops_.front()->Post([raw = listener.get()] { raw->WatchListening(kWatchRead); });
  return listener;
}

void SocketListener::TrimOnPool() {
  try {
    pool_.Post(ThreadPool::Kind::kCleanUp, nullptr, [] { ReturnFreedMemory(); });
  } catch (...) {
    // No memory for the task: the allocator keeps what it holds until the next burst.
  }
}

std::function<void()> SocketListener::TrimAfterBurst() {
  // The memory a burst of a budget freed goes back to the system on a pool thread: trimming a
  // heap that many small blocks left takes milliseconds, which the readiness loop is not to
  // wait. What the burst's connections hold beyond their buffers is freed by their clean-ups
  // and by the requests they left waiting, which may run after the burst ended: once more a
  // while after.
  return [this] {
    TrimOnPool();
    try {
      loops_.front()->PostAfter(std::chrono::milliseconds(kTrimAgainMs), [this] { TrimOnPool(); });
    } catch (...) {
      // No memory for the task: the first trim is all.
    }
  };
}

SocketListener::SocketListener(std::string logTag, std::string path, const Limits& limits,
                               ListeningEndpoint endpoint)
    : log_tag_(std::move(logTag)),
      path_(std::move(path)),
      limits_(limits),
      budget_(limits.bufferedBytes, TrimAfterBurst()),
      endpoint_(std::move(endpoint)),
      output_budget_(limits.queuedBytes, TrimAfterBurst()),
      waiting_budget_(limits.waitingBytes, TrimAfterBurst()),
      pool_(limits.pool, [this] { MarkThreadOfListener(this); }) {
  const int count = LoopCount(limits);
  for (int i = 0; i < count; ++i) {
    loops_.push_back(
        std::make_unique<ReadinessLoop>([this] { MarkThreadOfListener(this); }, &peer_reports_));
  }
}

int SocketListener::LoopCount(const Limits& limits) {
  if (limits.loops > 0) return limits.loops;
  if (const char* chosen = std::getenv("ZOLV2_SERVER_LOOPS")) {
    char* end = nullptr;
    const long value = std::strtol(chosen, &end, 10);
    if (end != chosen && *end == '\0' && value >= 1 && value <= kMaxLoops) {
      return static_cast<int>(value);
    }
  }
  return std::clamp(UsableProcessors(), 1, kMaxLoops);
}

long SocketListener::WaitsForTesting() const {
  long waits = 0;
  for (const auto& loop : loops_) waits += loop->WaitsForTesting();
  return waits;
}

SocketListener::~SocketListener() = default;

void SocketListener::Stop() {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  RemoveEndpoint(path_, endpoint_.fileId);
  // Here, before the loops end, so that no request starts once Stop returns.
  pool_.Stop();
  StopLoops();
  if (thread_listener != this) {
    JoinThreads();
    return;
  }
  // A thread of ours cannot wait for itself: one of its own joins them, holding the listener.
  try {
    std::thread([self = shared_from_this()] { self->JoinThreads(); }).detach();
  } catch (...) {
    // No thread to spare: the loops and the pool end all the same (their threads are joined
    // as the listener goes), only the listening socket stays open until then.
  }
}

void SocketListener::JoinThreads() {
  for (const auto& loop : loops_) loop->Join();
  endpoint_.socket.reset();
  {
    // Sessions given to a loop that had stopped already: they never began.
    MutexLock lock(sessions_mutex_);
    sessions_.clear();
  }
  // After the loops: the connections they closed as they ended are closed on the pool.
  pool_.Join();
}

void SocketListener::WakeLoopsForTesting() {
  for (const auto& loop : loops_) loop->Post([] {});
}

std::shared_ptr<ConnectionLanes> SocketListener::FindConnection(std::uint64_t key) {
  MutexLock lock(sessions_mutex_);
  auto found = connections_.find(key);
  return found == connections_.end() ? nullptr : found->second;
}

void SocketListener::ConnectionOpened(std::uint64_t key, std::shared_ptr<ConnectionLanes> lanes) {
  MutexLock lock(sessions_mutex_);
  connections_[key] = std::move(lanes);
}

void SocketListener::ConnectionClosed(std::uint64_t key) {
  MutexLock lock(sessions_mutex_);
  connections_.erase(key);
}

void SocketListener::SessionEnded(const SocketSession& session) {
  MutexLock lock(sessions_mutex_);
  if (sessions_.erase(session.key()) > 0) session_count_.fetch_sub(1);
}

void SocketListener::StopLoops() {
  for (const auto& loop : loops_) {
    loop->Stop([this, served = loop.get()] {
      if (served == loops_.front().get()) served->Forget(*endpoint_.socket, kListeningKey);
      EndSessionsOf(served);
    });
  }
}

void SocketListener::EndSessionsOf(const ReadinessLoop* loop) {
  std::vector<std::shared_ptr<SocketSession>> sessions;
  {
    MutexLock lock(sessions_mutex_);
    for (const auto& entry : sessions_) {
      if (&entry.second->loop() == loop) sessions.push_back(entry.second);
    }
  }
  for (const auto& session : sessions) session->End(std::string());
}

void SocketListener::OutputOverBudget() {
  if (output_refusals_.fetch_add(1) > 0) return;
  ZOLV2_REPORT_LATER(kSocketProblem,
                     "serving " + log_tag_ + ": replies waiting for clients would pass " +
                         std::to_string(limits_.queuedBytes) +
                         " bytes; connections whose replies do not fit are closed until "
                         "others drain");
}

void SocketListener::OutputFits() {
  if (output_refusals_.load(std::memory_order_relaxed) == 0) return;
  const int closed = output_refusals_.exchange(0);
  if (closed == 0) return;
  ZOLV2_REPORT_LATER(kSocketProblem, "serving " + log_tag_ + ": replies fit again after " +
                                         std::to_string(closed) + " connections were closed");
}

void SocketListener::WatchListening(unsigned interest) {
  if (!loops_.front()->Watch(*endpoint_.socket, kListeningKey, interest, this)) {
    BackOff("watching the listening socket failed: " + LastErrorText());
  }
}

void SocketListener::OnReady(const ReadyEvent& /*event*/) { AcceptSome(); }

void SocketListener::OnReadyAgain() { AcceptSome(); }

void SocketListener::OnTimer(ReadinessLoop::Clock::time_point /*now*/) {
  WatchListening(kWatchRead);
}

void SocketListener::AcceptSome() {
  assert(loops_.front()->InLoopThread());
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    AcceptStatus status = AcceptStatus::kFailed;
    std::string error;
    try {
      SocketPtr socket = AcceptNow(*endpoint_.socket, &status, &error);
      if (status == AcceptStatus::kWouldBlock) return;
      if (status == AcceptStatus::kExhausted || status == AcceptStatus::kFailed) {
        BackOff(error);
        return;
      }
      if (socket) Admit(std::move(socket));
    } catch (...) {
      // Nothing may leave the loop: the client at hand is dropped (closed), the next one is
      // accepted after the back-off, in case memory is short for a while.
      std::string text;
      try {
        text = "accepting a client of " + log_tag_ + " failed: " + CurrentExceptionText();
        ZOLV2_REPORT_LATER(kSocketProblem, text);
      } catch (...) {
        // No memory for the text: the report is dropped.
      }
      PauseAccepting();
      return;
    }
  }
  // More may wait: after the other sockets' turns.
  loops_.front()->ReadyAgain(kListeningKey);
}

void SocketListener::BackOff(const std::string& error) {
  // Trying again at once would fail again at once: the first failure of a burst is reported,
  // the others counted, and the listening socket is left alone for a while.
  if (failed_accepts_++ == 0) {
    ZOLV2_REPORT_LATER(kSocketProblem, "listening for " + log_tag_ + " at \"" + path_ +
                                           "\": " + error + "; accepting again in " +
                                           std::to_string(kAcceptBackOffMs) + " ms steps");
  }
  PauseAccepting();
}

void SocketListener::PauseAccepting() {
  loops_.front()->Watch(*endpoint_.socket, kListeningKey, kWatchNone, this);
  loops_.front()->SetTimer(
      kListeningKey, ReadinessLoop::Clock::now() + std::chrono::milliseconds(kAcceptBackOffMs));
}

void SocketListener::Admit(SocketPtr socket) {
  if (failed_accepts_ > 0) {
    ZOLV2_REPORT_LATER(kSocketProblem, "listening for " + log_tag_ + " at \"" + path_ +
                                           "\": accepting again after " +
                                           std::to_string(failed_accepts_) + " failed attempts");
    failed_accepts_ = 0;
  }
  if (!HasRoomForAnotherSession()) {
    // Closed at once: the client learns it is refused, and holds nothing of ours.
    if (refused_sessions_++ == 0) {
      ZOLV2_REPORT_LATER(kSocketProblem, "listening for " + log_tag_ + " at \"" + path_ +
                                             "\": " + std::to_string(limits_.maxConnections) +
                                             " clients are connected, the most there may be; new "
                                             "ones are closed until some leave");
    }
    return;
  }
  if (refused_sessions_ > 0) {
    ZOLV2_REPORT_LATER(kSocketProblem, "listening for " + log_tag_ + " at \"" + path_ +
                                           "\": accepting clients again after " +
                                           std::to_string(refused_sessions_) + " were closed");
    refused_sessions_ = 0;
  }
  SocketSession::Limits limits;
  limits.maxRequests = limits_.maxThreadsPerConnection;
  limits.helloDeadline = limits_.helloDeadline;
  limits.peerCheckDeadline = limits_.peerCheckDeadline;
  limits.frameDeadline = limits_.frameDeadline;
  limits.replyDeadline = limits_.replyDeadline;
  limits.outputBytes = limits_.queuedBytesPerSocket;
  limits.inputBudget = &budget_;
  limits.outputBudget = &output_budget_;
  limits.waitingBudget = &waiting_budget_;
  limits.reports = &peer_reports_;
  // Each socket is given to one loop, in turn, for its whole life.
  const std::uint64_t key = next_key_++;
  ReadinessLoop* loop = loops_[key % loops_.size()].get();
  auto session =
      std::make_shared<SocketSession>(log_tag_, std::move(socket), key, limits, this, loop);
  session_count_.fetch_add(1);
  {
    MutexLock lock(sessions_mutex_);
    sessions_.emplace(key, session);
  }
  ZOLV2_TRACE("serving " + log_tag_ + ": accepted connection " + std::to_string(key) + " on loop " +
              std::to_string(key % loops_.size()));
  loop->Post([session] { session->Begin(); });
}

bool SocketListener::HasRoomForAnotherSession() {
  return session_count_.load() < limits_.maxConnections;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
