// Shared segments on Windows: an unnamed, pagefile-backed section and unnamed auto-reset
// events, one for each waiter of the layout, duplicated by the other process out of the one
// that made them, after checking that the maker runs as this user; and the waiters' sleep on
// those events. socket_win.h brings windows.h after winsock2.h, as they must come.
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "os/shared_segment.h"
#include "os/windows/socket_win.h"
#include "socket/shm/shm_segment.h"

// After windows.h (socket_win.h).
#include <iphlpapi.h>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

static_assert(kSegmentEvents == kShmWakeWords, "one event for each waiter of the layout");

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Which event a word's waiter sleeps on, for every segment mapped in this process. A waiter and
// its waker know only the word; each mapping binds its words as it is made and unbinds them as
// it goes, before its events are closed.
class WakeEvents {
 public:
  void Bind(const std::atomic<std::uint32_t>* word, HANDLE event) {
    MutexLock lock(mutex_);
    events_[word] = event;
  }
  void Unbind(const std::atomic<std::uint32_t>* word) {
    MutexLock lock(mutex_);
    events_.erase(word);
  }
  // Null for a word no mapping bound.
  HANDLE Of(const std::atomic<std::uint32_t>* word) {
    MutexLock lock(mutex_);
    const auto found = events_.find(word);
    return found == events_.end() ? nullptr : found->second;
  }

 private:
  Mutex mutex_;
  std::unordered_map<const std::atomic<std::uint32_t>*, HANDLE> events_ GUARDED_BY(mutex_);
};

WakeEvents& Wakes() {
  // Never destroyed: a waiter of a thread that outlives main's return still finds it.
  static WakeEvents* const events = new WakeEvents();
  return *events;
}

}  // namespace

SharedSegment::SharedSegment(Native native, unsigned char* base, std::size_t size,
                             const Native (&events)[kSegmentEvents])
    : native_(native), base_(base), size_(size) {
  for (int i = 0; i < kSegmentEvents; ++i) {
    events_[i] = events[i];
    Wakes().Bind(WakeWordOfSegment(base_, i), reinterpret_cast<HANDLE>(events_[i]));
  }
}

