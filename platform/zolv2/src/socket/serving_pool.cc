#include "socket/serving_pool.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "core/report.h"
#include "core/report_queue.h"
#include "socket/socket_session.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// How long a thread waits after waiting for readiness failed, so as not to spin on it.
constexpr int kFailedWaitBackOffMs = 100;

}  // namespace

ServingPool::ServingPool(const Limits& limits, std::function<void()> threadStarted)
    : limits_(limits), thread_started_(std::move(threadStarted)) {}

ServingPool::~ServingPool() {
  Stop();
  Join();
}

bool ServingPool::Start() {
  set_ = OpenReadinessSet();
  if (!set_) return false;
  MutexLock lock(mutex_);
  for (int i = 0; i < std::max(limits_.idleThreads, 1); ++i) StartThread();
  return true;
}

std::uint64_t ServingPool::NextKey() {
  MutexLock lock(mutex_);
  return next_key_++;
}

int ServingPool::Count() {
  MutexLock lock(mutex_);
  return static_cast<int>(sessions_.size());
}

std::shared_ptr<SocketSession> ServingPool::FindSession(std::uint64_t key) {
  MutexLock lock(mutex_);
  auto found = sessions_.find(key);
  return found == sessions_.end() ? nullptr : found->second;
}

void ServingPool::Add(const std::shared_ptr<SocketSession>& session) {
  bool wake_sweeper = false;
  {
    MutexLock lock(mutex_);
    if (stopping_) {
      session->End(std::string());
      return;
    }
    sessions_.emplace(session->key(), session);
    deadlines_.emplace(session->helloDeadline(), session->key());
    // Idle threads wait without a timeout while no deadline is due: one of them takes it up.
    wake_sweeper = !sweeper_;
    // The first step of the handshake (the peer check) needs no bytes: an idle thread does it.
    ready_.push_back(session);
  }
  WakeOne(*set_);
  if (wake_sweeper) WakeOne(*set_);
}

void ServingPool::Stop() {
  std::vector<std::shared_ptr<SocketSession>> sessions;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    ready_.clear();
    for (const auto& entry : sessions_) sessions.push_back(entry.second);
  }
  for (const auto& session : sessions) session->Shutdown();
  // Each thread that leaves wakes the next one.
  if (set_) WakeOne(*set_);
}

void ServingPool::Join() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mutex_);
      for (auto& entry : threads_) threads.push_back(std::move(entry.second));
      threads_.clear();
      threads_now_.store(0);
      for (auto& thread : left_) threads.push_back(std::move(thread));
      left_.clear();
    }
    if (threads.empty()) break;
    for (std::thread& thread : threads) thread.join();
  }
  std::map<std::uint64_t, std::shared_ptr<SocketSession>> sessions;
  {
    MutexLock lock(mutex_);
    sessions.swap(sessions_);
    deadlines_.clear();
  }
}

void ServingPool::StartThread() {
  // Threads that left are joined here, so that they do not pile up.
  for (std::thread& thread : left_) thread.join();
  left_.clear();
  const int id = next_thread_++;
  std::thread& slot = threads_[id];
  try {
    slot = std::thread([this, id] { Run(id); });
  } catch (...) {
    threads_.erase(id);
    throw;
  }
  threads_now_.store(static_cast<int>(threads_.size()));
}

void ServingPool::Run(int id) {
  if (thread_started_) thread_started_();
  for (;;) {
    std::shared_ptr<SocketSession> session = NextWork(id);
    if (!session) return;
    try {
      Work(session);
    } catch (...) {
      // Nothing may leave a runtime thread (that would end the process): an allocation that
      // failed (a frame of a client, the connection) ends this session only.
      try {
        session->End("runtime thread failed: " + CurrentExceptionText());
      } catch (...) {
        session->End(std::string());
      }
      Remove(session);
    }
  }
}

std::shared_ptr<SocketSession> ServingPool::NextWork(int id) {
  for (;;) {
    int timeout = -1;
    bool sweeping = false;
    {
      MutexLock lock(mutex_);
      if (stopping_) {
        auto self = threads_.find(id);
        if (self != threads_.end()) {
          left_.push_back(std::move(self->second));
          threads_.erase(self);
          threads_now_.store(static_cast<int>(threads_.size()));
        }
        WakeOne(*set_);
        return nullptr;
      }
      if (!ready_.empty()) {
        std::shared_ptr<SocketSession> session = std::move(ready_.front());
        ready_.pop_front();
        return session;
      }
      if (!sweeper_ && !deadlines_.empty()) {
        sweeper_ = sweeping = true;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now())
                .count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      } else if (static_cast<int>(threads_.size()) > limits_.idleThreads) {
        timeout = static_cast<int>(limits_.idleThreadTimeout.count());
      }
    }
    std::uint64_t key = 0;
    const Readiness readiness = WaitForReadiness(*set_, timeout, &key);
    std::shared_ptr<SocketSession> session;
    {
      MutexLock lock(mutex_);
      if (sweeping) sweeper_ = false;
      if (readiness == Readiness::kSocket) {
        auto found = sessions_.find(key);
        if (found != sessions_.end()) session = found->second;
      }
      if (readiness == Readiness::kTimedOut && !sweeping && !stopping_ &&
          static_cast<int>(threads_.size()) > limits_.idleThreads) {
        auto self = threads_.find(id);
        if (self != threads_.end()) {
          left_.push_back(std::move(self->second));
          threads_.erase(self);
          threads_now_.store(static_cast<int>(threads_.size()));
          return nullptr;
        }
      }
    }
    if (sweeping) {
      Sweep();
      // The others may all wait without a timeout: one of them takes the deadlines up.
      if (session) WakeOne(*set_);
    }
    if (session) return session;
    if (readiness == Readiness::kFailed) {
      ZOLV2_REPORT_LATER(kSocketProblem,
                         "waiting for clients' requests failed: " + LastErrorText());
      std::this_thread::sleep_for(std::chrono::milliseconds(kFailedWaitBackOffMs));
    }
  }
}

