// The readiness set on Windows: one I/O completion port per readiness loop, for the sockets
// given to that loop (one port per loop rather than one port served by every loop's thread: a
// socket is then the business of one thread only, as with epoll on Linux). A completion port
// reports finished operations, not readiness, so each watched socket gets operations whose
// completion tells what the set promises:
//   - readable: an overlapped receive, posted while the socket is not known to hold bytes. It
//     completes once bytes (or the end, or an error) have come; the socket then counts as
//     readable until a receive takes all there is (ReceiveNow finds nothing, or less than it
//     asked for), which posts the next one. Until that one completes, ReceiveNow answers
//     kWouldBlock without asking the kernel: under Wine every call is a round trip to the Wine
//     server. On a socket the server accepted, the receive takes up to kEarlyBytes, which
//     ReceiveNow hands out before it asks the kernel for more; when it took less than that,
//     the kernel had no more, and handing out the last of them posts the next receive. On
//     other sockets it takes none: they may be read by a receive that waits, which must not
//     find bytes taken ahead of it.
//   - writable: no send of ours in flight. A send the kernel does not take at once (SendNow)
//     becomes an overlapped send of a copy of at most kSendCopyBytes, reported as sent; the
//     socket is writable again once that copy is sent.
//   - hung up: one of those operations failed (a reset, or a shutdown that cancelled it).
//   - a listening socket, readable: an AcceptEx posted ahead with a fresh socket; it completes
//     once a client has connected, and the socket counts as readable until AcceptNow takes
//     that client, which posts the next one. A failed AcceptEx is no hang-up: AcceptNow
//     reports it and the next one is posted.
// The set keeps the sockets that may be ready in a list, and reports them at every wait while
// they are ready for what is watched, as the OS-neutral set promises.
//
// A completion port rather than select() or WSAPoll: those two pass every watched socket to
// the kernel on each wait, so their cost grows with the idle connections (measured under Wine
// in docs/performance.md: a round trip beside 4000 idle connections takes 26 to 32 ms with
// them, 1 ms with the port), and select() takes at most FD_SETSIZE sockets. The port is also
// how Windows itself means a server of many sockets to wait.
#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "os/windows/socket_win.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The completion keys: an operation of a socket (found by its OVERLAPPED) and a wake-up.
constexpr ULONG_PTR kOperationKey = 1;
constexpr ULONG_PTR kWakeKey = 2;

// Completions taken from the port at one go.
constexpr ULONG kCompletionsAtOnce = 64;

// How long closing a set waits for the cancelled operations of its sockets to come back.
constexpr DWORD kDrainMs = 1000;

// The most bytes one overlapped send copies: what a socket whose peer takes nothing holds of
// ours beyond its output queue (on Linux the kernel's send buffer holds them), until the copy
// is sent or the socket closes at its reply deadline.
constexpr std::size_t kSendCopyBytes = 16 * 1024;

// What the receive that watches a server's socket takes as bytes come: a serial request and
// its ping fit, so that it is read with no receive call of its own (under Wine three round
// trips to the Wine server). A socket that is not the server's gets a zero-byte receive.
constexpr DWORD kEarlyBytes = 128;

// What AcceptEx writes of each address: the address and 16 bytes more, as it asks.
constexpr DWORD kAcceptAddressBytes = sizeof(sockaddr_in) + 16;

// AcceptEx, which Winsock gives by a pointer; null when it does not.
LPFN_ACCEPTEX AcceptExOf(SOCKET listener) {
  static std::atomic<LPFN_ACCEPTEX> found{nullptr};
  if (LPFN_ACCEPTEX known = found.load()) return known;
  GUID id = WSAID_ACCEPTEX;
  LPFN_ACCEPTEX pointer = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &pointer,
                 sizeof pointer, &bytes, nullptr, nullptr) != 0) {
    return nullptr;
  }
  found.store(pointer);
  return pointer;
}

