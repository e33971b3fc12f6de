// Benchmarks of IServer calls: across processes over the local socket runtime (the example
// server as a child process) beside a raw ping-pong of the same sizes over the same kind of
// socket with no runtime at all (the floor), then within one process.
//
// The run has two phases, because a process that registers the server itself is served
// in-process: first the cross-process benchmarks and the floor, then, with the child server
// stopped, the in-process ones. Command-line flags are Google Benchmark's, except that
// --benchmark_filter is replaced by the phases' own filters, and one of this program's own:
//
//   --server-cpus=LIST  (Linux) run the server child and the echo children (the floor's
//                       server side) on the CPUs of LIST, in taskset's form: 7, 6,7 or 4-7.
//   --lanes=shm|socket  the calls across processes go through shared-memory lanes, or over
//                       the socket alone, in both processes whatever ZOLV2_SHM_LANES says
//                       (without it, both inherit that); the run checks that its connection
//                       did as asked and says which it measured.
//
// The benchmark process keeps the mask it was started with, so with
// `taskset -c 6 tavk_bench --server-cpus=7` the client and the servers run on separate cores.
// Without the option the children inherit this process's mask.
#include <benchmark/benchmark.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "address_runtime.h"
#include "child_process.h"
#ifdef __linux__
#include "cpu_list.h"
#endif
#include "counting_allocator.h"
#include "demo_server.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/connector_runtime.h"
#include "zolv2/default_endpoint.h"
#include "zolv2/shared_memory.h"

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
#ifdef __linux__
using tavk_bench::CpuListOf;
using tavk_bench::ParseCpuList;
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// The floor: a child process that answers each fixed-size request with a fixed-size reply over
// a Unix stream socket. Sizes are those of a get() on the wire: the runtime's 16-byte frame
// header, then the 9-byte request (object id, module id, method) or the 4-byte reference.

constexpr int kFrameHeader = 16;
constexpr int kRequestBytes = kFrameHeader + 9;
constexpr int kReplyBytes = kFrameHeader + 4;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Where the children run (--server-cpus): empty, or a CPU list that taskset takes.

std::string serverCpus;
#ifdef __linux__
cpu_set_t serverCpuSet;

#endif

// The path of `name` in one of PATH's folders, or empty.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

struct EchoChild {
  pid_t pid = -1;
  int fd = -1;

  // Only async-signal-safe calls in the child: other threads of this process may hold locks.
  // The child closes `others` (the sockets of the echo children started before it), so that
  // each child sees the end of its stream when this process closes its socket.
  bool Start(const EchoChild* others, int count) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
#ifdef __linux__
      // A plain system call, so allowed here; a child that cannot move does not serve.
      if (!serverCpus.empty() && sched_setaffinity(0, sizeof serverCpuSet, &serverCpuSet) != 0)
        _exit(1);
#endif
      close(fds[0]);
      for (int i = 0; i < count; ++i) {
        if (others[i].fd >= 0) close(others[i].fd);
      }
      char request[kRequestBytes];
      char reply[kReplyBytes] = {};
      while (ReadAll(fds[1], request, sizeof request) && WriteAll(fds[1], reply, sizeof reply)) {
      }
      _exit(0);
    }
    close(fds[1]);
    fd = fds[0];
    return true;
  }
  void Stop() {
    if (fd >= 0) close(fd);  // the child reads end of file and exits
    if (pid > 0) waitpid(pid, nullptr, 0);
    fd = -1;
    pid = -1;
  }
};

// ---------------------------------------------------------------------------------------------
// State of the phases, set up by main before the benchmarks of a phase run.

// One echo child per thread of the floor's threaded runs: raw ping-pong over N connections.
constexpr int kMaxBenchThreads = 8;
EchoChild echoes[kMaxBenchThreads];
std::shared_ptr<IServer> proxy;
// Held across the get() benchmarks, so that each get() is one round trip: the reference it
// returns names an error server whose proxy is alive, and only its count is raised.
std::shared_ptr<IErrorServer> heldErrorServer;

