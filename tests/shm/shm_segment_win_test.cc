// The segment of a shared-memory lane on Windows: an unnamed section taken by duplicating it
// out of the process that made it, after checking that process is this user's; and every
// handle a peer could name in its place refused, without a handle left open.
#include "os/shm_os.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

TEST(ShmSegmentWinTest, ATakenSegmentIsTheSameMemoryInBothViews) {
  std::string error;
  zd::SharedSegmentPtr made = zd::CreateSegment(zd::kShmSegmentBytes, &error);
  ASSERT_NE(made, nullptr) << error;
  // This process plays the peer: the same duplication out of a process that made it.
  zd::SharedSegmentPtr taken = zd::TakeSegmentFrom(
      ::GetCurrentProcessId(), zd::SegmentHandleValue(*made), zd::kShmSegmentBytes, &error);
  ASSERT_NE(taken, nullptr) << error;
  tavk_test::ExpectSameMemory(*made, *taken);
}

TEST(ShmSegmentWinTest, OnlyAProcessOfThisUserIsTakenFrom) {
  std::string error;
  EXPECT_TRUE(zd::ProcessIsThisUsers(::GetCurrentProcessId(), &error)) << error;
  // No process has this id (ids are multiples of 4).
  EXPECT_FALSE(zd::ProcessIsThisUsers(0xFFFFFFF1u, &error));
  EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
}

// What a peer may name in place of its section; each is refused and leaves no handle open.
struct Refusal {
  const char* name;
  std::function<HANDLE()> make;  // in this process, closed after the try
  const char* error;
};

TEST(ShmSegmentWinTest, EverythingButASectionOfTheLayoutsSizeIsRefused) {
  const std::vector<Refusal> rows = {
      {"an event", [] { return ::CreateEventW(nullptr, FALSE, FALSE, nullptr); }, "not a section"},
      {"a section one page short",
       [] {
         return ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(zd::kShmSegmentBytes - 4096), nullptr);
       },
       "not a section"},
      {"no handle at all", [] { return static_cast<HANDLE>(nullptr); }, "no such handle"},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    const HANDLE handle = row.make();
    const DWORD before = HandleCount();
    std::string error;
    EXPECT_EQ(
        zd::TakeSegmentFrom(::GetCurrentProcessId(), ValueOf(handle), zd::kShmSegmentBytes, &error),
        nullptr);
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(HandleCount(), before) << "a refused handle was left open";
    if (handle != nullptr) ::CloseHandle(handle);
  }
  std::string error;
  EXPECT_EQ(zd::TakeSegmentFrom(0xFFFFFFF1u, 4, zd::kShmSegmentBytes, &error), nullptr);
  EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
}

}  // namespace