bool IsListening(SOCKET s) {
  BOOL listening = FALSE;
  int size = sizeof listening;
  return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &size) ==
             0 &&
         listening != FALSE;
}

}  // namespace

// One overlapped operation of a socket's watch, with the way back to it.
struct SocketOperation {
  OVERLAPPED overlapped;
  PortEntry* watch;
};

// Owned by its ReadinessSetPtr. The port is the kernel's and may be used by any thread; the
// list of sockets that may be ready is the waiting thread's only.
class ReadinessSet {
 public:
  explicit ReadinessSet(HANDLE port) : port_(port) {}
  ~ReadinessSet();
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  HANDLE port() const { return port_; }
  // Files `watch` among the sockets that may be ready (once).
  void MayBeReady(const std::shared_ptr<PortEntry>& watch);
  int Wait(int milliseconds, ReadyEvent* events, int max);
  bool Wake() { return ::PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr) != 0; }

  // Operations of this set's sockets whose completions were not taken yet.
  std::atomic<int> in_flight{0};

 private:
  // Takes the completions that have come, waiting `milliseconds` for the first (0: none,
  // negative: no limit); false when waiting failed.
  bool TakeCompletions(int milliseconds);
  // Lets go of the listed sockets that have nothing to report, so that a wait is not cut short
  // for them.
  void DropUnready();

  const HANDLE port_;
  std::vector<std::shared_ptr<PortEntry>> maybe_ready_;  // the waiting thread's
};

// A socket's entry in the completion port, what the port knows of it: owned by the socket and,
// while any of its operations is in flight, by those too (`keep_`), because a cancelled operation
// still completes after its socket is closed, and its OVERLAPPED must live until then. The thread
// that waits for the set watches, unwatches and completes it; SendNow comes from whichever
// thread writes the socket (one at a time), and ReceiveNow from the one that reads it; all of it
// under the entry's mutex, but for a send the kernel takes at once (Send says why).
class PortEntry {
 public:
  // `early`: the watching receive takes bytes (a socket the server accepted).
  PortEntry(ReadinessSet* set, SOCKET s, bool early)
      : set_(set), handle_(s), listening_(IsListening(s)), early_(early && !listening_) {
    receive_.watch = this;
    send_.watch = this;
  }
  ~PortEntry() {
    if (accepted_ != INVALID_SOCKET) ::closesocket(accepted_);
  }
  PortEntry(const PortEntry&) = delete;
  PortEntry& operator=(const PortEntry&) = delete;

  ReadinessSet* set() const { return set_; }

  void Watch(const std::shared_ptr<PortEntry>& self, std::uint64_t key, unsigned interest);
  // From now on no completion of this socket is reported; operations in flight are cancelled.
  void Unwatch();
  void Closed();
  // A completion of `operation` came (`failed`: it ended in an error; `bytes`: what it took);
  // the watch it returns (null when unwatched) may be ready now. Lets go of the operation's hold
  // on the watch.
  std::shared_ptr<PortEntry> Completed(SocketOperation* operation, bool failed, DWORD bytes);
  // What the socket is ready for, as the event of a wait; false when nothing.
  bool Ready(ReadyEvent* event);
  // Whether Ready would report something now; tells nobody (a hang-up stays to be told).
  bool MayReport();
  bool MayFind();
  void Emptied();
  // Copies up to `size` of the bytes the watching receive took; 0 when none wait.
  std::size_t TakeEarly(void* buffer, std::size_t size);
  long Send(WSABUF* parts, DWORD count);
  // A listening socket's client accepted ahead (INVALID_SOCKET with `error` set when that
  // failed); false when none has come. Posts the next AcceptEx.
  bool TakeAccepted(SOCKET* accepted, int* error);

  // The waiting thread's: whether the watch is in the set's list of sockets that may be ready.
  bool listed = false;

