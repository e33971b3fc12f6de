// The readiness watch on Windows. Waiting threads take turns: the one that finds the socket
// armed waits in select() on the socket and a wake pair; the others wait on a condition
// variable. A poke, or a shutdown of the socket, wakes the one in select() through the pair.
#include <condition_variable>
#include <mutex>
#include <utility>

#include "os/windows/socket_win.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Owned by its ReadinessWatchPtr; filed with its socket (which outlives it) from its making to
// its destruction, so that a shutdown of the socket can wake it. Thread-safe.
class ReadinessWatch {
 public:
  ReadinessWatch(Socket& socket, SocketPtr wake_reader, SocketPtr wake_writer)
      : socket_(socket),
        wake_reader_(std::move(wake_reader)),
        wake_writer_(std::move(wake_writer)) {
    socket_.SetWatch(this);
  }
  ~ReadinessWatch() { socket_.SetWatch(nullptr); }
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  Readiness Wait();
  void Arm();
  void Poke();
  // The socket was shut down: whoever waits for it finds out.
  void WakeForShutdown();

 private:
  Socket& socket_;
  const SocketPtr wake_reader_;
  const SocketPtr wake_writer_;
  std::mutex mutex_;
  std::condition_variable turn_;
  bool armed_ = false;      // guarded by mutex_: the next readability is for a waiter
  int pokes_ = 0;           // guarded by mutex_: pokes not yet taken by a waiter
  bool selecting_ = false;  // guarded by mutex_: a waiter is in select()
};

Readiness ReadinessWatch::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (pokes_ > 0) {
      --pokes_;
      // Whoever waits next watches the socket in our place.
      if (armed_ && !selecting_) turn_.notify_one();
      return Readiness::kPoke;
    }
    if (armed_ && socket_.shut) {
      armed_ = false;
      return Readiness::kSocket;
    }
    if (!armed_ || selecting_) {
      turn_.wait(lock);
      continue;
    }
    selecting_ = true;
    const SOCKET socket = socket_.handle();
    const SOCKET wake = wake_reader_->handle();
    lock.unlock();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    FD_SET(wake, &readable);
    const int ready = ::select(0, &readable, nullptr, nullptr, nullptr);
    const int code = ::WSAGetLastError();
    if (ready > 0 && FD_ISSET(wake, &readable)) {
      char drained[64];
      ::recv(wake, drained, sizeof drained, 0);
    }
    lock.lock();
    selecting_ = false;
    if (ready == SOCKET_ERROR) {
      // A shutdown cancels the select; the loop then finds the socket shut.
      if (socket_.shut) continue;
      if (armed_) turn_.notify_one();
      ::WSASetLastError(code);
      return Readiness::kFailed;
    }
    if (FD_ISSET(socket, &readable)) {
      armed_ = false;
      return Readiness::kSocket;
    }
  }
}

void ReadinessWatch::Arm() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
  if (!selecting_) turn_.notify_one();
}

void ReadinessWatch::Poke() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pokes_;
  if (selecting_) {
    Wake(*wake_writer_);
  } else {
    turn_.notify_one();
  }
}

void ReadinessWatch::WakeForShutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (selecting_) Wake(*wake_writer_);
  turn_.notify_one();
}

void ReadinessWatchCloser::operator()(ReadinessWatch* watch) const { delete watch; }

void WakeWatchOfShutSocket(ReadinessWatch& watch) { watch.WakeForShutdown(); }

ReadinessWatchPtr OpenReadinessWatch(Socket& socket) {
  SocketPtr wake_reader;
  SocketPtr wake_writer;
  if (!MakeSocketPair(&wake_reader, &wake_writer)) return nullptr;
  return ReadinessWatchPtr(
      new ReadinessWatch(socket, std::move(wake_reader), std::move(wake_writer)));
}

Readiness WaitForReadiness(ReadinessWatch& watch) { return watch.Wait(); }

bool ArmSocketWatch(ReadinessWatch& watch) {
  watch.Arm();
  return true;
}

bool Poke(ReadinessWatch& watch) {
  watch.Poke();
  return true;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
