// A soak of the socket server's resources: the example server runs as a child process, this
// program opens many raw connections to it and reads, from /proc, what the server holds per
// connection: before any byte (accepted only), and after each connection's hello (idle and
// handshaken). Figures, not checks: docs/performance.md has the numbers of a run.
//
//   tavk_socket_soak [connections]     (default 1000)
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "os/socket_os.h"
#include "socket/frame_codec.h"

namespace {

namespace detail = qel::proglibs::zolv2::detail;

// Measures one server process at four moments and prints each reading against the first. UsageOf
// takes a single sample from /proc, SettledUsageOf repeats it until the server is quiet, and Print
// turns the difference from the idle baseline into a cost per connection. main starts the server,
// takes the baseline, then opens the clients, sends the hellos and drops the clients, with a
// settled reading after each step. The order matters, since every later row is relative to that
// baseline.
struct Usage {
  long rss_kib = 0;
  long threads = 0;
  long descriptors = 0;
};

// A figure that cannot be read stays 0: a missing status file yields no lines, and the error code
// makes a failed open of the fd directory an empty range.
Usage UsageOf(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The offset 6 skips "VmRSS:"; atol then passes over the blanks and stops at the unit, so
    // "VmRSS:  5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    (void)entry;
    ++usage.descriptors;
  }
  return usage;
}

// The server's usage once its thread count has stopped changing for a while.
Usage SettledUsageOf(pid_t pid) {
  Usage last = UsageOf(pid);
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Usage now = UsageOf(pid);
    // Five equal samples in a row, 100 ms apart, end the wait, so it takes at least half a second;
    // any change starts the count again. Memory is not compared, only reported from the last
    // sample.
    quiet = now.threads == last.threads && now.descriptors == last.descriptors ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

// The cast to double comes before the division and keeps the fraction: 4000 KiB at base and 12500
// KiB now over 1000 connections prints +8.5 KiB/conn.
void Print(const char* what, const Usage& base, const Usage& now, int connections) {
  std::printf(
      "%-28s rss %7ld KiB (%+6.1f KiB/conn)  threads %5ld (%+.2f/conn)  fds %5ld (%+.2f/conn)\n",
      what, now.rss_kib, double(now.rss_kib - base.rss_kib) / connections, now.threads,
      double(now.threads - base.threads) / connections, now.descriptors,
      double(now.descriptors - base.descriptors) / connections);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Room for our ends and the server's (which inherits the limit).
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // An unprivileged process may raise its soft limit as far as the hard one. This has to come
  // before the server starts, because a child takes over the limits in force at its creation.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::printf("cores (nproc): %ld, descriptor limit: %ld, connections: %d\n",
              sysconf(_SC_NPROCESSORS_ONLN), static_cast<long>(limit.rlim_cur), connections);

  // mkdtemp overwrites the X characters in place, so dir holds the real directory name afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "tavk-soak-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  std::unique_ptr<tavk_test::ChildProcess> server =
      tavk_test::ChildProcess::Start(TAVK_SERVER_PROGRAM, {"--quiet"});
  const std::string ready = "ready: listening at ";
  std::optional<std::string> line = server->WaitForLine(ready, std::chrono::seconds(10));
  if (!line) {
    std::fprintf(stderr, "soak: the server did not get ready\n");
    return 1;
  }
  // Cuts off the prefix, leaving the socket path that the clients connect to.
  const std::string path = line->substr(ready.size());
  const Usage base = SettledUsageOf(server->pid());
  Print("idle server", base, base, 1);

  // Holds every client so that the connections stay open while the server is measured.
  std::vector<detail::SocketPtr> clients;
  for (int i = 0; i < connections; ++i) {
    std::string error;
    detail::SocketPtr client = detail::ConnectToEndpoint(path, &error);
    if (!client) {
      std::fprintf(stderr, "soak: connection %d: %s\n", i, error.c_str());
      break;
    }
    clients.push_back(std::move(client));
  }
  // A failed connect ends the loop early, so the averages divide by the connections really opened,
  // not by the number asked for.
  const int opened = static_cast<int>(clients.size());
  Print("accepted, before the hello", base, SettledUsageOf(server->pid()), opened);

  detail::Hello hello;
  hello.logTag = "TAVKSCANNERERROR";
  hello.modules = {"tavkscannererror", "tavk"};
  // Starts as room for the header alone; the payload is appended behind it, and header.length
  // counts only the payload.
  std::vector<unsigned char> frame(detail::kFrameHeaderSize);
  const std::vector<unsigned char> payload = detail::EncodeHello(hello);
  detail::FrameHeader header;
  header.kind = detail::FrameKind::kHello;
  header.length = static_cast<std::uint32_t>(payload.size());
  detail::EncodeFrameHeader(header, frame.data());
  frame.insert(frame.end(), payload.begin(), payload.end());
  int welcomed = 0;
  for (detail::SocketPtr& client : clients) {
    unsigned char answer[detail::kFrameHeaderSize];
    if (!detail::SendAll(*client, frame.data(), frame.size(), nullptr, 0)) continue;
    std::size_t got = 0;
    // One receive may return only part of the header, so this reads on until it is full or a
    // receive returns zero or less.
    while (got < sizeof answer) {
      const long n = detail::ReceiveSome(*client, answer + got, sizeof answer - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    welcomed += got == sizeof answer ? 1 : 0;
  }
  Print("after the hello, idle", base, SettledUsageOf(server->pid()), opened);
  std::printf("welcomed: %d of %d\n", welcomed, opened);
  // Must come before the last reading, which shows what the server keeps once its clients are
  // gone.
  clients.clear();
  Print("all gone again", base, SettledUsageOf(server->pid()), opened);
  server->Signal(SIGTERM);
  server->Wait(std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
  return 0;
}