 private:
  // Posts the zero-byte receive (a listening socket's AcceptEx), with mutex_ held, unless it
  // is in flight or bytes (a client) wait.
  void PostReceive();
  void PostAccept(const std::shared_ptr<PortEntry>& self);
  // Whether a send may start, with mutex_ held; false with the error set when not.
  bool MayStartSend();
  // Counts `operation` in flight from now on, with mutex_ held.
  void Started(const std::shared_ptr<PortEntry>& self);
  bool ReadyLocked(ReadyEvent* event) const;  // with mutex_ held

  ReadinessSet* const set_;
  const SOCKET handle_;
  const bool listening_;
  const bool early_;
  std::mutex mutex_;
  SOCKET accepted_ = INVALID_SOCKET;  // guarded by mutex_: a listener's AcceptEx's socket
  int accept_error_ = 0;              // guarded by mutex_: why that AcceptEx failed (0: it did not)
  char accept_addresses_[2 * kAcceptAddressBytes];  // guarded by mutex_: AcceptEx's
  SocketOperation receive_{};                       // in use while receiving_
  SocketOperation send_{};                          // in use while sending_, with copy_
  std::weak_ptr<PortEntry> self_;                   // guarded by mutex_: set by the first Watch
  std::shared_ptr<PortEntry> keep_;                 // guarded by mutex_: this, while in_flight_ > 0
  int in_flight_ = 0;                               // guarded by mutex_
  bool receiving_ = false;          // guarded by mutex_: the watching receive in flight
  char early_bytes_[kEarlyBytes];   // guarded by mutex_: what it takes, when early_
  DWORD early_at_ = 0;              // guarded by mutex_: the next of them to hand out
  DWORD early_end_ = 0;             // guarded by mutex_: how many it took
  bool sending_ = false;            // guarded by mutex_: a copy's send in flight
  std::unique_ptr<char[]> copy_;    // guarded by mutex_: what that send sends
  bool readable_ = false;           // guarded by mutex_: bytes (or the end) may wait
  bool hung_up_ = false;            // guarded by mutex_: an operation failed
  bool hang_up_told_ = false;       // guarded by mutex_: reported while watched for neither
  bool watched_ = false;            // guarded by mutex_
  unsigned interest_ = kWatchNone;  // guarded by mutex_
  std::uint64_t key_ = 0;           // guarded by mutex_
};

void PortEntry::Started(const std::shared_ptr<PortEntry>& self) {
  if (in_flight_++ == 0) keep_ = self;
  ++set_->in_flight;
}

void PortEntry::PostReceive() {
  if (receiving_ || readable_ || hung_up_ || !watched_) return;
  std::shared_ptr<PortEntry> self = self_.lock();
  if (!self) return;
  if (listening_) {
    PostAccept(self);
    return;
  }
  receive_.overlapped = OVERLAPPED{};
  early_at_ = 0;
  early_end_ = 0;
  WSABUF into{early_ ? kEarlyBytes : 0, early_bytes_};
  DWORD flags = 0;
  if (::WSARecv(handle_, &into, 1, nullptr, &flags, &receive_.overlapped, nullptr) == 0 ||
      ::WSAGetLastError() == WSA_IO_PENDING) {
    receiving_ = true;
    Started(self);
    return;
  }
  // A socket that is shut down or reset takes no receive: it is over, and readable all the
  // same (the receive finds out how).
  hung_up_ = true;
  set_->MayBeReady(self);
}

void PortEntry::PostAccept(const std::shared_ptr<PortEntry>& self) {
  const LPFN_ACCEPTEX accept_ex = AcceptExOf(handle_);
  accepted_ = accept_ex != nullptr ? NewTcpSocket() : INVALID_SOCKET;
  if (accepted_ == INVALID_SOCKET) {
    accept_error_ = accept_ex != nullptr ? ::WSAGetLastError() : WSAEOPNOTSUPP;
  } else {
    receive_.overlapped = OVERLAPPED{};
    DWORD bytes = 0;
    if (accept_ex(handle_, accepted_, accept_addresses_, 0, kAcceptAddressBytes,
                  kAcceptAddressBytes, &bytes, &receive_.overlapped) ||
        ::WSAGetLastError() == ERROR_IO_PENDING) {
      receiving_ = true;
      Started(self);
      return;
    }
    accept_error_ = ::WSAGetLastError();
    ::closesocket(accepted_);
    accepted_ = INVALID_SOCKET;
  }
  // Failed at once: AcceptNow says so, and the next one is posted after it.
  readable_ = true;
  set_->MayBeReady(self);
}