SharedSegment::~SharedSegment() {
  for (int i = 0; i < kSegmentEvents; ++i) {
    if (events_[i] == 0) continue;
    Wakes().Unbind(WakeWordOfSegment(base_, i));
    ::CloseHandle(reinterpret_cast<HANDLE>(events_[i]));
  }
  ::UnmapViewOfFile(base_);
  if (native_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

namespace {

// What a waiter's event needs: to be waited on and set.
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

constexpr DWORD kViewAccess = FILE_MAP_READ | FILE_MAP_WRITE;

unsigned char* MapView(HANDLE section, std::size_t size) {
  return static_cast<unsigned char*>(::MapViewOfFile(section, kViewAccess, 0, 0, size));
}

// The user SID of `process`'s token, as bytes; empty (with `error`) when it cannot be read.
std::vector<unsigned char> UserSidOf(HANDLE process, std::string* error) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    *error = "its token cannot be read: " + Win32Text();
    return {};
  }
  const OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) {
    *error = "its user cannot be read: " + Win32Text();
    return {};
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(sid, sid + length);
}

// Whether `process` runs as this process's user.
bool SameUser(HANDLE process, std::string* error) {
  const std::vector<unsigned char> ours = UserSidOf(::GetCurrentProcess(), error);
  if (ours.empty()) return false;
  const std::vector<unsigned char> theirs = UserSidOf(process, error);
  if (theirs.empty()) return false;
  if (ours.size() != theirs.size() || !::EqualSid(const_cast<unsigned char*>(ours.data()),
                                                  const_cast<unsigned char*>(theirs.data()))) {
    *error = "it runs as another user";
    return false;
  }
  return true;
}

// Process `pid` opened with `access` (and the right to read its token), or null with `error`.
OwnedHandle OpenPeer(std::uint32_t pid, DWORD access, std::string* error) {
  OwnedHandle process(::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process == nullptr) {
    *error = "process " + std::to_string(pid) + " cannot be opened: " + Win32Text();
  }
  return process;
}

// Four unnamed auto-reset events, owned by `owned` until the segment takes them; false with
// `error` set when one cannot be made.
bool MakeEvents(OwnedHandle (&owned)[kSegmentEvents], std::string* error) {
  for (OwnedHandle& event : owned) {
    event.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (event == nullptr) {
      *error = "CreateEvent failed: " + Win32Text();
      return false;
    }
  }
  return true;
}

// The segment over `base` (unmapped if this throws) with the events `owned` gives up.
SharedSegmentPtr SegmentOver(SharedSegment::Native native, unsigned char* base, std::size_t size,
                             OwnedHandle (&owned)[kSegmentEvents]) {
  SharedSegment::Native events[kSegmentEvents];
  for (int i = 0; i < kSegmentEvents; ++i) {
    events[i] = reinterpret_cast<SharedSegment::Native>(owned[i].get());
  }
  try {
    SharedSegmentPtr segment(new SharedSegment(native, base, size, events));
    for (OwnedHandle& event : owned) event.release();
    return segment;
  } catch (...) {
    ::UnmapViewOfFile(base);
    throw;
  }
}

HANDLE AsHandle(std::uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// Why the handle `value` of `process`, duplicated into `*event`, is not an auto-reset event;
// empty when it is one. Nobody waits on it yet: the maker waits only once its offer is taken.
std::string EventRefusal(HANDLE process, std::uint64_t value, OwnedHandle* event) {
  HANDLE raw = nullptr;
  if (!::DuplicateHandle(process, AsHandle(value), ::GetCurrentProcess(), &raw, kEventAccess, FALSE,
                         0)) {
    return "no such handle: " + Win32Text();
  }
  event->reset(raw);
  // Set, then taken by one wait and not by the next: an auto-reset event. Anything else fails
  // the set (a section, a mutex) or stays set (a manual-reset event, which would never let a
  // waiter sleep).
  if (!::SetEvent(raw)) return "not an event: " + Win32Text();
  if (::WaitForSingleObject(raw, 0) != WAIT_OBJECT_0 ||
      ::WaitForSingleObject(raw, 0) != WAIT_TIMEOUT) {
    return "not an auto-reset event";
  }
  return std::string();
}

}  // namespace

SharedSegmentPtr CreateSegment(std::size_t size, std::string* error) {
  const auto wide = static_cast<unsigned long long>(size);
  // No name: nothing else can open it, and it goes with the last handle and view.
  OwnedHandle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                           static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide),
                                           nullptr));
  if (section == nullptr) {
    *error = "CreateFileMapping failed: " + Win32Text();
    return nullptr;
  }
  OwnedHandle events[kSegmentEvents];
  if (!MakeEvents(events, error)) return nullptr;
  unsigned char* base = MapView(section.get(), size);
  if (base == nullptr) {
    *error = "mapping the segment failed: " + Win32Text();
    return nullptr;
  }
  SharedSegmentPtr segment =
      SegmentOver(reinterpret_cast<SharedSegment::Native>(section.get()), base, size, events);
  section.release();
  return segment;
}

SegmentHandles SegmentHandleValues(const SharedSegment& segment) {
  SegmentHandles handles;
  handles.pid = ::GetCurrentProcessId();
  handles.section = static_cast<std::uint64_t>(segment.native());
  for (int i = 0; i < kSegmentEvents; ++i) {
    handles.events[i] = static_cast<std::uint64_t>(segment.event(i));
  }
  return handles;
}

bool ProcessIsThisUsers(std::uint32_t pid, std::string* error) {
  const OwnedHandle process = OpenPeer(pid, 0, error);
  return process != nullptr && SameUser(process.get(), error);
}

