// The readiness set on Windows: one I/O completion port for all sockets of a pool. Arming a
// socket posts a zero-byte overlapped receive on it; that receive completes once the socket
// has bytes (or its end, or an error), and its completion is queued on the port, where it
// wakes exactly one waiting thread. A wake-up is a completion posted by hand.
//
// A completion port rather than select() or WSAPoll: those two pass every armed socket to the
// kernel on each wait, so their cost grows with the idle connections (measured under Wine in
// docs/performance.md: a round trip beside 4000 idle connections takes 30 to 45 ms with them,
// 1 ms with the port), and select() takes at most FD_SETSIZE sockets. The port is also how
// Windows itself means a server of many sockets to wait.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "os/windows/socket_win.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The completion keys: a socket's receive (found by its OVERLAPPED) and a wake-up.
constexpr ULONG_PTR kReceiveKey = 1;
constexpr ULONG_PTR kWakeKey = 2;

// How many threads the port lets run at once on its completions: not the kernel's default of
// one per processor, since the pool's threads may stay busy in an implementation's calls, and
// a fresh connection must still find a thread woken for it.
constexpr DWORD kPortConcurrency = 1024;

// How long closing a set waits for the cancelled receives of its sockets to come back.
constexpr DWORD kDrainMs = 1000;

}  // namespace

// The OVERLAPPED of a socket's zero-byte receive, with the way back to its watch.
struct PostedReceive {
  OVERLAPPED overlapped;
  SocketWatch* watch;
};

// What a completion port knows of one filed socket: owned by the socket and, while its receive
// is posted, by that receive too (`posted`), because a cancelled receive still completes after
// its socket is closed, and its OVERLAPPED must live until then. Any thread may arm, forget or
// take it, under its mutex.
class SocketWatch {
 public:
  explicit SocketWatch(ReadinessSet* set) : set_(set) { receive_.watch = this; }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  ReadinessSet* set() const { return set_; }

  // Posts the receive under `key` (once: a socket armed twice still wakes one thread).
  bool Arm(std::shared_ptr<SocketWatch> self, SOCKET s, HANDLE port, std::uint64_t key);
  // From now on a completion of this socket wakes nobody; a posted receive is cancelled.
  void Forget(SOCKET s);
  void ForgetClosed();
  // Called by the thread that dequeued the receive's completion: whether it counts, and the key.
  bool Take(std::uint64_t* key);

 private:
  ReadinessSet* const set_;
  std::mutex mutex_;
  PostedReceive receive_{};              // in use while posted_ is set
  std::shared_ptr<SocketWatch> posted_;  // guarded by mutex_: this, while the receive is posted
  std::uint64_t key_ = 0;                // guarded by mutex_
  bool forgotten_ = false;               // guarded by mutex_
};

// Owned by its ReadinessSetPtr. Thread-safe: the port is the kernel's.
class ReadinessSet {
 public:
  explicit ReadinessSet(HANDLE port) : port_(port) {}
  ~ReadinessSet();
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  HANDLE port() const { return port_; }
  Readiness Wait(int milliseconds, std::uint64_t* key);
  bool WakeOne() { return ::PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr) != 0; }
  // Receives posted on sockets of this set whose completions were not taken yet.
  std::atomic<int> posted{0};

 private:
  const HANDLE port_;
};

bool SocketWatch::Arm(std::shared_ptr<SocketWatch> self, SOCKET s, HANDLE port, std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_ = key;
  forgotten_ = false;
  if (posted_) return true;
  posted_ = std::move(self);
  ++set_->posted;
  receive_.overlapped = OVERLAPPED{};
  char none = 0;
  WSABUF nothing{0, &none};
  DWORD flags = 0;
  if (::WSARecv(s, &nothing, 1, nullptr, &flags, &receive_.overlapped, nullptr) == 0 ||
      ::WSAGetLastError() == WSA_IO_PENDING) {
    return true;
  }
  // A socket that is shut down or reset cannot take the receive, and is readable all the same:
  // the thread woken for it reads the end.
  if (::PostQueuedCompletionStatus(port, 0, kReceiveKey, &receive_.overlapped) != 0) return true;
  posted_.reset();
  --set_->posted;
  return false;
}