// Each thread on a connection of its own: the floor for N threads sharing one connection.
void BM_RawPingPong(benchmark::State& state) {
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  const int fd = echoes[state.thread_index()].fd;
  for (auto _ : state) {
    if (!WriteAll(fd, request, sizeof request) || !ReadAll(fd, reply, sizeof reply)) {
      state.SkipWithError("the echo child is gone");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// A raw ping-pong and a get() in turn, each timed on its own: both see the same load of the
// machine, so their ratio holds even when the machine is busy. Medians, in microseconds. With
// N threads, each has its own echo child (raw ping-pong over N connections) and all share the
// one proxy; the counters are the threads' averages.
void BM_GetOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  std::vector<double> floorSamples, getSamples;
  floorSamples.reserve(1 << 16);
  getSamples.reserve(1 << 16);
  const int fd = echoes[state.thread_index()].fd;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    bool echoed = WriteAll(fd, request, sizeof request) && ReadAll(fd, reply, sizeof reply);
    Clock::time_point t1 = Clock::now();
    std::shared_ptr<IErrorServer> errorServer = proxy->get();
    Clock::time_point t2 = Clock::now();
    if (!echoed || !errorServer) {
      state.SkipWithError("the echo child or the server is gone");
      break;
    }
    floorSamples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    getSamples.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double floor = Median(floorSamples), get = Median(getSamples);
  state.counters["floor_us"] = benchmark::Counter(floor, benchmark::Counter::kAvgThreads);
  state.counters["get_us"] = benchmark::Counter(get, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] =
      benchmark::Counter(floor > 0 ? get / floor : 0, benchmark::Counter::kAvgThreads);
}

void GetLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<IErrorServer> errorServer = proxy->get();
    if (!errorServer) {
      state.SkipWithError("get() gave no error server");
      break;
    }
    benchmark::DoNotOptimize(errorServer.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// Heap allocations of the whole client process (the runtime's threads included) per get().
void GetAllocationsLoop(benchmark::State& state) {
  tavk_bench::StartCountingAllocations();
  for (auto _ : state) {
    std::shared_ptr<IErrorServer> errorServer = proxy->get();
    benchmark::DoNotOptimize(errorServer.get());
  }
  long long counted = tavk_bench::StopCountingAllocations();
  state.counters["allocs_per_get"] =
      static_cast<double>(counted) / static_cast<double>(state.iterations());
}

// get() dropping the error server each time: the release of its proxy is a second round trip.
void GetDropLoop(benchmark::State& state) {
  heldErrorServer.reset();
  for (auto _ : state) {
    benchmark::DoNotOptimize(proxy->get().get());
  }
  heldErrorServer = proxy->get();
}

void ConnectGetReleaseLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<IServer> connection = IServer::Connect();
    std::shared_ptr<IErrorServer> errorServer = connection ? connection->get() : nullptr;
    if (!errorServer) {
      state.SkipWithError("Connect or get() failed");
      break;
    }
  }
}

void BM_SocketGet(benchmark::State& state) { GetLoop(state); }
void BM_SocketGetAllocations(benchmark::State& state) { GetAllocationsLoop(state); }
void BM_SocketGetAndRelease(benchmark::State& state) { GetDropLoop(state); }
void BM_SocketConnectGetRelease(benchmark::State& state) { ConnectGetReleaseLoop(state); }
void BM_InProcessGet(benchmark::State& state) { GetLoop(state); }
void BM_InProcessGetAllocations(benchmark::State& state) { GetAllocationsLoop(state); }
void BM_InProcessConnectGetRelease(benchmark::State& state) { ConnectGetReleaseLoop(state); }
// Both ends in this process, over the local socket: less the client's own figure
// (BM_SocketGetAllocations), the server's allocations per request.
void BM_OwnSocketGetAllocations(benchmark::State& state) { GetAllocationsLoop(state); }

BENCHMARK(BM_RawPingPong)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetOverFloor)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_SocketGet)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_SocketGetAllocations)->UseRealTime();
BENCHMARK(BM_SocketGetAndRelease)->UseRealTime();
BENCHMARK(BM_SocketConnectGetRelease)->UseRealTime();
BENCHMARK(BM_InProcessGet)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_InProcessGetAllocations)->UseRealTime();
BENCHMARK(BM_InProcessConnectGetRelease)->UseRealTime();
BENCHMARK(BM_OwnSocketGetAllocations)->UseRealTime();

// The console report, keeping the best time per call of each benchmark for the ratio.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.run_name.function_name + "/threads:" + std::to_string(run.threads);
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto found = best_.find(name);
      if (found == best_.end() || seconds < found->second) best_[name] = seconds;
      for (const auto& counter : run.counters)
        counters_[name + "/" + counter.first] = counter.second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The counter of the last run of `name`, or a negative value.
  double Counter(const std::string& name) const {
    auto found = counters_.find(name);
    return found == counters_.end() ? -1 : found->second.value;
  }
  // Seconds per iteration, or a negative value when the benchmark did not run.
  double Best(const std::string& name) const {
    auto found = best_.find(name);
    return found == best_.end() ? -1 : found->second;
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, benchmark::Counter> counters_;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  return 1;
}

// --lanes: empty (as the environment says), "shm" or "socket".
std::string lanes;

// Shared-memory segments of lanes this process maps now (the memory files the client makes);
// -1 where that cannot be seen.
int LaneSegments() {
#ifdef __linux__
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    if (line.find("memfd:zolv2-lane") != std::string::npos) ++count;
  }
  return count;
#else
  return -1;