bool PortEntry::TakeAccepted(SOCKET* accepted, int* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!readable_) return false;
  *accepted = accepted_;
  *error = accept_error_;
  accepted_ = INVALID_SOCKET;
  accept_error_ = 0;
  readable_ = false;
  PostReceive();
  return true;
}

void PortEntry::Watch(const std::shared_ptr<PortEntry>& self, std::uint64_t key,
                      unsigned interest) {
  std::lock_guard<std::mutex> lock(mutex_);
  self_ = self;
  key_ = key;
  interest_ = interest;
  watched_ = true;
  hang_up_told_ = false;
  // Posted whatever is watched, so that a reset is seen while the socket is not read too.
  PostReceive();
  set_->MayBeReady(self);
}

void PortEntry::Unwatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_ = false;
  if (receiving_ || sending_) ::CancelIoEx(reinterpret_cast<HANDLE>(handle_), nullptr);
}

void PortEntry::Closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_ = false;
}

std::shared_ptr<PortEntry> PortEntry::Completed(SocketOperation* operation, bool failed,
                                                DWORD bytes) {
  std::shared_ptr<PortEntry> held;
  std::lock_guard<std::mutex> lock(mutex_);
  --set_->in_flight;
  if (--in_flight_ == 0) held = std::move(keep_);  // let go after the lock, which it holds
  if (operation == &receive_) {
    receiving_ = false;
    readable_ = true;
    // Kept even when unwatched: they are the stream's next bytes, whoever reads it next.
    if (early_ && !failed) early_end_ = std::min(bytes, kEarlyBytes);
  } else {
    sending_ = false;
    copy_.reset();
  }
  if (listening_) {
    // A client that reset before it was taken, or a cancel: no hang-up of the listener.
    if (failed && accepted_ != INVALID_SOCKET) {
      ::closesocket(accepted_);
      accepted_ = INVALID_SOCKET;
      accept_error_ = WSAECONNRESET;
    }
    if (!watched_ && accepted_ != INVALID_SOCKET) {
      ::closesocket(accepted_);
      accepted_ = INVALID_SOCKET;
    }
  } else if (failed) {
    hung_up_ = true;
  }
  if (!watched_) return nullptr;
  return held ? held : self_.lock();
}

bool PortEntry::Ready(ReadyEvent* event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ReadyLocked(event)) return false;
  if (event->hungUp && interest_ == kWatchNone) hang_up_told_ = true;
  return true;
}

bool PortEntry::MayReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReadyEvent event{};
  return ReadyLocked(&event);
}

bool PortEntry::ReadyLocked(ReadyEvent* event) const {
  if (!watched_) return false;
  event->key = key_;
  event->hungUp = hung_up_ && (interest_ != kWatchNone || !hang_up_told_);
  event->readable = (interest_ & kWatchRead) != 0 && (readable_ || hung_up_);
  event->writable = (interest_ & kWatchWrite) != 0 && (!sending_ || hung_up_);
  return event->hungUp || event->readable || event->writable;
}

bool PortEntry::MayFind() {
  std::lock_guard<std::mutex> lock(mutex_);
  return readable_ || !receiving_ || hung_up_;
}

void PortEntry::Emptied() {
  std::lock_guard<std::mutex> lock(mutex_);
  readable_ = false;
  PostReceive();
}