void SocketWatch::Forget(SOCKET s) {
  std::lock_guard<std::mutex> lock(mutex_);
  forgotten_ = true;
  if (posted_) ::CancelIoEx(reinterpret_cast<HANDLE>(s), &receive_.overlapped);
}

void SocketWatch::ForgetClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  forgotten_ = true;
}

bool SocketWatch::Take(std::uint64_t* key) {
  std::shared_ptr<SocketWatch> self;
  std::lock_guard<std::mutex> lock(mutex_);
  self = std::move(posted_);
  --set_->posted;
  *key = key_;
  return !forgotten_;
}

ReadinessSet::~ReadinessSet() {
  // Every socket was forgotten, and its receive cancelled; their completions come back here
  // and let their watches go. Past the bound, what is left is leaked rather than freed under
  // a receive the kernel may still complete.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  while (posted > 0 && std::chrono::steady_clock::now() < give_up) {
    DWORD bytes = 0;
    ULONG_PTR completion = 0;
    OVERLAPPED* overlapped = nullptr;
    ::GetQueuedCompletionStatus(port_, &bytes, &completion, &overlapped, 50);
    std::uint64_t key = 0;
    if (overlapped != nullptr) reinterpret_cast<PostedReceive*>(overlapped)->watch->Take(&key);
  }
  ::CloseHandle(port_);
}

Readiness ReadinessSet::Wait(int milliseconds, std::uint64_t* key) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    DWORD limit = INFINITE;
    if (milliseconds >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      limit = static_cast<DWORD>(std::max<long long>(left.count(), 0));
    }
    DWORD bytes = 0;
    ULONG_PTR completion = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &completion, &overlapped, limit);
    if (overlapped != nullptr) {
      // A receive that failed (cancelled by a shutdown, reset) says the socket is readable too:
      // the read finds out what happened.
      if (reinterpret_cast<PostedReceive*>(overlapped)->watch->Take(key)) return Readiness::kSocket;
      continue;  // a forgotten socket's
    }
    if (ok) {
      if (completion == kWakeKey) return Readiness::kWoken;
      continue;
    }
    const DWORD code = ::GetLastError();
    if (code == WAIT_TIMEOUT) return Readiness::kTimedOut;
    ::WSASetLastError(static_cast<int>(code));
    return Readiness::kFailed;
  }
}

void ReadinessSetCloser::operator()(ReadinessSet* set) const { delete set; }

void ForgetClosedSocket(SocketWatch& watch) { watch.ForgetClosed(); }

ReadinessSetPtr OpenReadinessSet() {
  std::string error;
  if (!EnsureWinsock(&error)) return nullptr;
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, kPortConcurrency);
  if (port == nullptr) return nullptr;
  try {
    return ReadinessSetPtr(new ReadinessSet(port));
  } catch (...) {
    ::CloseHandle(port);
    throw;
  }
}

bool ArmSocket(ReadinessSet& set, Socket& socket, std::uint64_t key) {
  std::shared_ptr<SocketWatch> watch = socket.watch();
  if (!watch) {
    // A socket joins one port for its whole life.
    if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(socket.handle()), set.port(), kReceiveKey,
                                 0) == nullptr) {
      return false;
    }
    watch = std::make_shared<SocketWatch>(&set);
    socket.set_watch(watch);
  } else if (watch->set() != &set) {
    ::WSASetLastError(WSAEINVAL);
    return false;
  }
  return watch->Arm(watch, socket.handle(), set.port(), key);
}

void Unwatch(ReadinessSet& /*set*/, Socket& socket) {
  if (std::shared_ptr<SocketWatch> watch = socket.watch()) watch->Forget(socket.handle());
}

Readiness WaitForReadiness(ReadinessSet& set, int milliseconds, std::uint64_t* key) {
  return set.Wait(milliseconds, key);
}

bool WakeOne(ReadinessSet& set) { return set.WakeOne(); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
