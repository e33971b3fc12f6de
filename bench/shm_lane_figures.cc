// The figures of the shared-memory lane wired into the runtime (docs/performance.md, "A
// shared-memory lane: wired"), against the example server in a process of its own. The lane
// is on or off in both processes by ZOLV2_SHM_LANES in the environment (the server inherits
// it), so one build measures both; alternate runs of the two for rounds that see the same load.
//
//   shm_lane_figures calls [N]   N back-to-back get() (default 200000): median and 99th
//                                percentile of each call, and CPU per call of both processes
//   shm_lane_figures quiet [N]   N get() (default 300) each after 10 ms of quiet: median, p99
//   shm_lane_figures quiet-pair [N]   N rounds (default 300) of a get() after 10 ms of quiet on
//                                a connection with a lane and one on a connection without, in
//                                turn, to one server that offers lanes: both medians, and their
//                                ratio (ZOLV2_SHM_LANES is set for the server by the program)
//   shm_lane_figures idle [S]    a connection that made calls, then S seconds (default 60) of
//                                quiet: the context switches of every thread of both processes
//   shm_lane_figures connections [N]   N connections (default 200) that each made a get(): the
//                                resident memory of both processes and the segments each maps,
//                                with none, right after the calls, and once they have been quiet
//                                for 7 s
//
// --server-cpus=LIST runs the server under `taskset -c LIST`; pin this process with taskset.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/shared_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
namespace zolv2 = qel::proglibs::zolv2;

std::unique_ptr<tavk_test::ChildProcess> StartServer(const std::string& cpus) {
  std::unique_ptr<tavk_test::ChildProcess> child =
      cpus.empty() ? tavk_test::ChildProcess::Start(TAVK_SERVER_PROGRAM, {"--quiet"})
                   : tavk_test::ChildProcess::Start("/usr/bin/taskset",
                                                    {"-c", cpus, TAVK_SERVER_PROGRAM, "--quiet"});
  if (!child->WaitForLine("ready", std::chrono::seconds(20))) {
    std::fprintf(stderr, "the example server did not get ready\n");
    std::exit(1);
  }
  return child;
}

// Seconds of CPU (user and system) of process `pid` so far, from /proc.
double CpuSecondsOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and not) of every thread of process `pid` now.
long long SwitchesOf(pid_t pid) {
  long long count = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        count += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return count;
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return samples[at];
}

// The first error server of a connection's get(), held for the whole run as tavk_bench holds
// it: each get() names the same error server, whose proxy is alive, so a get() is one round
// trip that raises its count (dropped, each get() would make a proxy and a stub anew, and the
// release would be a round trip of its own between two calls).
std::shared_ptr<IErrorServer> g_held;

// One get() on `proxy`, timed: microseconds. `held` keeps its first answer.
double TimedGet(IServer& proxy, std::shared_ptr<IErrorServer>& held = g_held) {
  const Clock::time_point began = Clock::now();
  std::shared_ptr<IErrorServer> errorServer = proxy.get();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
  if (!errorServer) {
    std::fprintf(stderr, "get() failed\n");
    std::exit(1);
  }
  if (!held) held = std::move(errorServer);
  return us;
}

const char* Lanes() {
  const char* value = std::getenv("ZOLV2_SHM_LANES");
  return value != nullptr && std::string(value) == "1" ? "shm" : "socket";
}

void Calls(IServer& proxy, pid_t server, long count) {
  for (int i = 0; i < 1000; ++i) TimedGet(proxy);  // warm: lanes, segment, caches
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double server_before = CpuSecondsOf(server);
  for (long i = 0; i < count; ++i) samples.push_back(TimedGet(proxy));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double server_cpu = CpuSecondsOf(server) - server_before;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double client_cpu = seconds(after.ru_utime) - seconds(before.ru_utime) +
                            seconds(after.ru_stime) - seconds(before.ru_stime);
  std::printf(
      "%s calls: median %.2f us, p99 %.2f us; CPU per call: client %.2f us, server %.2f us\n",
      Lanes(), Percentile(samples, 0.5), Percentile(samples, 0.99),
      client_cpu * 1e6 / static_cast<double>(count), server_cpu * 1e6 / static_cast<double>(count));
}

void Quiet(IServer& proxy, long count) {
  for (int i = 0; i < 100; ++i) TimedGet(proxy);
  std::vector<double> samples;
  for (long i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the quiet is what is measured
    samples.push_back(TimedGet(proxy));
  }
  std::printf("%s after 10 ms of quiet: median %.2f us, p99 %.2f us\n", Lanes(),
              Percentile(samples, 0.5), Percentile(samples, 0.99));
}

// Context switches of every thread of this process so far, those that ended included.
long long OwnSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

void Idle(IServer& proxy, pid_t server, long seconds) {
  for (int i = 0; i < 1000; ++i) TimedGet(proxy);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the calls' own work settles
  const long long client_before = OwnSwitches();
  const long long server_before = SwitchesOf(server);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // This thread's own sleep counts one switch.
  std::printf(
      "%s idle %ld s: context switches: client %lld (this thread's sleep: 1), server %lld\n",
      Lanes(), seconds, OwnSwitches() - client_before, SwitchesOf(server) - server_before);
}

// The resident KiB of process `pid` and the lanes' segments it maps now.
void MemoryOf(pid_t pid, long* rss_kib, int* segments) {
  *rss_kib = 0;
  *segments = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) *rss_kib = std::atol(line.c_str() + 6);
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  while (std::getline(maps, line)) {
    if (line.find("memfd:zolv2-lane") != std::string::npos) ++*segments;
  }
}

