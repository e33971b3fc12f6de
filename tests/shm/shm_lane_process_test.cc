// The shared-memory lane across real processes, the example server and client as children:
// the server maps the client's segment (the lane is in use), a server killed in each state
// ends the client's calls with the lost-connection outcome at once, a killed client's segment
// leaves the server, and nothing of a segment is left in a process once its connection is gone.
#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "socket/shm/shm_segment.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/shared_memory.h"

namespace {

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
using tavk_test::ChildProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous, for the sanitizer builds; a passing test never waits this long.
constexpr std::chrono::seconds kBound{10};

#ifdef _WIN32
// Whether process `pid` maps a lane's segment: a view of a section, read and write, of the
// segment's size (nothing else of these programs maps such a view).
bool MapsASegment(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  bool found = false;
  MEMORY_BASIC_INFORMATION region{};
  for (const char* at = nullptr;
       !found && ::VirtualQueryEx(process, at, &region, sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    found = region.Type == MEM_MAPPED && region.State == MEM_COMMIT &&
            region.Protect == PAGE_READWRITE &&
            region.RegionSize == qel::proglibs::zolv2::detail::kShmSegmentBytes;
  }
  ::CloseHandle(process);
  return found;
}
int getpid() { return static_cast<int>(::GetCurrentProcessId()); }
void setenv(const char* name, const char* value, int) { ::_putenv_s(name, value); }
void unsetenv(const char* name) { ::_putenv_s(name, ""); }
#else
// Whether process `pid` maps a lane's segment (the memory file the client made).
bool MapsASegment(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("memfd:zolv2-lane") != std::string::npos) return true;
  }
  return false;
}
#endif

bool Eventually(const std::function<bool()>& done) {
  const auto end = Clock::now() + kBound;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class ShmLaneProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    // The children read it from the environment; this process is switched by the call.
    setenv("ZOLV2_SHM_LANES", "1", 1);
    qel::proglibs::zolv2::SetSharedMemoryLanes(true);
  }
  void TearDown() override {
    unsetenv("ZOLV2_SHM_LANES");
    qel::proglibs::zolv2::SetSharedMemoryLanes(false);
  }

  std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& args) {
    std::unique_ptr<ChildProcess> server = ChildProcess::Start(TAVK_SERVER_PROGRAM, args);
    EXPECT_TRUE(server->WaitForLine("ready: listening at ", kBound));
    return server;
  }
};

TEST_F(ShmLaneProcessTest, AKilledServerEndsTheClientsCallsAndLeavesNoSegment) {
  struct Row {
    const char* name;
    bool while_waiting;  // killed while a get() waits in the ring, else while the lane is quiet
  };
  const Row rows[] = {
      {"killed while a get() waits for its answer", true},
      {"killed while the lane is quiet", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ChildProcess> server =
        StartServer(row.while_waiting ? std::vector<std::string>{"--delay-get-ms", "60000"}
                                      : std::vector<std::string>{});
    std::shared_ptr<IServer> proxy = IServer::Connect();
    ASSERT_NE(proxy, nullptr);
    // The connection's first call offered the segment, and the server took it.
    EXPECT_TRUE(MapsASegment(getpid()));
    EXPECT_TRUE(Eventually([&] { return MapsASegment(server->pid()); }));
    std::future<std::shared_ptr<IErrorServer>> pending;
    if (row.while_waiting) {
      pending = std::async(std::launch::async, [&] { return proxy->get(); });
      ASSERT_TRUE(server->WaitForLine("server: get() started", kBound));
    } else {
      EXPECT_NE(proxy->get(), nullptr);
      std::this_thread::sleep_for(milliseconds(20));  // the server's thread lets go of the lane
      pending = std::async(std::launch::deferred, [&] { return proxy->get(); });
    }
    ASSERT_TRUE(server->Kill());
    EXPECT_NE(server->Wait(kBound), std::nullopt);
    if (!row.while_waiting) pending.wait();  // the call begins after the kill
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "get() still waits for a server that is gone";
    EXPECT_EQ(pending.get(), nullptr);
    proxy.reset();
    EXPECT_FALSE(MapsASegment(getpid()));
  }
}

TEST_F(ShmLaneProcessTest, AKilledClientsSegmentLeavesTheServer) {
  std::unique_ptr<ChildProcess> server = StartServer({});
  std::unique_ptr<ChildProcess> client =
      ChildProcess::Start(TAVK_CLIENT_PROGRAM, {"--threads", "2", "--calls", "3", "--hold"});
  ASSERT_TRUE(client->WaitForLine("holding", kBound));
  EXPECT_TRUE(MapsASegment(client->pid()));
  EXPECT_TRUE(Eventually([&] { return MapsASegment(server->pid()); }));
  ASSERT_TRUE(client->Kill());
  EXPECT_NE(client->Wait(kBound), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return !MapsASegment(server->pid()); }));
  // The server still serves, through a lane of its own for this process.
  std::shared_ptr<IServer> proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  EXPECT_NE(proxy->get(), nullptr);
  proxy.reset();
  ASSERT_TRUE(server->Kill());
  EXPECT_NE(server->Wait(kBound), std::nullopt);
}

}  // namespace
