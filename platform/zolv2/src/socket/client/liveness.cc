#include "socket/client/liveness.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "core/report.h"
#include "core/report_queue.h"
#include "os/thread_name.h"
#include "socket/client/handshake.h"
#include "socket/frame/runtime_frames.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// A readiness key: the connection's id and which of its sockets.
constexpr int kControlSlot = kMaxLanesPerConnection;
std::uint64_t KeyOf(std::uint64_t id, int slot) { return id * 16 + static_cast<unsigned>(slot); }

// A report of this thread goes to the report thread: a report sink is the program's code, which
// never runs here (it could hold up the pings of every connection).
#define LIVENESS_REPORT(text) \
  ReportQueue::Get().Post(kSocketProblem, __FILE__, __LINE__, __PRETTY_FUNCTION__, (text))

// Loses `transport`'s connection, reported once by the one that lost it.
#define LIVENESS_LOSE(transport, why)                                   \
  do {                                                                  \
    if ((transport).Lose()) LIVENESS_REPORT((transport).LostText(why)); \
  } while (false)

// Events taken at one go.
constexpr int kEventsAtOnce = 64;

std::string Ms(std::chrono::milliseconds value) { return std::to_string(value.count()) + " ms"; }

// Stops the thread when the library goes (its static objects are destroyed).
struct StopAtUnload {
  ~StopAtUnload() { Liveness::Get().Stop(); }
} stop_at_unload;

std::atomic<int> threads_running{0};
std::atomic<int> idle_ms_for_testing{0};

// How long the thread stays with nothing to look at.
int IdleMs() {
  const int forced = idle_ms_for_testing.load();
  return forced > 0 ? forced : Liveness::kIdleMs;
}

}  // namespace

Liveness& Liveness::Get() {
  // Never destroyed: connections may end in static destructors after it would be.
  static Liveness* liveness = new Liveness;
  return *liveness;
}

int Liveness::ThreadCountForTesting() { return threads_running.load(); }

void Liveness::SetIdleForTesting(std::chrono::milliseconds idle) {
  idle_ms_for_testing.store(static_cast<int>(idle.count()));
}

void Liveness::Watch(SocketTransport* transport, bool pingNow) {
  MutexLock lock(request_mutex_);
  if (stopped_) return;
  transport->watched_.store(true);
  requests_.emplace_back(transport, pingNow);
  if (running_) {
    WakeWaiter(*set_);
    return;
  }
  try {
    if (!set_owner_) {
      set_owner_ = OpenReadinessSet();
      if (!set_owner_) throw std::runtime_error("no readiness set: " + LastErrorText());
      set_ = set_owner_.get();
    }
    std::thread([this] { Run(); }).detach();
    running_ = true;
  } catch (const std::exception& error) {
    // Nobody looks at the connections that asked: their next calls ask again.
    for (const auto& request : requests_) request.first->watched_.store(false);
    requests_.clear();
    ZOLV2_REPORT(kSocketProblem,
                 std::string("cannot start the liveness thread (calls wait without pings; the "
                             "next call tries again): ") +
                     error.what());
  }
}

void Liveness::Forget(std::uint64_t id) {
  UniqueLock lock(mutex_);
  {
    MutexLock requests(request_mutex_);
    requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                   [id](const auto& r) { return r.first->liveness_id_ == id; }),
                    requests_.end());
  }
  auto found = records_.find(id);
  if (found == records_.end()) return;
  Record& record = found->second;
  const bool watching =
      record.control != nullptr ||
      std::any_of(record.late_watched.begin(), record.late_watched.end(), [](bool w) { return w; });
  bool running;
  {
    MutexLock requests(request_mutex_);
    running = running_;
  }
  if (!watching || !running) {
    Drop(id);  // no thread waits on the set
    return;
  }
  // Its sockets are in the set, which only the thread touches: it drops the record.
  record.forgotten = true;
  Schedule(id, record, Clock::now());
  {
    MutexLock requests(request_mutex_);
    WakeWaiter(*set_);  // running: the set is made
  }
  dropped_.wait(lock, [&]() REQUIRES(mutex_) { return records_.count(id) == 0; });
}

