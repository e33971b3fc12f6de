#include "socket/socket_listener.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/report.h"
#include "core/report_queue.h"
#include "socket/socket_session.h"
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
    listener->pool_.Stop();
    listener->pool_.Join();
    RemoveEndpoint(where, file_id);
    throw ConnectError("zolv2: cannot listen at \"" + where + "\": " + problem);
  };
  // The error text is read at once: the errno of the failure, not of what came after.
  if (!listener->pool_.Start()) fail("no readiness set: " + LastErrorText());
  try {
    MutexLock lock(listener->mutex_);
    // The thread holds the listener until it has joined the pool.
    listener->acceptor_ = std::thread([listener] { listener->AcceptLoop(); });
  } catch (const std::system_error& error) {
    fail(std::string("no acceptor thread: ") + error.what());
  }
  return listener;
}

SocketListener::SocketListener(std::string logTag, std::string path, const Limits& limits,
                               ListeningEndpoint endpoint, SocketPtr wake_reader,
                               SocketPtr wake_writer)
    : log_tag_(std::move(logTag)),
      path_(std::move(path)),
      limits_(limits),
      budget_(limits.bufferedBytes),
      endpoint_(std::move(endpoint)),
      wake_reader_(std::move(wake_reader)),
      wake_writer_(std::move(wake_writer)),
      pool_(limits.pool, [this] { MarkThreadOfListener(this); }) {}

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
  // Closed here, not only by the acceptor, so that no request starts once Stop returns, even
  // when the acceptor is left to join the pool.
  pool_.Stop();
  Wake(*wake_writer_);
  if (!acceptor.joinable()) return;
  if (thread_listener == this) {
    // A thread of ours cannot wait for itself; the acceptor joins the rest, this one too.
    acceptor.detach();
  } else {
    acceptor.join();
  }
}

void SocketListener::WakeAcceptorForTesting() { Wake(*wake_writer_); }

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
  limits.frameDeadline = limits_.frameDeadline;
  limits.replyDeadline = limits_.replyDeadline;
  limits.budget = &budget_;
  limits.reports = &peer_reports_;
  limits.directory = &pool_;
  pool_.Add(std::make_shared<SocketSession>(log_tag_, std::move(socket), pool_.NextKey(), limits));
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

bool SocketListener::HasRoomForAnotherSession() { return pool_.Count() < limits_.maxConnections; }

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
  pool_.Join();
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
