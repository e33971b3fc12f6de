#include "socket/server/socket_listener.h"

#include <algorithm>
#include <cassert>
#include <chrono>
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
  SocketPtr wake_reader;
  SocketPtr wake_writer;
  if (!MakeSocketPair(&wake_reader, &wake_writer)) {
    const std::string error = LastErrorText();
    RemoveEndpoint(where, file_id);
    throw ConnectError("zolv2: cannot listen at \"" + where + "\": " + error);
  }
  std::shared_ptr<SocketListener> listener(new SocketListener(
      logTag, where, limits, std::move(endpoint), std::move(wake_reader), std::move(wake_writer)));
  auto fail = [&](const std::string& problem) {
    listener->loop_.Stop(nullptr);
    listener->loop_.Join();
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
  // The error text is read at once: the errno of the failure, not of what came after.
  bool watching = false;
  try {
    watching = listener->loop_.Start();
  } catch (const std::system_error& error) {
    fail(std::string("no readiness thread: ") + error.what());
  }
  if (!watching) fail("no readiness set: " + LastErrorText());
  try {
    MutexLock lock(listener->mutex_);
    // The thread holds the listener until it has joined the pool.
    listener->acceptor_ = std::thread([listener] { listener->AcceptLoop(); });
  } catch (const std::system_error& error) {
    fail(std::string("no acceptor thread: ") + error.what());
  }
  return listener;
}

namespace {

// The memory a burst of a budget freed goes back to the system on a pool thread: trimming a heap
// that many small blocks left takes milliseconds, which the readiness loop is not to wait.
std::function<void()> TrimOnPool(ThreadPool& pool) {
  return [&pool] {
    try {
      pool.Post(ThreadPool::Kind::kCleanUp, [] { ReturnFreedMemory(); });
    } catch (...) {
      // No memory for the task: the allocator keeps what it holds until the next burst.
    }
  };
}

}  // namespace

SocketListener::SocketListener(std::string logTag, std::string path, const Limits& limits,
                               ListeningEndpoint endpoint, SocketPtr wake_reader,
                               SocketPtr wake_writer)
    : log_tag_(std::move(logTag)),
      path_(std::move(path)),
      limits_(limits),
      budget_(limits.bufferedBytes, TrimOnPool(pool_)),
      endpoint_(std::move(endpoint)),
      wake_reader_(std::move(wake_reader)),
      wake_writer_(std::move(wake_writer)),
      output_budget_(limits.queuedBytes, TrimOnPool(pool_)),
      waiting_budget_(limits.waitingBytes, TrimOnPool(pool_)),
      pool_(limits.pool, [this] { MarkThreadOfListener(this); }),
      loop_([this] { MarkThreadOfListener(this); }, &peer_reports_) {}

SocketListener::~SocketListener() = default;

void SocketListener::Stop() {
  std::thread acceptor;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    stopped_.notify_all();
    acceptor = std::move(acceptor_);
  }
  RemoveEndpoint(path_, endpoint_.fileId);
  // Here, not only by the acceptor, so that no request starts once Stop returns, even when the
  // acceptor is left to join the pool.
  pool_.Stop();
  loop_.Stop([this] { EndAllSessions(); });
  WakeAcceptor();
  if (!acceptor.joinable()) return;
  if (thread_listener == this) {
    // A thread of ours cannot wait for itself; the acceptor joins the rest, this one too.
    acceptor.detach();
  } else {
    acceptor.join();
  }
}

void SocketListener::WakeAcceptorForTesting() { WakeAcceptor(); }

void SocketListener::WakeAcceptor() {
  // The acceptor waits for a client or this wake-up only: one lost would keep it, and the
  // Stop that joins it, waiting for ever.
  int delay_ms = 1;
  while (!Wake(*wake_writer_)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, kAcceptBackOffMs);
  }
}

std::shared_ptr<SocketSession> SocketListener::FindSession(std::uint64_t key) {
  assert(loop_.InLoopThread());
  auto found = sessions_.find(key);
  return found == sessions_.end() ? nullptr : found->second;
}

void SocketListener::SessionEnded(const SocketSession& session) {
  assert(loop_.InLoopThread());
  if (sessions_.erase(session.key()) > 0) session_count_.fetch_sub(1);
}

void SocketListener::EndAllSessions() {
  std::vector<std::shared_ptr<SocketSession>> sessions;
  for (const auto& entry : sessions_) sessions.push_back(entry.second);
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

bool SocketListener::AcceptNext() {
  AcceptStatus status = AcceptStatus::kFailed;
  std::string error;
  SocketPtr socket = AcceptOrWake(*endpoint_.socket, *wake_reader_, &status, &error);
  if (status == AcceptStatus::kWoken) {
    // Drained before stopping_ is looked at: a wake-up that Stop writes after setting it may
    // be drained here together with an earlier one, and must not be lost.
    unsigned char drained[64];
    ReceiveSome(*wake_reader_, drained, sizeof drained);
    MutexLock lock(mutex_);
    return !stopping_;
  }
  if (status == AcceptStatus::kExhausted || status == AcceptStatus::kFailed) {
    // Trying again at once would fail again at once: the first failure of a burst is
    // reported, the others counted, and the acceptor waits before each new try.
    if (failed_accepts_++ == 0) {
      ZOLV2_REPORT_LATER(kSocketProblem, "listening for " + log_tag_ + " at \"" + path_ +
                                             "\": " + error + "; accepting again in " +
                                             std::to_string(kAcceptBackOffMs) + " ms steps");
    }
    return !BackOff(kAcceptBackOffMs);
  }
  if (!socket) return true;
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
    return true;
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
  auto session =
      std::make_shared<SocketSession>(log_tag_, std::move(socket), next_key_++, limits, this);
  session_count_.fetch_add(1);
  loop_.Post([this, session] {
    sessions_.emplace(session->key(), session);
    session->Begin();
  });
  return true;
}

bool SocketListener::BackOff(int milliseconds) {
  UniqueLock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stopping_) {
    if (stopped_.wait_until(lock, until) == std::cv_status::timeout) return stopping_;
  }
  return true;
}

bool SocketListener::HasRoomForAnotherSession() {
  return session_count_.load() < limits_.maxConnections;
}

void SocketListener::AcceptLoop() {
  MarkThreadOfListener(this);
  int failures = 0;  // in a row
  for (;;) {
    try {
      if (!AcceptNext()) break;
      failures = 0;
    } catch (...) {
      // Nothing may leave the acceptor (that would end the process, and no client could
      // connect again): the client at hand is dropped, the next one is accepted.
      try {
        ZOLV2_REPORT_LATER(kSocketProblem, "accepting a client of " + log_tag_ +
                                               " failed: " + CurrentExceptionText());
      } catch (...) {
        // No memory for the text: the report is dropped.
      }
      // A failure that comes back at once (memory short for a while) is not retried in a
      // busy loop; a Stop ends the wait.
      if (++failures > 1 && BackOff(std::min(failures, 10) * 10)) break;
    }
  }
  endpoint_.socket.reset();
  pool_.Stop();
  loop_.Stop([this] { EndAllSessions(); });
  loop_.Join();
  // After the loop: the connections it closed as it ended are closed on the pool.
  pool_.Join();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