void Liveness::Stop() {
  UniqueLock lock(request_mutex_);
  stopped_ = true;
  if (!running_) return;
  WakeWaiter(*set_);
#if defined(_WIN32)
  // Under the loader lock no thread can end, so none is waited for: the thread holds a
  // reference to the library, which stays loaded until the thread has left it.
#else
  // The thread leaves within one pass (it waits on no peer); bounded all the same.
  ended_.wait_for(lock, std::chrono::seconds(1),
                  [this]() REQUIRES(request_mutex_) { return !running_; });
#endif
}

void Liveness::Run() {
  threads_running.fetch_add(1);
  NameCurrentThread("zolv2-liveness");
#if defined(_WIN32)
  // Holds the library while the thread runs: an unload cannot take its code away.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&threads_running), &self);
#endif
  ReadyEvent events[kEventsAtOnce];
  Clock::time_point busy_at = Clock::now();
  for (;;) {
    int wait_ms = IdleMs();
    ReadinessSet* set = nullptr;
    bool end = false;
    Guarded([&]() REQUIRES(mutex_) {
      wait_ms = LookAtTimers();
      set = set_;
    });
    const int count = WaitForEvents(*set, wait_ms, events, kEventsAtOnce);
    Guarded([&]() REQUIRES(mutex_) {
      if (count < 0) {
        // A wait that fails would fail again at once: the thread ends, and the next call that
        // waits starts another.
        LIVENESS_REPORT("the liveness thread cannot wait: " + LastErrorText());
        end = true;
      }
      for (int i = 0; i < count; ++i) HandleEvent(events[i]);
      if (!timers_.empty()) busy_at = Clock::now();
      const bool idle = Clock::now() - busy_at >= std::chrono::milliseconds(IdleMs());
      MutexLock requests(request_mutex_);
      if (end || stopped_ || (idle && requests_.empty())) {
        // Every connection left is one with nothing to wait for (or the thread cannot go
        // on): dropped, so that Forget never waits for a thread that has gone.
        while (!records_.empty()) Drop(records_.begin()->first);
        dropped_.notify_all();
        running_ = false;
        ended_.notify_all();
        end = true;
      }
    });
    if (end) break;
  }
  threads_running.fetch_sub(1);
#if defined(_WIN32)
  if (self != nullptr) FreeLibraryAndExitThread(self, 0);
#endif
}

template <typename Work>
void Liveness::Guarded(Work work) {
  MutexLock lock(mutex_);
  try {
    work();
  } catch (...) {
    // Each connection's step catches what it throws; this is the thread's own last guard.
    try {
      LIVENESS_REPORT("liveness thread: " + CurrentExceptionText());
    } catch (...) {
    }
  }
}

int Liveness::LookAtTimers() {
  TakeRequests();
  const Clock::time_point now = Clock::now();
  while (!timers_.empty()) {
    const Timer timer = timers_.top();
    auto found = records_.find(timer.id);
    // A timer of a connection dropped or looked at again sooner is passed over, due or not:
    // the heap's top is always a look to come, and an empty heap means nothing to look at.
    const bool stale = found == records_.end() || found->second.next_look != timer.at;
    if (!stale && timer.at > now) break;
    timers_.pop();
    if (stale) continue;
    found->second.next_look = Clock::time_point::max();
    try {
      Look(timer.id, found->second, now);
    } catch (...) {
      Lost(timer.id, found->second, "the liveness thread failed on it: " + CurrentExceptionText());
    }
  }
  dropped_.notify_all();
  if (timers_.empty()) return IdleMs();
  return static_cast<int>(std::max<long long>(
      0, std::chrono::ceil<std::chrono::milliseconds>(timers_.top().at - Clock::now()).count()));
}

