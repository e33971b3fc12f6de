// The server end of the local socket transport against peers that use up what it has: the
// descriptors of the process, its time, its memory. Real sockets, both ends in one process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "socket_test_server.h"
#include "wib/capture.h"

namespace tavk_test {
namespace {

// Reports of the runtime while the object lives, to be counted.
class ReportLog {
 public:
  ReportLog() {
    wib::SetCaptureForTesting(
        [this](const wib::Record& record) {
          std::lock_guard<std::mutex> lock(mutex_);
          texts_.push_back(record.text);
        },
        /*quiet=*/true);
  }
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;
  ~ReportLog() { wib::SetCaptureForTesting(nullptr, false); }

  // How many reports so far contain `part`.
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(texts_.begin(), texts_.end(), [&](const std::string& t) {
      return t.find(part) != std::string::npos;
    }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

// A raw client socket, not yet connected, whose receives give up after the test deadline.
int NewClientSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count();
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool ConnectRaw(int fd, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The server closed the connection of `fd` (the receive sees the end, not the timeout).
bool ClosedByServer(int fd) {
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// While one lives, the process has no free descriptor: the soft limit is lowered to just above
// the highest one open and the rest is filled.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    full_ = errno == EMFILE;
  }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
  ~FullDescriptorTable() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool full_ = false;
};

class SocketLimitsTest : public SocketTestServer {
 protected:
  SocketLimitsTest() : SocketTestServer("SOCKLIMITS_") {}
};

// Out of descriptors, the acceptor takes each waiting client with its spare descriptor and
// closes it (rather than leave it hanging and the listening socket readable), waits between
// tries instead of spinning, and reports the burst once as it starts and once as it ends.
TEST_F(SocketLimitsTest, OutOfDescriptorsWaitingClientsAreClosedAndTheBurstReportedOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check needs a free descriptor, which this test leaves none of";
#endif
  ServeEcho();
  ReportLog reports;
  constexpr int kClients = 3;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(NewClientSocket());
  ASSERT_TRUE(std::all_of(clients.begin(), clients.end(), [](int fd) { return fd >= 0; }));
  {
    FullDescriptorTable full;
    ASSERT_TRUE(full.full());
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(ConnectRaw(clients[i], Endpoint())) << std::strerror(errno);
      EXPECT_TRUE(ClosedByServer(clients[i]));
    }
  }
  for (int fd : clients) ::close(fd);
  ExpectEchoWorks(Connect());  // the acceptor serves again once descriptors are free
  EXPECT_EQ(reports.Count("accepting again in"), 1);
  EXPECT_EQ(reports.Count("accepting again after " + std::to_string(kClients) + " failed"), 1);
}

}  // namespace
}  // namespace tavk_test