void ServingPool::GrowIfAllBusy() {
  const int threads = static_cast<int>(threads_.size());
  if (serving_ < threads || stopping_ || threads >= limits_.maxThreads) return;
  // Every thread runs a request, maybe one that blocks: someone must be left to read the next
  // request of any connection while they work. (Threads busy otherwise, with a handshake or a
  // closing connection, are back soon: they start none.)
  try {
    StartThread();
  } catch (const std::system_error&) {
    // No thread to spare: this one waits again after its work.
  }
}

void ServingPool::Sweep() {
  std::vector<std::shared_ptr<SocketSession>> expired;
  {
    MutexLock lock(mutex_);
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      auto found = sessions_.find(deadlines_.begin()->second);
      if (found != sessions_.end()) expired.push_back(found->second);
      deadlines_.erase(deadlines_.begin());
    }
  }
  for (const auto& session : expired) {
    session->HelloTimedOut();
    Remove(session);
  }
}

void ServingPool::Work(const std::shared_ptr<SocketSession>& session) {
  if (session->Handshaking()) {
    const SocketSession::Step step = session->ContinueHandshake();
    if (step == SocketSession::Step::kEnded) {
      Remove(session);
      return;
    }
    if (step == SocketSession::Step::kReady) {
      MutexLock lock(mutex_);
      deadlines_.erase({session->helloDeadline(), session->key()});
    }
    // A client may have sent requests right after its hello: they may be buffered already.
    HandOn(session, step == SocketSession::Step::kReady && session->HasBufferedBytes());
    return;
  }
  // Reading counts as serving: a peer that stalls inside a frame holds this thread up to the
  // frame deadline, as a blocking request would.
  const InRequest in_request(*this);
  for (;;) {
    FrameHeader header;
    std::shared_ptr<ByteStream> request;
    const SocketSession::Step step = session->ReadRequest(&header, &request);
    if (step == SocketSession::Step::kEnded) {
      Remove(session);
      return;
    }
    if (header.kind != FrameKind::kSerialRequest) {
      // More requests may follow before this one is answered: the role is handed on first.
      if (step == SocketSession::Step::kReady) HandOn(session, session->HasBufferedBytes());
      // Held back at the connection's most requests at once: the role is handed on as one ends.
      if (session->Serve(header, std::move(request))) {
        HandOn(session, session->HasBufferedBytes());
      }
      return;
    }
    // Nothing more comes on this socket before the reply: this thread keeps the role, answers,
    // and waits a little for the caller's next request rather than go back to the set.
    session->Serve(header, std::move(request));
    if (session->HasBufferedBytes()) continue;
    if (!AnotherThreadIsIdle() || !session->WaitForRequest(limits_.laneWait)) break;
  }
  HandOn(session, false);
}

bool ServingPool::AnotherThreadIsIdle() const {
  // A look without the lock: a stale count only makes a thread wait on a lane once more or
  // once less, and the pool grows when every thread serves.
  return serving_.load(std::memory_order_relaxed) < threads_now_.load(std::memory_order_relaxed);
}

ServingPool::InRequest::InRequest(ServingPool& pool) : pool_(pool) {
  MutexLock lock(pool_.mutex_);
  ++pool_.serving_;
  pool_.GrowIfAllBusy();
}

ServingPool::InRequest::~InRequest() {
  MutexLock lock(pool_.mutex_);
  --pool_.serving_;
}

void ServingPool::HandOn(const std::shared_ptr<SocketSession>& session, bool buffered) {
  if (buffered) {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      ready_.push_back(session);
    }
    WakeOne(*set_);
    return;
  }
  if (ArmSocket(*set_, session->socket(), session->key())) return;
  session->End("watching the connection failed: " + LastErrorText());
  Remove(session);
}

void ServingPool::Remove(const std::shared_ptr<SocketSession>& session) {
  {
    MutexLock lock(mutex_);
    sessions_.erase(session->key());
    deadlines_.erase({session->helloDeadline(), session->key()});
  }
  Unwatch(*set_, session->socket());
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