std::size_t PortEntry::TakeEarly(void* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiving_ || early_at_ == early_end_) return 0;
  const std::size_t taken = std::min<std::size_t>(size, early_end_ - early_at_);
  std::memcpy(buffer, early_bytes_ + early_at_, taken);
  early_at_ += static_cast<DWORD>(taken);
  if (early_at_ == early_end_ && early_end_ < kEarlyBytes) {
    // The receive found fewer than it could take: the kernel had no more then.
    readable_ = false;
    PostReceive();
  }
  return taken;
}

bool PortEntry::MayStartSend() {
  // Over, or unwatched: the connection is ending, and no operation of it may start again.
  if (hung_up_ || !watched_) {
    ::WSASetLastError(WSAECONNRESET);
    return false;
  }
  return true;
}

long PortEntry::Send(WSABUF* parts, DWORD count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!MayStartSend()) return -1;
    if (sending_) return 0;  // writable again once the copy is sent
  }
  // The send that the kernel takes at once is made without the mutex: it is one more round
  // trip to the Wine server there, and the loop's thread would wait for it at its next look at
  // this socket. It starts no operation that outlives it, so an Unwatch meanwhile has nothing
  // of it to cancel; only one thread sends at a time, so no copy can have started meanwhile.
  DWORD sent = 0;
  if (::WSASend(handle_, parts, count, &sent, 0, nullptr, nullptr) == 0) {
    return static_cast<long>(sent);
  }
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!MayStartSend()) return -1;
  std::shared_ptr<PortEntry> self = self_.lock();
  if (!self) return 0;
  std::size_t total = 0;
  for (DWORD i = 0; i < count; ++i) total += parts[i].len;
  const std::size_t size = std::min(total, kSendCopyBytes);
  copy_.reset(new char[size]);
  std::size_t at = 0;
  for (DWORD i = 0; i < count && at < size; ++i) {
    const std::size_t part = std::min<std::size_t>(parts[i].len, size - at);
    std::memcpy(copy_.get() + at, parts[i].buf, part);
    at += part;
  }
  send_.overlapped = OVERLAPPED{};
  WSABUF buffer{static_cast<ULONG>(size), copy_.get()};
  if (::WSASend(handle_, &buffer, 1, nullptr, 0, &send_.overlapped, nullptr) != 0 &&
      ::WSAGetLastError() != WSA_IO_PENDING) {
    copy_.reset();
    return -1;
  }
  sending_ = true;
  Started(self);
  return static_cast<long>(size);
}

void ReadinessSet::MayBeReady(const std::shared_ptr<PortEntry>& watch) {
  if (watch->listed) return;
  watch->listed = true;
  maybe_ready_.push_back(watch);
}

bool ReadinessSet::TakeCompletions(int milliseconds) {
  OVERLAPPED_ENTRY taken[kCompletionsAtOnce];
  ULONG count = 0;
  if (!::GetQueuedCompletionStatusEx(port_, taken, kCompletionsAtOnce, &count,
                                     milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds),
                                     FALSE)) {
    const DWORD code = ::GetLastError();
    if (code == WAIT_TIMEOUT) return true;
    ::WSASetLastError(static_cast<int>(code));
    return false;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (taken[i].lpOverlapped == nullptr) continue;  // a wake-up
    auto* operation = reinterpret_cast<SocketOperation*>(taken[i].lpOverlapped);
    // The status of the operation is the OVERLAPPED's Internal (0: success).
    const bool failed = taken[i].lpOverlapped->Internal != 0;
    if (std::shared_ptr<PortEntry> watch =
            operation->watch->Completed(operation, failed, taken[i].dwNumberOfBytesTransferred)) {
      MayBeReady(watch);
    }
  }
  return true;
}

void ReadinessSet::DropUnready() {
  std::size_t kept = 0;
  for (std::shared_ptr<PortEntry>& watch : maybe_ready_) {
    if (watch->MayReport()) {
      maybe_ready_[kept++] = std::move(watch);
    } else {
      watch->listed = false;
    }
  }
  maybe_ready_.resize(kept);
}