void Liveness::HandleEvent(const ReadyEvent& event) {
  const std::uint64_t id = event.key / 16;
  auto found = records_.find(id);
  if (found == records_.end()) return;
  try {
    Ready(id, found->second, static_cast<int>(event.key % 16));
  } catch (...) {
    Lost(id, found->second, "the liveness thread failed on it: " + CurrentExceptionText());
  }
}

void Liveness::TakeRequests() {
  std::vector<std::pair<SocketTransport*, bool>> requests;
  {
    MutexLock lock(request_mutex_);
    requests.swap(requests_);
  }
  const Clock::time_point now = Clock::now();
  for (const auto& request : requests) {
    const std::uint64_t id = request.first->liveness_id_;
    Record& record = records_[id];
    record.transport = request.first;
    record.ping_now = record.ping_now || request.second;
    Schedule(id, record, now);
  }
}

void Liveness::Schedule(std::uint64_t id, Record& record, Clock::time_point at) {
  if (at >= record.next_look) return;
  record.next_look = at;
  timers_.push(Timer{at, id});
}

void Liveness::Look(std::uint64_t id, Record& record, Clock::time_point now) {
  SocketTransport& transport = *record.transport;
  if (record.forgotten || transport.lost_.load()) {
    Drop(id);
    return;
  }
  if (record.ping_out && now >= record.pong_due) {
    Lost(id, record,
         "the server is stopped or hung: it answered no ping within " +
             Ms(transport.pong_deadline_));
    return;
  }
  const std::chrono::milliseconds join_limit =
      std::min(transport.pong_deadline_, std::chrono::milliseconds(kHandshakeTimeoutMs));
  if (record.join_began != Clock::time_point::max() && now >= record.join_began + join_limit) {
    Lost(id, record,
         "the server is stopped or hung: it did not take the socket for pings within " +
             Ms(join_limit));
    return;
  }
  // Late lanes: watched for their replies, and a reply that has begun is bounded.
  bool any_late = false;
  const int count = transport.lane_count_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    SocketTransport::Lane& lane = transport.lanes_[i];
    if (lane.late_tag.load() == 0) continue;
    any_late = true;
    if (!record.late_watched[i]) {
      if (!WatchSocket(*set_, lane.channel->socket(), KeyOf(id, i), kWatchRead)) {
        Lost(id, record, "its late reply cannot be waited for: " + LastErrorText());
        return;
      }
      record.late_watched[i] = true;
      ReadLate(id, record, i);  // what came already is in the channel, not signalled again
      if (records_.count(id) == 0) return;
    }
  }
  // Which calls have waited since the last look; all loads sequentially consistent (see
  // SocketTransport::EnsureWatched).
  bool any_busy = false;
  bool stalled = false;
  for (int i = 0; i < count; ++i) {
    SocketTransport::Lane& lane = transport.lanes_[i];
    const bool ready = lane.state.load() == SocketTransport::LaneState::kReady;
    const std::uint32_t tag = lane.next_tag.load(std::memory_order_relaxed);
    const bool busy = ready && lane.busy.load();
    if (busy) {
      any_busy = true;
      if (tag == record.seen[i]) stalled = true;
    }
    // An idle lane's mark is cleared (tags are never 0): a call that takes the lane is new at
    // the next look even before its tag has moved on.
    record.seen[i] = busy ? tag : 0;
  }
  const bool pending = record.ping_out || record.control_state == Record::Control::kJoining;
  if ((stalled || any_late || record.ping_now) && !pending) {
    record.ping_now = false;
    if (record.control_state == Record::Control::kReady) {
      SendPing(record, now);
    } else {
      StartJoin(id, record, now);
    }
    if (records_.count(id) == 0) return;
  }
  Clock::time_point next = now + transport.ping_interval_;
  if (record.ping_out) next = std::min(next, record.pong_due);
  if (record.join_began != Clock::time_point::max()) {
    next = std::min(next, record.join_began + join_limit);
  }
  // Segments of lanes quiet for a while go back; a connection that keeps some is looked at
  // again when the next of them will have been quiet that long.
  const Clock::time_point give_back = transport.GiveBackIdleSegments(now);
  if (any_busy || any_late || record.ping_out ||
      record.control_state == Record::Control::kJoining) {
    Schedule(id, record, next);
    return;
  }
  // Nothing waits: the connection is looked at again when a call asks (the hand-off), and
  // when a segment is to go back. A look kept only for that is no look for calls: a call that
  // begins before it asks, as it would with none (it is pinged from its first interval).
  transport.watched_.store(false);
  for (int i = 0; i < count; ++i) {
    SocketTransport::Lane& lane = transport.lanes_[i];
    if (lane.state.load() == SocketTransport::LaneState::kReady && lane.busy.load()) {
      transport.watched_.store(true);
      Schedule(id, record, next);
      return;
    }
  }
  if (give_back != Clock::time_point::max()) Schedule(id, record, give_back);
}

