// The segment of a shared-memory lane on Windows: an unnamed section and the auto-reset events
// of its waiters, taken by duplicating them out of the process that made them after checking
// that process is this user's; every handle a peer could name in their place refused, without
// a handle left open; and the far end of a loopback connection found in the kernel's table.
//
// Another user's process cannot be made under Wine (one user runs every process of a prefix):
// the refusal of a process that is not this user's is covered by the check's failure to open
// a process, not by a process of another user.
#include "os/shm_os.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/windows/socket_win.h"
#include "shm_test_util.h"
#include "socket/shm/shm_segment.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;

DWORD HandleCount() {
  DWORD count = 0;
  EXPECT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &count));
  return count;
}

std::uint64_t ValueOf(HANDLE handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

zd::SharedSegmentPtr Made() {
  std::string error;
  zd::SharedSegmentPtr made = zd::CreateSegment(zd::kShmSegmentBytes, &error);
  EXPECT_NE(made, nullptr) << error;
  return made;
}

TEST(ShmSegmentWinTest, ATakenSegmentIsTheSameMemoryAndTheSameEventsInBothViews) {
  zd::SharedSegmentPtr made = Made();
  ASSERT_NE(made, nullptr);
  const zd::SegmentHandles handles = zd::SegmentHandleValues(*made);
  EXPECT_EQ(handles.pid, ::GetCurrentProcessId());
  std::string error;
  // This process plays the peer: the same duplication out of a process that made it.
  zd::SharedSegmentPtr taken =
      zd::TakeSegmentFrom(handles.pid, handles, zd::kShmSegmentBytes, &error);
  ASSERT_NE(taken, nullptr) << error;
  tavk_test::ExpectSameMemory(*made, *taken);
  // Each word's sleeper, in one view, is woken by the other view's wake of the same word, and
  // by that word's event alone.
  for (int index = 0; index < zd::kShmWakeWords; ++index) {
    SCOPED_TRACE("wake word " + std::to_string(index));
    std::atomic<std::uint32_t>* sleeper = zd::WakeWordOfSegment(zd::SegmentBase(*taken), index);
    std::atomic<std::uint32_t>* waker = zd::WakeWordOfSegment(zd::SegmentBase(*made), index);
    sleeper->store(1);
    for (int other = 0; other < zd::kShmWakeWords; ++other) {
      if (other != index) zd::WakeWord(zd::WakeWordOfSegment(zd::SegmentBase(*made), other));
    }
    EXPECT_FALSE(zd::SleepOnWord(sleeper, 1, 50 * 1000)) << "woken by another word's event";
    zd::WakeWord(waker);
    const long bound = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(tavk_test::kShmEventBound).count());
    EXPECT_TRUE(zd::SleepOnWord(sleeper, 1, bound));
    sleeper->store(0);
    // The other words' wake-ups stay set until their sleepers come: taken here.
    for (int other = 0; other < zd::kShmWakeWords; ++other) {
      std::atomic<std::uint32_t>* word = zd::WakeWordOfSegment(zd::SegmentBase(*taken), other);
      if (other != index) {
        EXPECT_TRUE(zd::SleepOnWord(word, 0, 1000));
      }
    }
  }
}

TEST(ShmSegmentWinTest, OnlyAProcessOfThisUserIsTakenFrom) {
  std::string error;
  EXPECT_TRUE(zd::ProcessIsThisUsers(::GetCurrentProcessId(), &error)) << error;
  // No process has this id (ids are multiples of 4).
  EXPECT_FALSE(zd::ProcessIsThisUsers(0xFFFFFFF1u, &error));
  EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
  zd::SharedSegmentPtr made = Made();
  ASSERT_NE(made, nullptr);
  const DWORD before = HandleCount();
  EXPECT_EQ(zd::TakeSegmentFrom(0xFFFFFFF1u, zd::SegmentHandleValues(*made), zd::kShmSegmentBytes,
                                &error),
            nullptr);
  EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
  EXPECT_EQ(HandleCount(), before) << "a refused handle was left open";
}

// What a peer may name in place of its section or one of its events; each is refused and
// leaves no handle open.
struct Refusal {
  const char* name;
  int slot;                      // -1: the section; else that event
  std::function<HANDLE()> make;  // in this process, closed after the try
  const char* error;
};

HANDLE ShortSection() {
  return ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                              static_cast<DWORD>(zd::kShmSegmentBytes - 4096), nullptr);
}
HANDLE FullSection() {
  return ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                              static_cast<DWORD>(zd::kShmSegmentBytes), nullptr);
}

TEST(ShmSegmentWinTest, EverythingButASectionOfTheLayoutsSizeAndAutoResetEventsIsRefused) {
  const std::vector<Refusal> rows = {
      {"an event for the section", -1,
       [] { return ::CreateEventW(nullptr, FALSE, FALSE, nullptr); }, "not a section"},
      {"a section one page short", -1, ShortSection, "not a section"},
      {"no section handle at all", -1, [] { return static_cast<HANDLE>(nullptr); },
       "no such handle"},
      {"a section for the first event", 0, FullSection, "not an event"},
      {"a manual-reset event for the second", 1,
       [] { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }, "not an auto-reset event"},
      {"a semaphore for the third", 2, [] { return ::CreateSemaphoreW(nullptr, 1, 1, nullptr); },
       "not an event"},
      {"a mutex for the last", zd::kSegmentEvents - 1,
       [] { return ::CreateMutexW(nullptr, FALSE, nullptr); }, "not an event"},
      {"no handle for the last event", zd::kSegmentEvents - 1,
       [] { return static_cast<HANDLE>(nullptr); }, "no such handle"},
  };
  zd::SharedSegmentPtr made = Made();
  ASSERT_NE(made, nullptr);
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    const HANDLE handle = row.make();
    zd::SegmentHandles handles = zd::SegmentHandleValues(*made);
    (row.slot < 0 ? handles.section : handles.events[row.slot]) = ValueOf(handle);
    const DWORD before = HandleCount();
    std::string error;
    EXPECT_EQ(zd::TakeSegmentFrom(handles.pid, handles, zd::kShmSegmentBytes, &error), nullptr);
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(HandleCount(), before) << "a refused handle was left open";
    if (handle != nullptr) ::CloseHandle(handle);
  }
}

TEST(ShmSegmentWinTest, TheFarEndOfALoopbackConnectionIsFoundInTheKernelsTable) {
  std::string error;
  ASSERT_TRUE(zd::EnsureWinsock(&error)) << error;
  const SOCKET listener = zd::NewTcpSocket();
  sockaddr_in address = zd::Loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const SOCKET client = zd::NewTcpSocket();
  ASSERT_TRUE(zd::ConnectLoopback(client, zd::LocalPort(listener)));
  const zd::SocketPtr accepted = zd::AdoptSocket(::accept(listener, nullptr, nullptr));
  ASSERT_NE(accepted, nullptr);
  // Both ends are this process's: the table names it as the owner of the client's end. Wine's
  // table has the connections but no owners (0): there it is not read, no owner is made up, and
  // the server takes the offer's pid.
  const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  EXPECT_EQ(zd::PeerProcessOf(*accepted), wine ? 0u : ::GetCurrentProcessId());
  const zd::SocketPtr unconnected = zd::AdoptSocket(zd::NewTcpSocket());
  EXPECT_EQ(zd::PeerProcessOf(*unconnected), 0u);
  ::closesocket(client);
  ::closesocket(listener);
}

}  // namespace