int ReadinessSet::Wait(int milliseconds, ReadyEvent* events, int max) {
  // A socket emptied since the last wait (a serial request taken, then handed to a thread)
  // needs no look at the port without waiting: only the sockets still ready do.
  DropUnready();
  // Sockets already ready are reported without waiting; the completions that came are taken
  // all the same.
  if (!TakeCompletions(maybe_ready_.empty() ? milliseconds : 0)) return -1;
  int filled = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < maybe_ready_.size(); ++i) {
    std::shared_ptr<PortEntry>& watch = maybe_ready_[i];
    bool keep = true;
    if (filled < max) {
      keep = watch->Ready(&events[filled]);
      if (keep) ++filled;
    }
    if (keep) {
      maybe_ready_[kept++] = std::move(watch);
    } else {
      watch->listed = false;
    }
  }
  maybe_ready_.resize(kept);
  return filled;
}

ReadinessSet::~ReadinessSet() {
  for (const std::shared_ptr<PortEntry>& watch : maybe_ready_) watch->listed = false;
  maybe_ready_.clear();
  // Every socket was unwatched, and its operations cancelled; their completions come back
  // here and let their watches go. Past the bound, what is left is leaked rather than freed
  // under an operation the kernel may still complete.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  while (in_flight > 0 && std::chrono::steady_clock::now() < give_up) {
    DWORD bytes = 0;
    ULONG_PTR completion = 0;
    OVERLAPPED* overlapped = nullptr;
    ::GetQueuedCompletionStatus(port_, &bytes, &completion, &overlapped, 50);
    if (overlapped == nullptr) continue;
    auto* operation = reinterpret_cast<SocketOperation*>(overlapped);
    operation->watch->Completed(operation, true, 0);
  }
  ::CloseHandle(port_);
}

void ReadinessSetCloser::operator()(ReadinessSet* set) const { delete set; }

void ForgetClosedSocket(PortEntry& entry) { entry.Closed(); }

long SendThroughPort(PortEntry& watch, WSABUF* parts, DWORD count) {
  return watch.Send(parts, count);
}

bool ReceiveMayFind(PortEntry& watch) { return watch.MayFind(); }

void ReceiveEmptied(PortEntry& watch) { watch.Emptied(); }

std::size_t TakeEarlyBytes(PortEntry& watch, void* buffer, std::size_t size) {
  return watch.TakeEarly(buffer, size);
}

bool TakeAcceptedClient(PortEntry& watch, SOCKET* accepted, int* error) {
  return watch.TakeAccepted(accepted, error);
}

ReadinessSetPtr OpenReadinessSet() {
  std::string error;
  if (!EnsureWinsock(&error)) return nullptr;
  // One thread waits on the port.
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return nullptr;
  try {
    return ReadinessSetPtr(new ReadinessSet(port));
  } catch (...) {
    ::CloseHandle(port);
    throw;
  }
}

bool WatchSocket(ReadinessSet& set, Socket& socket, std::uint64_t key, unsigned interest) {
  std::shared_ptr<PortEntry> watch = socket.port_entry();
  if (!watch) {
    // A socket joins one port for its whole life.
    if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(socket.handle()), set.port(),
                                 kOperationKey, 0) == nullptr) {
      return false;
    }
    // The token is set on the server's sockets only (the listener's and those it accepted).
    watch = std::make_shared<PortEntry>(&set, socket.handle(), !socket.token.empty());
    socket.set_port_entry(watch);
  } else if (watch->set() != &set) {
    ::WSASetLastError(WSAEINVAL);
    return false;
  }
  watch->Watch(watch, key, interest);
  return true;
}

void Unwatch(ReadinessSet& /*set*/, Socket& socket) {
  if (std::shared_ptr<PortEntry> watch = socket.port_entry()) watch->Unwatch();
}

int WaitForEvents(ReadinessSet& set, int milliseconds, ReadyEvent* events, int max) {
  return set.Wait(milliseconds, events, max);
}

bool WakeWaiter(ReadinessSet& set) { return !WakeFailsForTesting() && set.Wake(); }

int UsableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