// Both processes' memory now, against what each held before the connections, per connection.
struct MemoryRow {
  pid_t server;
  long count;
  long server_base = 0;
  long client_base = 0;

  void Baseline() {
    int segments = 0;
    MemoryOf(server, &server_base, &segments);
    MemoryOf(getpid(), &client_base, &segments);
    std::printf("%s %ld connections: RSS with none: server %ld KiB, client %ld KiB\n", Lanes(),
                count, server_base, client_base);
  }
  void Print(const char* when) const {
    long server_rss = 0;
    long client_rss = 0;
    int server_segments = 0;
    int client_segments = 0;
    MemoryOf(server, &server_rss, &server_segments);
    MemoryOf(getpid(), &client_rss, &client_segments);
    const auto per = [this](long rss, long base) {
      return static_cast<double>(rss - base) / static_cast<double>(count);
    };
    std::printf(
        "  %s: server %ld KiB (%.2f KiB a connection, %d segment mappings), client %ld KiB "
        "(%.2f KiB a connection, %d segment mappings)\n",
        when, server_rss, per(server_rss, server_base), server_segments, client_rss,
        per(client_rss, client_base), client_segments);
  }
};

void Connections(pid_t server, long count) {
  MemoryRow row{server, count};
  row.Baseline();
  std::vector<std::shared_ptr<IServer>> proxies;
  proxies.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    std::shared_ptr<IServer> proxy = IServer::Connect();
    if (!proxy || !proxy->get()) {
      std::fprintf(stderr, "connection %ld failed\n", i);
      std::exit(1);
    }
    proxies.push_back(std::move(proxy));
  }
  row.Print("after a get() on each");
  std::this_thread::sleep_for(std::chrono::seconds(7));  // the quiet is what is measured
  row.Print("after 7 s of quiet");
}

// Lanes' segments this process maps now.
int OwnSegments() {
  long rss = 0;
  int segments = 0;
  MemoryOf(getpid(), &rss, &segments);
  return segments;
}

// `count` rounds of a get() after 10 ms of quiet on a connection with a lane and one on a
// connection without, in turn (which goes first alternates), to one server: both see the same
// load, which separate runs do not.
void QuietPair(long count) {
  std::shared_ptr<IServer> lane;
  std::shared_ptr<IServer> socket;
  std::shared_ptr<IErrorServer> lane_held;
  std::shared_ptr<IErrorServer> socket_held;
  const auto timed = [&](bool on_lane) {
    return on_lane ? TimedGet(*lane, lane_held) : TimedGet(*socket, socket_held);
  };
  // Each connection's first call is made while the switch says what it is to agree on.
  const int before = OwnSegments();
  zolv2::SetSharedMemoryLanes(true);
  lane = IServer::Connect();
  if (!lane) std::exit(1);
  timed(true);
  const int with_lane = OwnSegments();
  zolv2::SetSharedMemoryLanes(false);
  socket = IServer::Connect();
  if (!socket) std::exit(1);
  timed(false);
  if (with_lane != before + 1 || OwnSegments() != with_lane) {
    std::fprintf(stderr,
                 "the connection with a lane maps no segment of its own, or the other does\n");
    std::exit(1);
  }
  for (int i = 0; i < 100; ++i) {
    timed(true);
    timed(false);
  }
  std::vector<double> lane_us;
  std::vector<double> socket_us;
  for (long i = 0; i < count; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool lane_now = (turn == 0) == (i % 2 == 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the quiet is what is measured
      (lane_now ? lane_us : socket_us).push_back(timed(lane_now));
    }
  }
  const double lane_median = Percentile(lane_us, 0.5);
  const double socket_median = Percentile(socket_us, 0.5);
  std::printf(
      "after 10 ms of quiet, in turn: shm median %.2f us (p99 %.2f), socket median %.2f us (p99 "
      "%.2f): %.2fx\n",
      lane_median, Percentile(lane_us, 0.99), socket_median, Percentile(socket_us, 0.99),
      lane_median / socket_median);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cpus;
  for (auto it = args.begin(); it != args.end();) {
    if (it->rfind("--server-cpus=", 0) == 0) {
      cpus = it->substr(14);
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: shm_lane_figures calls|quiet|quiet-pair|idle|connections [N] "
                 "[--server-cpus=LIST]\n");
    return 2;
  }
  const std::string mode = args[0];
  const long n = args.size() > 1 ? std::atol(args[1].c_str()) : 0;
  // Thousands of connections hold a descriptor or two each on both ends: the limit is raised
  // to the hard one before the server, which inherits it, starts.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // The pair compares a connection with a lane and one without to one server, which offers
  // lanes (it inherits the variable).
  if (mode == "quiet-pair") setenv("ZOLV2_SHM_LANES", "1", 1);
  std::unique_ptr<tavk_test::ChildProcess> server = StartServer(cpus);
  {
    std::shared_ptr<IServer> proxy = IServer::Connect();
    if (!proxy) return 1;
    if (mode == "calls") {
      Calls(*proxy, server->pid(), n > 0 ? n : 200000);
    } else if (mode == "quiet") {
      Quiet(*proxy, n > 0 ? n : 300);
    } else if (mode == "connections") {
      Connections(server->pid(), n > 0 ? n : 200);
    } else if (mode == "quiet-pair") {
      QuietPair(n > 0 ? n : 300);
    } else if (mode == "idle") {
      Idle(*proxy, server->pid(), n > 0 ? n : 60);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  }
  g_held.reset();
  server->Kill();
  return 0;
}