void Liveness::Ready(std::uint64_t id, Record& record, int slot) {
  if (record.forgotten) return;
  if (slot == kControlSlot) {
    if (record.control) ReadControl(record);
    // ReadControl may have lost the connection; the next look drops it.
    if (record.transport->lost_.load()) Schedule(id, record, Clock::now());
    return;
  }
  if (record.late_watched[slot]) ReadLate(id, record, slot);
}

void Liveness::StartJoin(std::uint64_t id, Record& record, Clock::time_point now) {
  SocketTransport& transport = *record.transport;
  if (record.join_began == Clock::time_point::max()) record.join_began = now;
  // A connect of a millisecond at most: a backlog that is full is tried again at the next
  // look, until the join's limit, never waited for here.
  std::string error;
  SocketPtr socket = ConnectToEndpoint(transport.path_, &error, 1);
  if (!socket) return;
  auto channel = std::make_unique<SocketChannel>(std::move(socket));
  const std::vector<unsigned char> join = JoinPayload(transport.ticket_);
  // A first frame of a few bytes on a fresh socket: the kernel takes it whole at once.
  if (!channel->WriteFrame(FrameKind::kJoin, 0, join.data(), join.size()) ||
      !WatchSocket(*set_, channel->socket(), KeyOf(id, kControlSlot), kWatchRead)) {
    return;  // tried again at the next look
  }
  record.control = std::move(channel);
  record.control_state = Record::Control::kJoining;
  ReadControl(record);
}

void Liveness::SendPing(Record& record, Clock::time_point now) {
  SocketTransport& transport = *record.transport;
  transport.pings_sent_.fetch_add(1);
  record.ping_tag = record.ping_tag + 1 == 0 ? 1 : record.ping_tag + 1;
  // The socket carries pings only, one at a time: its send buffer never fills.
  if (!record.control->WriteFrame(FrameKind::kPing, record.ping_tag, nullptr, 0)) {
    LIVENESS_LOSE(transport, "the server is stopped or broken: the socket for pings failed: " +
                                 LastErrorText());
    return;
  }
  record.ping_out = true;
  record.pong_due = now + transport.pong_deadline_;
}