#endif
}

// After the connection's first call: says which path the calls across processes take, and
// the reason when it is not the one --lanes asked for.
std::string CheckLanes() {
  const int segments = LaneSegments();
  if (segments < 0) return std::string();
  const char* path = segments > 0 ? "shm" : "socket";
  std::printf("calls across processes go through: %s (%s)\n", path,
              segments > 0 ? "a shared-memory lane" : "the socket alone");
  if (!lanes.empty() && lanes != path) {
    return "--lanes=" + lanes + " was asked, but the connection's calls go through " + path;
  }
  return std::string();
}

// Runs the cross-process benchmarks and the floor; the reason when they could not run.
std::string RunCrossProcessPhase(RecordingReporter& reporter) {
  std::unique_ptr<tavk_test::ChildProcess> server;
  if (serverCpus.empty()) {
    server = tavk_test::ChildProcess::Start(TAVK_SERVER_PROGRAM, {"--quiet"});
  } else {
    // Through taskset, so that the server's first thread, and so all of its threads, start
    // on those CPUs; taskset execs the server in its own process (the same pid).
    const std::string taskset = FindInPath("taskset");
    if (taskset.empty()) return "--server-cpus needs taskset (util-linux) on PATH";
    server =
        tavk_test::ChildProcess::Start(taskset, {"-c", serverCpus, TAVK_SERVER_PROGRAM, "--quiet"});
  }
  if (!server->WaitForLine("ready", std::chrono::seconds(10))) {
    return "the server did not get ready";
  }
  try {
    proxy = IServer::Connect();
  } catch (const std::exception& e) {
    return std::string("Connect failed: ") + e.what();
  }
  if (!proxy || !(heldErrorServer = proxy->get())) return "Connect or get() failed";
  if (std::string problem = CheckLanes(); !problem.empty()) return problem;
  for (int i = 0; i < kMaxBenchThreads; ++i) {
    if (!echoes[i].Start(echoes, i)) return "an echo child could not be started";
  }

  benchmark::RunSpecifiedBenchmarks(&reporter, "^BM_(RawPingPong|GetOverFloor|Socket)");

  heldErrorServer.reset();
  proxy.reset();
  for (EchoChild& child : echoes) child.Stop();
  server->Signal(SIGTERM);
  server->Wait(std::chrono::seconds(10));
  return std::string();
}

}  // namespace

// Takes --server-cpus=LIST (or --server-cpus LIST) out of the arguments, before Google
// Benchmark sees them; false with a message when it is malformed or not supported here.
bool TakeServerCpus(int* argc, char** argv) {
  const std::string flag = "--server-cpus";
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg == flag && i + 1 < *argc) {
      serverCpus = argv[++i];
    } else if (arg.rfind(flag + "=", 0) == 0) {
      serverCpus = arg.substr(flag.size() + 1);
    } else {
      argv[kept++] = argv[i];
      continue;
    }
#ifdef __linux__
    if (!ParseCpuList(serverCpus, &serverCpuSet)) {
      std::fprintf(stderr, "bench: --server-cpus: not a CPU list: '%s'\n", serverCpus.c_str());
      return false;
    }
#else
    std::fprintf(stderr, "bench: --server-cpus is supported on Linux only\n");
    return false;
#endif
  }
  argv[kept] = nullptr;
  *argc = kept;
  return true;
}

// Takes --lanes=shm|socket out of the arguments and switches this process and the server it
// starts (by the environment it inherits); false with a message when the value is not one.
bool TakeLanes(int* argc, char** argv) {
  const std::string flag = "--lanes=";
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(flag, 0) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    lanes = arg.substr(flag.size());
    if (lanes != "shm" && lanes != "socket") {
      std::fprintf(stderr, "bench: --lanes: shm or socket, not '%s'\n", lanes.c_str());
      return false;
    }
    setenv("ZOLV2_SHM_LANES", lanes == "shm" ? "1" : "0", 1);
    qel::proglibs::zolv2::SetSharedMemoryLanes(lanes == "shm");
  }
  argv[kept] = nullptr;
  *argc = kept;
  return true;
}

