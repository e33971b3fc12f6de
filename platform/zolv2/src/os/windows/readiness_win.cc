// The readiness set on Windows: select() over the armed sockets of a pool and a wake pair. One
// waiting thread at a time selects; the others wait on a condition variable. The selecting
// thread files every socket it found readable as ready (disarmed) and takes the first; the
// others are taken by the next waiters. select() rather than WSAPoll or a completion port: it
// is the one of them that works alike on Windows and under Wine, and a pool selects over at
// most its listener's connections (SocketListener::kMaxConnections), within FD_SETSIZE here.
// A pool of a few threads waking for one select per round costs more than epoll, which
// matters little for this interface's traffic.
#ifndef FD_SETSIZE
// Winsock's fd_set is a counted array; select() reads the count, so a larger array in this
// file alone is safe.
#define FD_SETSIZE 2048
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "os/windows/socket_win.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Owned by its ReadinessSetPtr; each armed socket is filed with it (and the socket knows it,
// so that a shutdown can wake the selecting thread). Thread-safe.
class ReadinessSet {
 public:
  ReadinessSet(SocketPtr wake_reader, SocketPtr wake_writer)
      : wake_reader_(std::move(wake_reader)), wake_writer_(std::move(wake_writer)) {}
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  Readiness Wait(int milliseconds, std::uint64_t* key);
  void Arm(Socket& socket, std::uint64_t key);
  void Forget(Socket& socket);
  void WakeOne();
  // A filed socket was shut down: whoever selects finds out.
  void WakeForShutdown();

 private:
  struct Entry {
    std::uint64_t key = 0;
    bool armed = false;
  };
  using Clock = std::chrono::steady_clock;

  // Moves the armed sockets that are shut (select() would not see them) to ready_; with
  // mutex_ held.
  void TakeShutSockets();
  // One select() over the armed sockets, `lock` (of mutex_) released meanwhile.
  int Select(std::unique_lock<std::mutex>& lock, int milliseconds);

  const SocketPtr wake_reader_;
  const SocketPtr wake_writer_;
  // A std::mutex: the OS layer stands below the runtime's core, whose annotated one it does
  // not include.
  std::mutex mutex_;
  std::condition_variable turn_;      // a round of select() ended, or work came
  std::map<Socket*, Entry> sockets_;  // guarded by mutex_
  std::deque<std::uint64_t> ready_;   // guarded by mutex_: keys found readable, disarmed
  int wakes_ = 0;                     // guarded by mutex_: WakeOne calls not yet taken
  bool selecting_ = false;            // guarded by mutex_
  unsigned rounds_ = 0;               // guarded by mutex_: select() calls that returned
  fd_set readable_;                   // used by the selecting thread only
};

void ReadinessSet::TakeShutSockets() {
  for (auto& entry : sockets_) {
    if (entry.second.armed && entry.first->shut) {
      entry.second.armed = false;
      ready_.push_back(entry.second.key);
    }
  }
}

int ReadinessSet::Select(std::unique_lock<std::mutex>& lock, int milliseconds) {
  FD_ZERO(&readable_);
  const SOCKET wake = wake_reader_->handle();
  FD_SET(wake, &readable_);
  std::map<SOCKET, Socket*> selected;
  for (const auto& entry : sockets_) {
    if (!entry.second.armed || readable_.fd_count >= FD_SETSIZE) continue;
    FD_SET(entry.first->handle(), &readable_);
    selected.emplace(entry.first->handle(), entry.first);
  }
  selecting_ = true;
  lock.unlock();
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  const int ready = ::select(0, &readable_, nullptr, nullptr, milliseconds < 0 ? nullptr : &limit);
  const int code = ::WSAGetLastError();
  if (ready > 0 && FD_ISSET(wake, &readable_)) {
    char drained[64];
    ::recv(wake, drained, sizeof drained, 0);
  }
  lock.lock();
  selecting_ = false;
  ++rounds_;
  if (ready > 0) {
    for (u_int i = 0; i < readable_.fd_count; ++i) {
      auto socket = selected.find(readable_.fd_array[i]);
      if (socket == selected.end()) continue;
      auto entry = sockets_.find(socket->second);
      if (entry == sockets_.end() || !entry->second.armed) continue;
      entry->second.armed = false;
      ready_.push_back(entry->second.key);
    }
  }
  // Whoever waits takes what was found, or selects next.
  turn_.notify_all();
  ::WSASetLastError(code);
  return ready;
}

Readiness ReadinessSet::Wait(int milliseconds, std::uint64_t* key) {
  const bool bounded = milliseconds >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(bounded ? milliseconds : 0);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    TakeShutSockets();
    if (!ready_.empty()) {
      *key = ready_.front();
      ready_.pop_front();
      return Readiness::kSocket;
    }
    if (wakes_ > 0) {
      --wakes_;
      return Readiness::kWoken;
    }
    int left = -1;
    if (bounded) {
      const auto rest =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (rest <= 0) return Readiness::kTimedOut;
      left = static_cast<int>(rest);
    }
    if (selecting_) {
      if (bounded) {
        turn_.wait_until(lock, deadline);
      } else {
        turn_.wait(lock);
      }
      continue;
    }
    if (Select(lock, left) == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      // A socket shut down or forgotten under the select cancels it; the loop looks again.
      TakeShutSockets();
      if (!ready_.empty() || wakes_ > 0) continue;
      ::WSASetLastError(code);
      return Readiness::kFailed;
    }
  }
}

void ReadinessSet::Arm(Socket& socket, std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = sockets_[&socket];
  entry.key = key;
  entry.armed = true;
  if (selecting_) {
    Wake(*wake_writer_);
  } else {
    turn_.notify_one();
  }
}

void ReadinessSet::Forget(Socket& socket) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (sockets_.erase(&socket) == 0 || !selecting_) return;
  // The socket is closed after this: the select() under way, which may hold it, must end.
  const unsigned round = rounds_;
  Wake(*wake_writer_);
  turn_.wait(lock, [&] { return !selecting_ || rounds_ != round; });
}

void ReadinessSet::WakeOne() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++wakes_;
  if (selecting_) Wake(*wake_writer_);
  turn_.notify_one();
}

void ReadinessSet::WakeForShutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (selecting_) Wake(*wake_writer_);
  turn_.notify_one();
}

void ReadinessSetCloser::operator()(ReadinessSet* set) const { delete set; }

void WakeSetOfShutSocket(ReadinessSet& set) { set.WakeForShutdown(); }

ReadinessSetPtr OpenReadinessSet() {
  SocketPtr wake_reader;
  SocketPtr wake_writer;
  if (!MakeSocketPair(&wake_reader, &wake_writer)) return nullptr;
  return ReadinessSetPtr(new ReadinessSet(std::move(wake_reader), std::move(wake_writer)));
}

bool ArmSocket(ReadinessSet& set, Socket& socket, std::uint64_t key) {
  socket.SetReadinessSet(&set);
  set.Arm(socket, key);
  return true;
}

void Unwatch(ReadinessSet& set, Socket& socket) {
  socket.SetReadinessSet(nullptr);
  set.Forget(socket);
}

Readiness WaitForReadiness(ReadinessSet& set, int milliseconds, std::uint64_t* key) {
  return set.Wait(milliseconds, key);
}

bool WakeOne(ReadinessSet& set) {
  set.WakeOne();
  return true;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