void Liveness::ReadControl(Record& record) {
  SocketTransport& transport = *record.transport;
  for (;;) {
    FrameHeader header;
    std::shared_ptr<ByteStream> payload;
    std::string problem;
    const SocketChannel::ReadStatus status =
        record.control->ReadFrameNow(&header, &payload, &problem);
    if (status == SocketChannel::ReadStatus::kPending) return;
    if (record.control_state == Record::Control::kJoining) {
      std::string why;
      const HandshakeResult result = JudgeHandshakeAnswer(status, header, payload, problem, &why);
      record.join_began = Clock::time_point::max();
      transport.HeardFrom();
      if (result == HandshakeResult::kWelcomed) {
        record.control_state = Record::Control::kReady;
        SendPing(record, Clock::now());
        continue;
      }
      // A server that refuses or closes the join (at its connection cap it closes it at once)
      // has answered: it lives, and is asked again at the next look.
      DropControl(record);
      if (result == HandshakeResult::kFailed) {
        LIVENESS_LOSE(transport, "the socket for pings was not joined: the server" + why);
      }
      return;
    }
    if (status == SocketChannel::ReadStatus::kClosed ||
        status == SocketChannel::ReadStatus::kBroken) {
      // A server that goes closes its lanes too, and their callers learn it; one that only
      // closed this socket is joined again at the next look, and lost if it does not take it.
      DropControl(record);
      return;
    }
    if (status != SocketChannel::ReadStatus::kFrame || header.kind != FrameKind::kPong ||
        header.tag != record.ping_tag) {
      DropControl(record);
      LIVENESS_LOSE(
          transport,
          status == SocketChannel::ReadStatus::kFrame
              ? "the server answered a ping with frame kind " +
                    std::to_string(static_cast<std::uint32_t>(header.kind))
              : "the server sent bytes that are no frame on the socket for pings: " + problem);
      return;
    }
    record.ping_out = false;
    record.pong_due = Clock::time_point::max();
    transport.HeardFrom();
  }
}

void Liveness::ReadLate(std::uint64_t id, Record& record, int lane_index) {
  SocketTransport& transport = *record.transport;
  SocketTransport::Lane& lane = transport.lanes_[lane_index];
  const std::uint32_t tag = lane.late_tag.load();
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  const SocketChannel::ReadStatus status = lane.channel->ReadFrameNow(&header, &payload, &problem);
  if (status == SocketChannel::ReadStatus::kPending) {
    if (lane.channel->InFrame() &&
        Clock::now() - lane.channel->FrameBegan() >= transport.pong_deadline_) {
      Lost(id, record,
           "the late reply of a call whose deadline passed began and did not come whole "
           "within " +
               Ms(transport.pong_deadline_) + ": the server is stopped, hung or broken");
    }
    return;
  }
  if (status != SocketChannel::ReadStatus::kFrame || header.tag != tag ||
      (header.kind != FrameKind::kReply && header.kind != FrameKind::kNoReply &&
       header.kind != FrameKind::kErrorReply)) {
    Lost(id, record,
         status == SocketChannel::ReadStatus::kClosed
             ? std::string("the server closed it before the late reply of a call came")
             : "the late reply of a call whose deadline passed did not come whole: " + problem);
    return;
  }
  // Its references stay counted on the server until the connection ends.
  Unwatch(*set_, lane.channel->socket());
  record.late_watched[lane_index] = false;
  lane.late_tag.store(0);
  transport.HeardFrom();
  transport.GiveBack(lane);
}

void Liveness::DropControl(Record& record) {
  if (record.control) Unwatch(*set_, record.control->socket());
  record.control.reset();
  record.control_state = Record::Control::kNone;
  record.ping_out = false;
  record.pong_due = Clock::time_point::max();
  record.join_began = Clock::time_point::max();
}

void Liveness::Drop(std::uint64_t id) {
  auto found = records_.find(id);
  if (found == records_.end()) return;
  Record& record = found->second;
  DropControl(record);
  SocketTransport& transport = *record.transport;
  for (int i = 0; i < kMaxLanesPerConnection; ++i) {
    if (record.late_watched[i]) Unwatch(*set_, transport.lanes_[i].channel->socket());
  }
  if (!record.forgotten) transport.watched_.store(false);
  records_.erase(found);
}

void Liveness::Lost(std::uint64_t id, Record& record, const std::string& why) {
  try {
    LIVENESS_LOSE(*record.transport, why);
  } catch (...) {
    record.transport->Lose();  // the report could not be made; the connection goes all the same
  }
  Drop(id);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