SharedSegmentPtr TakeSegmentFrom(std::uint32_t pid, const SegmentHandles& handles,
                                 std::size_t expected_size, std::string* error) {
  std::string why;
  const OwnedHandle process = OpenPeer(pid, PROCESS_DUP_HANDLE, &why);
  // The user is checked before any handle moves.
  if (process == nullptr || !SameUser(process.get(), &why)) {
    *error = "segment refused: " + why;
    return nullptr;
  }
  HANDLE raw = nullptr;
  // Only the rights a view needs, whatever the maker's handle has.
  if (!::DuplicateHandle(process.get(), AsHandle(handles.section), ::GetCurrentProcess(), &raw,
                         kViewAccess, FALSE, 0)) {
    *error =
        "segment refused: no such handle in process " + std::to_string(pid) + ": " + Win32Text();
    return nullptr;
  }
  const OwnedHandle section(raw);
  OwnedHandle events[kSegmentEvents];
  for (int i = 0; i < kSegmentEvents; ++i) {
    const std::string refusal = EventRefusal(process.get(), handles.events[i], &events[i]);
    if (!refusal.empty()) {
      *error = "segment refused: its event " + std::to_string(i) + " of process " +
               std::to_string(pid) + " is " + refusal;
      return nullptr;
    }
  }
  // Fails for anything but a section of at least this size.
  unsigned char* base = MapView(section.get(), expected_size);
  if (base == nullptr) {
    *error = "segment refused: not a section of " + std::to_string(expected_size) +
             " bytes: " + Win32Text();
    return nullptr;
  }
  // The view keeps the memory; the duplicated section handle goes here.
  return SegmentOver(SharedSegment::kNone, base, expected_size, events);
}

namespace {

// Whether the table of TCP connections names each connection's owner. Wine's does not (every
// owner is 0), and building it there reads the descriptors of every process of the machine
// (20 ms a lookup on a quiet one, seconds beside a process with thousands of sockets), which a
// server's loop thread must not wait for: under Wine the table is not read.
bool TableNamesOwners() {
  static const bool names =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  return names;
}

}  // namespace

std::uint32_t PeerProcessOf(const Socket& socket) {
  if (!TableNamesOwners()) return 0;
  sockaddr_in ours{};
  sockaddr_in theirs{};
  int length = sizeof ours;
  if (::getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&ours), &length) != 0) return 0;
  length = sizeof theirs;
  if (::getpeername(socket.handle(), reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return 0;
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int round = 0; round < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++round) {
    table.resize(size);
    result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (result != NO_ERROR || table.size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return 0;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  const std::size_t room =
      (table.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
  const std::size_t count = std::min<std::size_t>(rows->dwNumEntries, room);
  for (std::size_t i = 0; i < count; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    // The peer's own row: its local end is our far end, and the other way round.
    if (row.dwLocalAddr == theirs.sin_addr.s_addr &&
        static_cast<u_short>(row.dwLocalPort) == theirs.sin_port &&
        row.dwRemoteAddr == ours.sin_addr.s_addr &&
        static_cast<u_short>(row.dwRemotePort) == ours.sin_port) {
      return row.dwOwningPid;
    }
  }
  return 0;
}

bool SendSegment(Socket& socket, const SharedSegment&, const void* bytes, std::size_t size,
                 std::string* error) {
  if (SendAll(socket, bytes, size, nullptr, 0)) return true;
  *error = "sending the segment's offer failed: " + WsaText();
  return false;
}

bool SleepOnWord(std::atomic<std::uint32_t>* word, std::uint32_t expected, long timeoutUs) {
  const HANDLE event = Wakes().Of(word);
  if (word->load(std::memory_order_seq_cst) != expected) return true;
  // Rounded up: a wait never ends before its time.
  const auto ms = static_cast<DWORD>((timeoutUs + 999) / 1000);
  if (event == nullptr) {
    // A word of no mapping: nothing can wake it, so the wait is a short nap and a look again.
    ::Sleep(1);
    return true;
  }
  // A wake-up set before this wait keeps the event set: it is not lost.
  return ::WaitForSingleObject(event, ms) != WAIT_TIMEOUT;
}

void WakeWord(std::atomic<std::uint32_t>* word) {
  const HANDLE event = Wakes().Of(word);
  if (event != nullptr) ::SetEvent(event);
}

int CurrentCpu() { return static_cast<int>(::GetCurrentProcessorNumber()); }

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