int main(int argc, char** argv) {
  if (!TakeServerCpus(&argc, argv) || !TakeLanes(&argc, argv)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // A runtime directory of the run's own, so that no other server is met at the endpoint.
  std::string dir = (std::filesystem::temp_directory_path() / "tavk-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return Fail("mkdtemp failed");
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // A chosen endpoint would take every server and client of the run elsewhere (the runtime
  // reads it at its first use, after this).
  unsetenv("ZOLV2_ENDPOINT");

  RecordingReporter reporter;
  std::printf("cores (nproc): %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
#ifdef __linux__
  cpu_set_t own;
  if (sched_getaffinity(0, sizeof own, &own) == 0) {
    std::printf("this process on CPUs %s; server and echo children on %s\n", CpuListOf(own).c_str(),
                serverCpus.empty() ? "the same" : CpuListOf(serverCpuSet).c_str());
  }
#endif

  // Phase 1: across processes, and the floor.
  if (std::string problem = RunCrossProcessPhase(reporter); !problem.empty()) {
    std::fprintf(stderr, "bench: cross-process benchmarks skipped: %s\n", problem.c_str());
  }

  // Phase 2: within one process.
  {
    auto server = std::make_shared<demo::DemoServer>(demo::DemoServer::Options{false, {}});
    server->Register();
    proxy = IServer::Connect();
    if (!proxy || !(heldErrorServer = proxy->get())) return Fail("in-process get() failed");

    benchmark::RunSpecifiedBenchmarks(&reporter, "^BM_InProcess");
    heldErrorServer.reset();
    proxy.reset();

    // The same server reached over its socket, as another process would reach it.
    std::shared_ptr<qel::proglibs::zolv2::ConnectorRuntime> installed =
        qel::proglibs::zolv2::GetConnectorRuntime();
    demo::AddressRuntime::Install(
        qel::proglibs::zolv2::DefaultEndpoint(qel::iface::tavkscannererror::LogTag));
    proxy = IServer::Connect();
    if (proxy && (heldErrorServer = proxy->get())) {
      benchmark::RunSpecifiedBenchmarks(&reporter, "^BM_OwnSocketGetAllocations");
    } else {
      std::fprintf(stderr, "bench: get() over this process's own socket failed\n");
    }
    heldErrorServer.reset();
    proxy.reset();
    qel::proglibs::zolv2::SetConnectorRuntime(installed);
    demo::DemoServer::Unregister();
  }

  double floor = reporter.Counter("BM_GetOverFloor/threads:1/floor_us");
  double get = reporter.Counter("BM_GetOverFloor/threads:1/get_us");
  if (floor > 0 && get > 0) {
    std::printf(
        "\nget() across processes: %.2f us, raw ping-pong floor: %.2f us (medians, "
        "interleaved), ratio %.2f (target <= 1.30)\n",
        get, floor, get / floor);
  }
  for (int threads : {4, 8}) {
    const std::string name = "BM_GetOverFloor/threads:" + std::to_string(threads);
    floor = reporter.Counter(name + "/floor_us");
    get = reporter.Counter(name + "/get_us");
    if (floor > 0 && get > 0) {
      std::printf(
          "%d threads, interleaved: get() on one connection %.2f us, raw ping-pong over %d "
          "connections %.2f us (medians): %.2fx the raw calls/s\n",
          threads, get, threads, floor, floor / get);
    }
  }
  floor = reporter.Best("BM_RawPingPong/threads:1");
  get = reporter.Best("BM_SocketGet/threads:1");
  if (floor > 0 && get > 0) {
    std::printf("separate runs (best): get() %.2f us, floor %.2f us, ratio %.2f\n", get * 1e6,
                floor * 1e6, get / floor);
  }
  for (int threads : {1, 2, 4, 8}) {
    const std::string suffix = "/threads:" + std::to_string(threads);
    double raw = reporter.Best("BM_RawPingPong" + suffix);
    double ours = reporter.Best("BM_SocketGet" + suffix);
    if (raw > 0 && ours > 0) {
      std::printf(
          "%d thread(s): get() on one connection %.0f calls/s, raw ping-pong over %d "
          "connection(s) %.0f calls/s: %.2fx raw\n",
          threads, 1 / ours, threads, 1 / raw, raw / ours);
    }
  }
  for (const char* kind : {"BM_SocketGet", "BM_InProcessGet"}) {
    double single = reporter.Best(std::string(kind) + "/threads:1");
    for (int threads : {1, 2, 4, 8}) {
      // Multi-threaded runs count the iterations of all threads against the wall time.
      double t = reporter.Best(std::string(kind) + "/threads:" + std::to_string(threads));
      if (t > 0 && single > 0) {
        std::printf("%s, %d thread(s) on one connection: %.0f calls/s (%.2fx one thread)\n", kind,
                    threads, 1 / t, single / t);
      }
    }
  }
  double client = reporter.Counter("BM_SocketGetAllocations/threads:1/allocs_per_get");
  double both = reporter.Counter("BM_OwnSocketGetAllocations/threads:1/allocs_per_get");
  if (client >= 0 && both >= 0) {
    std::printf("allocations per get() over the socket: client %.1f, server %.1f per request\n",
                client, both - client);
  }
  double inProcess = reporter.Counter("BM_InProcessGetAllocations/threads:1/allocs_per_get");
  if (inProcess >= 0) {
    std::printf("allocations per get() in one process (both ends): %.1f\n", inProcess);
  }
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
