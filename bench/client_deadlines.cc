// The figures of the client's deadlines in docs/performance.md ("Client deadlines"), against
// the example server in a process of its own, stopped (SIGSTOP) where a server hangs:
//
//   tavk_client_deadlines stopped [D...]   for each deadline D (ms; default 100 1500 4000):
//       Connect, get(), Report() and the C client's get(), each caught in a scope that also
//       drops its proxies; ms from the call until the scope is left
//   tavk_client_deadlines threads [N]      N connections (default 4096) each with a get() the
//       server delays; the process's threads besides the callers'. Raises its descriptor limit
//       to the hard one (N connections take about 2 N descriptors here and 2 N in the server).
//       The one mode on Windows (under Wine: 512 connections fit a 32-bit process's stacks),
//       where the server is the one at the default endpoint's place.
#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror_c/tavkscannererror_c.h"
#include "zolv2/call_error.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
namespace zolv2 = qel::proglibs::zolv2;

std::unique_ptr<tavk_test::ChildProcess> StartServer(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--quiet"};
  all.insert(all.end(), args.begin(), args.end());
  auto child = tavk_test::ChildProcess::Start(TAVK_SERVER_PROGRAM, all);
  if (!child->WaitForLine("ready", std::chrono::seconds(20))) {
    std::fprintf(stderr, "the example server did not get ready\n");
    std::exit(1);
  }
  return child;
}

#ifndef _WIN32
// Stops the server and waits until the kernel says it is stopped (a signal is delivered a
// moment later, and a server still running then would answer).
void StopServer(tavk_test::ChildProcess& server) {
  server.Signal(SIGSTOP);
  const std::string stat = "/proc/" + std::to_string(server.pid()) + "/stat";
  for (int round = 0; round < 1000; ++round) {
    std::ifstream file(stat);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "the server did not stop\n");
  std::exit(1);
}

double MsSince(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// One row: the server is stopped at the point `kind` names, and the call is made in a scope
// with the deadline `d`, caught, its proxies dropped in the scope. What it came to, and ms.
void Stopped(const std::string& kind, long d) {
  std::unique_ptr<tavk_test::ChildProcess> server = StartServer({});
  std::string outcome = "returned";
  Clock::time_point began;
  if (kind == "Connect") {
    StopServer(*server);
    began = Clock::now();
    try {
      zolv2::ScopedCallDeadline deadline{std::chrono::milliseconds(d)};
      std::shared_ptr<IServer> proxy = IServer::Connect();
    } catch (const std::exception& error) {
      outcome = std::string("ConnectError");
    }
  } else if (kind == "C get") {
    tavkscan_client* client = nullptr;
    if (tavkscan_connect(nullptr, &client) != TAVKSCAN_OK) std::exit(1);
    StopServer(*server);
    began = Clock::now();
    tavkscan_set_call_deadline(static_cast<unsigned long>(d));
    tavkscan_error_server* errors = nullptr;
    const tavkscan_status status = tavkscan_client_get(client, &errors);
    outcome = tavkscan_status_text(status);
    if (errors != nullptr) tavkscan_error_server_release(errors);
    tavkscan_client_release(client);
    tavkscan_set_call_deadline(0);
  } else {
    try {
      // The scope's deadline first: the proxies are dropped within it.
      zolv2::ScopedCallDeadline deadline{std::chrono::milliseconds(d)};
      std::shared_ptr<IServer> proxy = IServer::Connect();
      std::shared_ptr<IErrorServer> errors = kind == "Report()" ? proxy->get() : nullptr;
      StopServer(*server);
      began = Clock::now();
      if (errors) {
        outcome = "returned " + std::to_string(errors->Report(1, "stopped"));
      } else {
        errors = proxy->get();
      }
    } catch (const zolv2::DeadlineError&) {
      outcome = "DeadlineError";
    }
  }
  const double ms = MsSince(began);
  std::printf("%-9s D = %5ld ms: %-22s back after %7.1f ms (D + %.1f)\n", kind.c_str(), d,
              outcome.c_str(), ms, ms - static_cast<double>(d));
  std::fflush(stdout);
  server->Kill();
}

#endif  // _WIN32

// Threads of this process now.
int ThreadsOfThisProcess() {
  int threads = 0;
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
  }
  CloseHandle(snapshot);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
  }
#endif
  return threads;
}

int Threads(int connections) {
#ifndef _WIN32
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // the server, started next, inherits it
  std::printf("descriptor limit %llu (needs about %d here and as many in the server)\n",
              static_cast<unsigned long long>(limit.rlim_cur), 2 * connections + 16);
#endif
  std::unique_ptr<tavk_test::ChildProcess> server = StartServer({"--delay-get-ms", "20000"});
  std::vector<std::shared_ptr<IServer>> proxies;
  for (int i = 0; i < connections; ++i) {
    proxies.push_back(IServer::Connect());
    if (!proxies.back()) return 1;
  }
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < connections; ++i) {
    callers.emplace_back([&, i] {
      try {
        proxies[i]->get();
      } catch (...) {
      }
      done.fetch_add(1);
    });
  }
  // Past the first pings: every connection has been looked at by the liveness thread.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const int threads = ThreadsOfThisProcess();
  // Besides the callers: this main thread and the child's output reader.
  std::printf(
      "%d connections, each with a waiting get(): %d threads, %d besides the callers, "
      "the main thread and the server's output reader (%d calls ended early)\n",
      connections, threads, threads - connections - 2, done.load());
  server->Kill();
  for (std::thread& caller : callers) caller.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
#ifdef _WIN32
  if (mode == "threads") return Threads(argc > 2 ? std::atoi(argv[2]) : 512);
  std::fprintf(stderr, "usage: tavk_client_deadlines threads [N]\n");
  return 2;
#else
  // A private endpoint, for this process and the servers it starts (they inherit it).
  const std::string endpoint = "/tmp/tavk-deadlines-" + std::to_string(getpid()) + "/server";
  setenv("ZOLV2_ENDPOINT", endpoint.c_str(), 1);
  if (mode == "stopped") {
    std::vector<long> deadlines;
    for (int i = 2; i < argc; ++i) deadlines.push_back(std::atol(argv[i]));
    if (deadlines.empty()) deadlines = {100, 1500, 4000};
    for (long d : deadlines) {
      for (const char* kind : {"Connect", "get()", "Report()", "C get"}) Stopped(kind, d);
    }
    return 0;
  }
  if (mode == "threads") return Threads(argc > 2 ? std::atoi(argv[2]) : 4096);
  std::fprintf(stderr, "usage: tavk_client_deadlines stopped [D...] | threads [N]\n");
  return 2;
#endif
}
