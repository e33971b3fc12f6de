// tavk_soak: what the example server costs under many client connections, read from outside
// through /proc (threads, resident memory, descriptors), not timed by a test. The server
// (examples/server.cc --quiet) runs as a child process in a runtime directory of the run's own,
// started afresh for each measurement so that what one leaves in the heap does not count for
// the next.
//
//   tavk_soak [--only idle,silent,cycles,attacks,busy,floods] [--connections N] [--served M]
//   [--latency-samples S]
//             [--cycles C] [--cycle-threads T] [--sample-every K] [--nofile LIMIT]
//             [--server PROGRAM]
//
//   idle    N connections that said hello and stay silent, opened by hand over the wire, then
//           M real clients at once (Connect, get, Report), and a fresh client's Connect+get
//           latency with the N open against none
//   silent  N connections that never say hello (the server closes them at its hello deadline,
//           so they are sampled as soon as they are accepted)
//   cycles  C Connect/get/release cycles from T threads, the server's RSS every K cycles
//   attacks hostile peers, one kind at a time against a fresh server: a fresh client's
//           Connect+get median beside the idle one, when the server closed each attacker, and
//           the server's RSS (the claimed frames); slow legitimate calls
//   busy    500 sockets each calling get() every 1.5 ms beside a fresh client
//   floods  connections that send one kind of frame as fast as the server reads them and read
//           nothing back, one kind at a time against a fresh server: the server's RSS before,
//           at its height, and 5 s after the flooders are cut, beside the budgets that bound it
//
// The descriptor limit of this process is raised to its hard limit (or to --nofile, which may
// raise the hard limit too when privileged); the server inherits it. Prints markdown tables.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/default_endpoint.h"

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  bool idle = true;
  bool silent = true;
  bool cycles = true;
  bool attacks = true;
  bool busy = true;
  bool floods = true;
  int connections = 10000;
  int served = 100;
  int latencySamples = 200;
  int cycleCount = 100000;
  int cycleThreads = 8;
  int sampleEvery = 10000;
  long nofile = 0;  // 0: the soft limit goes up to the hard one
  std::string server = TAVK_SERVER_PROGRAM;
};

void Row(const std::string& figure, const std::string& value, const std::string& target = "") {
  std::printf("| %s | %s | %s |\n", figure.c_str(), value.c_str(), target.c_str());
}

void Table(const char* title) {
  std::printf("\n### %s\n\n| Figure | Value | Target |\n|---|---|---|\n", title);
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Kib(long kib) { return std::to_string(kib) + " KiB"; }

// ---------------------------------------------------------------------------------------------
// What /proc tells about a process.

struct ProcessSample {
  long threads = -1;
  long rssKib = -1;
  long fds = -1;

  bool operator==(const ProcessSample& other) const {
    return threads == other.threads && fds == other.fds;
  }
  std::string Text() const {
    return std::to_string(threads) + " threads, " + std::to_string(fds) + " fds, " + Kib(rssKib);
  }
};

long StatusField(const std::string& status, const char* name) {
  const std::size_t at = status.find(std::string("\n") + name);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name) + 2);
}

ProcessSample SampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/status");
  std::stringstream status;
  status << "\n" << in.rdbuf();
  sample.threads = StatusField(status.str(), "Threads");
  sample.rssKib = StatusField(status.str(), "VmRSS");
  if (DIR* dir = opendir((proc + "/fd").c_str())) {
    sample.fds = 0;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++sample.fds;
    }
    closedir(dir);
  }
  return sample;
}

// The "Max open files" line of /proc/<pid>/limits: soft and hard.
std::string DescriptorLimitsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return "soft " + soft + ", hard " + hard;
  }
  return "unknown";
}

// Raises this process's descriptor limit (which the server inherits); what it is afterwards.
std::string RaiseDescriptorLimit(long wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit before = limit;
  if (wanted > 0) {
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
  } else {
    limit.rlim_cur = limit.rlim_max;
  }
  std::string note;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    note = std::string(" (raise failed: ") + std::strerror(errno) + ")";
  return "soft " + std::to_string(before.rlim_cur) + ", hard " + std::to_string(before.rlim_max) +
         "; raised to " + DescriptorLimitsOf(getpid()) + note;
}

// ---------------------------------------------------------------------------------------------
// The server under measurement: a child process, stopped with SIGTERM when this object goes.
// Its standard error (the runtime's reports) is counted, not shown: a server out of
// descriptors may report every failed accept, millions of lines in a minute.

class ServerUnderTest {
 public:
  explicit ServerUnderTest(const std::string& program, std::vector<std::string> args = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    errors_ = fds[0];
    // Only the main thread runs while the child is started, so nothing else writes to the
    // borrowed standard error meanwhile; dup2 leaves the child's copy open across exec.
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(fds[1], STDERR_FILENO);
    try {
      args.insert(args.begin(), "--quiet");
      child_ = tavk_test::ChildProcess::Start(program, args);
    } catch (...) {
      RestoreStderr(saved, fds[1]);
      throw;
    }
    RestoreStderr(saved, fds[1]);
    counter_ = std::thread([this] { CountErrorLines(); });
    if (!child_->WaitForLine("ready", std::chrono::seconds(10))) {
      Stop();
      throw std::runtime_error("the server did not get ready");
    }
  }
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;
  ~ServerUnderTest() { Stop(); }

  pid_t pid() const { return child_->pid(); }
  ProcessSample Sample() const { return SampleProcess(pid()); }

  // Once threads and descriptors have held still for `quiet` (at most `limit`): the server
  // accepts and closes on threads of its own, after our calls return.
  ProcessSample Settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const Clock::time_point end = Clock::now() + limit;
    ProcessSample last = Sample();
    Clock::time_point since = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ProcessSample now = Sample();
      if (!(now == last)) {
        since = Clock::now();
      } else if (Clock::now() - since >= quiet) {
        return now;
      }
      last = now;
    }
    return last;
  }

  // The lines the server wrote to standard error so far, and the first of them.
  std::string ErrorLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::to_string(errorLines_) +
           (firstError_.empty() ? "" : " (first: " + firstError_ + ")");
  }

 private:
  static void RestoreStderr(int saved, int pipeWriter) {
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipeWriter);
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    child_->Signal(SIGTERM);
    if (!child_->Wait(std::chrono::seconds(20))) child_->Kill();
    child_->Wait(std::chrono::seconds(20));
    if (counter_.joinable()) counter_.join();  // the pipe ends with the child
    close(errors_);
  }

  void CountErrorLines() {
    char buffer[4096];
    std::string first;
    for (;;) {
      const ssize_t n = read(errors_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          ++errorLines_;
        } else if (errorLines_ == 0 && firstError_.size() < 200) {
          firstError_ += buffer[i];
        }
      }
    }
  }

  std::unique_ptr<tavk_test::ChildProcess> child_;
  int errors_ = -1;  // the reading end of the child's standard error
  std::thread counter_;
  bool stopped_ = false;
  mutable std::mutex mutex_;
  long errorLines_ = 0;     // guarded by mutex_
  std::string firstError_;  // guarded by mutex_
};

// ---------------------------------------------------------------------------------------------
// Connections opened by hand over the wire (docs/wire.md): a connected socket each, with or
// without the hello. They never send a request, so each costs the server what an idle client
// costs. Owns the descriptors. Thread-compatible.

class RawConnections {
 public:
  struct Outcome {
    int opened = 0;   // connected (and, with the hello, welcomed)
    int refused = 0;  // a refusal frame, or closed by the server, instead of the welcome
    int failed = 0;   // could not connect or send; the opening stopped there
    std::string firstProblem;
  };

  explicit RawConnections(std::string path) : path_(std::move(path)) {}
  RawConnections(const RawConnections&) = delete;
  RawConnections& operator=(const RawConnections&) = delete;
  ~RawConnections() { CloseAll(); }

  // Opens `count` more, one after the other; stops at the first that cannot be connected.
  Outcome Open(int count, bool hello) {
    Outcome outcome;
    const std::vector<unsigned char> frame = HelloFrame();
    for (int i = 0; i < count; ++i) {
      std::string problem;
      const int fd = Connect(&problem);
      if (fd >= 0 && hello) {
        const int answer = SayHello(fd, frame, &problem);
        if (answer != kWelcome) {
          close(fd);
          if (answer == kFailed) {
            ++outcome.failed;
          } else {
            ++outcome.refused;
          }
          if (outcome.firstProblem.empty()) outcome.firstProblem = problem;
          if (answer == kFailed) break;
          continue;
        }
      }
      if (fd < 0) {
        ++outcome.failed;
        if (outcome.firstProblem.empty()) outcome.firstProblem = problem;
        break;
      }
      fds_.push_back(fd);
      ++outcome.opened;
    }
    return outcome;
  }

  void CloseAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

  // One connection of our own, welcomed when `hello`; -1 when it cannot be had.
  // `marked`: the hello says the client knows the runtime frames (pings among them).
  int OpenOne(bool hello, bool marked = false) const {
    std::string problem;
    const int fd = Connect(&problem);
    if (fd < 0 || !hello || SayHello(fd, HelloFrame(marked), &problem) == kWelcome) return fd;
    close(fd);
    return -1;
  }

 private:
  static constexpr std::uint32_t kMagic = 0x324C4F5Au;  // "ZOL2"
  static constexpr std::uint32_t kHello = 1;
  static constexpr std::uint32_t kWelcome = 2;
  static constexpr std::uint32_t kRefusal = 3;
  static constexpr int kFailed = -1;
  static constexpr int kClosed = -2;

  static void PutU32(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back((value >> shift) & 0xFF);
  }
  static void PutText(std::vector<unsigned char>& out, const std::string& text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }

  // The hello the module's own client sends: protocol 1, the log tag, the module list.
  static std::vector<unsigned char> HelloFrame(bool marked = false) {
    namespace module = qel::iface::tavkscannererror;
    std::vector<unsigned char> payload;
    PutU32(payload, 1);
    PutText(payload, module::LogTag);
    PutU32(payload, static_cast<std::uint32_t>(std::size(module::ModuleList) + (marked ? 1 : 0)));
    for (const char* name : module::ModuleList) PutText(payload, name);
    if (marked) PutText(payload, std::string("\0zolv2 runtime frames 1", 23));
    std::vector<unsigned char> frame;
    PutU32(frame, kMagic);
    PutU32(frame, kHello);
    PutU32(frame, 0);
    PutU32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }

  // A connected socket, or -1. Timeouts both ways, so that a server that stops accepting
  // (its backlog full, out of descriptors) or answering cannot hang the run.
  int Connect(std::string* problem) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *problem = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      *problem = std::string("connect: ") + std::strerror(errno);
      close(fd);
      return -1;
    }
    return fd;
  }

  // Sends the hello and reads the answer's header: the kind, kClosed or kFailed.
  static int SayHello(int fd, const std::vector<unsigned char>& frame, std::string* problem) {
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      const int error = errno;
      *problem = std::string("sending the hello: ") + std::strerror(error);
      // Closed at once, as a server at its connection cap does: refused, not broken.
      return error == EPIPE || error == ECONNRESET ? kClosed : kFailed;
    }
    unsigned char header[16];
    std::size_t got = 0;
    while (got < sizeof header) {
      const ssize_t n = recv(fd, header + got, sizeof header - got, 0);
      if (n == 0) {
        *problem = "closed by the server before the welcome";
        return kClosed;
      }
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        *problem = std::string("reading the welcome: ") + std::strerror(error);
        return error == ECONNRESET ? kClosed : kFailed;
      }
      got += static_cast<std::size_t>(n);
    }
    const std::uint32_t kind =
        header[4] | header[5] << 8 | header[6] << 16 | static_cast<std::uint32_t>(header[7]) << 24;
    if (kind == kRefusal) *problem = "refused by the server";
    if (kind != kWelcome && kind != kRefusal) *problem = "answer of kind " + std::to_string(kind);
    return static_cast<int>(kind);
  }

  const std::string path_;
  std::vector<int> fds_;
};

// ---------------------------------------------------------------------------------------------
// Real clients.

// One cycle of a fresh client: Connect, get, and both dropped. The error text, or empty.
std::string ConnectGetRelease() {
  try {
    std::shared_ptr<IServer> server = IServer::Connect();
    if (!server) return "Connect gave no proxy";
    if (!server->get()) return "get() gave no error server";
    return std::string();
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct Latency {
  double medianUs = 0;
  double p90Us = 0;
  int failures = 0;

  std::string Text() const {
    std::string text = Format("median %.0f us", medianUs) + Format(", p90 %.0f us", p90Us);
    if (failures > 0) text += ", " + std::to_string(failures) + " failed (3 end the series)";
    return text;
  }
};

Latency MeasureConnectGet(int samples) {
  std::vector<double> us;
  Latency latency;
  for (int i = 0; i < samples; ++i) {
    const Clock::time_point start = Clock::now();
    const bool ok = ConnectGetRelease().empty();
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (ok) {
      us.push_back(elapsed);
    } else if (++latency.failures == 3) {
      break;  // each failure may have waited out the handshake deadline
    }
  }
  if (us.empty()) return latency;
  std::sort(us.begin(), us.end());
  latency.medianUs = us[us.size() / 2];
  latency.p90Us = us[us.size() * 9 / 10];
  return latency;
}

struct Served {
  int ok = 0;
  int failed = 0;
  std::string firstProblem;
};

// `clients` real clients at once, each on a thread of its own: Connect, get, Report. Each holds
// its connection until every one has been served, so all are open together; `atPeak` runs
// then, before any lets go.
Served ServeClients(int clients, const std::function<void()>& atPeak) {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool peakTaken = false;
  Served served;
  auto client = [&] {
    std::shared_ptr<IServer> server;
    std::string problem;
    try {
      server = IServer::Connect();
      std::shared_ptr<IErrorServer> errors = server ? server->get() : nullptr;
      if (!errors) {
        problem = "Connect or get() failed";
      } else if (errors->Report(4711, "soak") <= 0) {
        problem = "Report was not taken";
      }
    } catch (const std::exception& e) {
      problem = e.what();
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (problem.empty()) {
      ++served.ok;
    } else {
      ++served.failed;
      if (served.firstProblem.empty()) served.firstProblem = problem;
    }
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return peakTaken; });
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(client);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return arrived == clients; });
  }
  atPeak();
  {
    std::lock_guard<std::mutex> lock(mutex);
    peakTaken = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  return served;
}

// ---------------------------------------------------------------------------------------------
// The measurements.

std::string PerConnection(const ProcessSample& none, const ProcessSample& many, int count) {
  if (count <= 0) return "no connection held";
  const double kib = static_cast<double>(many.rssKib - none.rssKib) / count;
  return Format("%.1f KiB", kib) + " (" + std::to_string(many.rssKib - none.rssKib) + " KiB / " +
         std::to_string(count) + ")";
}

void OpenedRow(const RawConnections::Outcome& outcome, int asked) {
  std::string text = std::to_string(outcome.opened) + " of " + std::to_string(asked);
  if (outcome.refused > 0) text += ", " + std::to_string(outcome.refused) + " refused";
  if (outcome.failed > 0) text += ", " + std::to_string(outcome.failed) + " failed";
  if (!outcome.firstProblem.empty()) text += " (first: " + outcome.firstProblem + ")";
  Row("connections opened (with the hello: welcomed)", text);
}

void MeasureIdle(const Options& options, const std::string& endpoint) {
  ServerUnderTest server(options.server);
  Table(("idle connections after the hello, N = " + std::to_string(options.connections)).c_str());
  Row("server descriptor limits", DescriptorLimitsOf(server.pid()));
  // Also the warm-up: the first connections grow the heap and the runtime's tables once.
  const Latency none = MeasureConnectGet(options.latencySamples);
  const ProcessSample zero = server.Settle();
  RawConnections mass(endpoint);
  const Clock::time_point start = Clock::now();
  const RawConnections::Outcome outcome = mass.Open(options.connections, /*hello=*/true);
  const double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcessSample held = server.Settle();
  const Latency withMass = MeasureConnectGet(options.latencySamples);
  ProcessSample peak;
  const Served served = ServeClients(options.served, [&] { peak = server.Sample(); });
  mass.CloseAll();
  const ProcessSample after = server.Settle();

  OpenedRow(outcome, options.connections);
  Row("time to open them", Format("%.2f s", openSeconds));
  Row("server with 0 connections", zero.Text());
  Row("server with N connections", held.Text());
  Row(std::to_string(options.served) + " real clients at once (Connect, get, Report)",
      std::to_string(served.ok) + " served, " + std::to_string(served.failed) + " failed" +
          (served.firstProblem.empty() ? "" : " (first: " + served.firstProblem + ")"));
  Row("server with N + " + std::to_string(options.served) + " connections", peak.Text());
  Row("server after all closed", after.Text());
  Row("server threads, N connections against 0",
      std::to_string(held.threads) + " against " + std::to_string(zero.threads),
      "independent of N");
  Row("server descriptors per connection",
      Format("%.2f",
             outcome.opened > 0 ? static_cast<double>(held.fds - zero.fds) / outcome.opened : 0));
  Row("memory per idle connection after the hello", PerConnection(zero, held, outcome.opened),
      "<= 16 KiB");
  Row("fresh client Connect+get, no other connection", none.Text());
  Row("fresh client Connect+get, N connections open", withMass.Text());
  Row("server report lines (stderr)", server.ErrorLines());
  Row("latency ratio (medians)",
      Format("%.2f", none.medianUs > 0 ? withMass.medianUs / none.medianUs : 0), "<= 2");
}

void MeasureSilent(const Options& options, const std::string& endpoint) {
  ServerUnderTest server(options.server);
  Table(("silent connections, no hello, N = " + std::to_string(options.connections)).c_str());
  MeasureConnectGet(20);  // the same warm-up as before the idle ones, shorter
  const ProcessSample zero = server.Settle();
  RawConnections mass(endpoint);
  const Clock::time_point start = Clock::now();
  const RawConnections::Outcome outcome = mass.Open(options.connections, /*hello=*/false);
  // Short: the server closes silent connections at its hello deadline (5 s from the accept).
  const ProcessSample held =
      server.Settle(std::chrono::milliseconds(100), std::chrono::milliseconds(1500));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mass.CloseAll();
  const ProcessSample after = server.Settle();

  OpenedRow(outcome, options.connections);
  // A silent connection holds one descriptor of the server, and only the server knows which
  // ones it closed at once (at its connection cap, say).
  const int kept = static_cast<int>(std::min<long>(outcome.opened, held.fds - zero.fds));
  Row("of those, kept by the server (its descriptors beyond those with 0)", std::to_string(kept));
  Row("from the first connect to the sample", Format("%.2f s", seconds), "< 5 s (hello deadline)");
  Row("server with 0 connections", zero.Text());
  Row("server with N silent connections", held.Text());
  Row("server after all closed", after.Text());
  Row("server threads, N connections against 0",
      std::to_string(held.threads) + " against " + std::to_string(zero.threads),
      "independent of N");
  Row("memory per silent connection kept", PerConnection(zero, held, kept), "<= 16 KiB");
  Row("server report lines (stderr)", server.ErrorLines());
}

void MeasureCycles(const Options& options) {
  ServerUnderTest server(options.server);
  Table((std::to_string(options.cycleCount) + " Connect/get/release cycles from " +
         std::to_string(options.cycleThreads) + " threads")
            .c_str());
  const ProcessSample zero = server.Settle();
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::vector<std::pair<int, long>> samples;  // guarded by mutex: cycles done, RSS in KiB
  std::string firstProblem;                   // guarded by mutex
  auto worker = [&] {
    for (int i = next++; i < options.cycleCount; i = next++) {
      std::string problem = ConnectGetRelease();
      if (!problem.empty() && failures++ == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        firstProblem = problem;
      }
      if ((i + 1) % options.sampleEvery == 0) {
        const long rss = server.Sample().rssKib;
        std::lock_guard<std::mutex> lock(mutex);
        samples.emplace_back(i + 1, rss);
      }
    }
  };
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < options.cycleThreads; ++i) threads.emplace_back(worker);
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcessSample after = server.Settle();
  std::sort(samples.begin(), samples.end());

  std::string series;
  long low = 0, high = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    series += (i ? ", " : "") + std::to_string(samples[i].second);
    if (i == 1 || (i > 1 && samples[i].second < low)) low = samples[i].second;
    if (i == 1 || (i > 1 && samples[i].second > high)) high = samples[i].second;
  }
  Row("time", Format("%.1f s", seconds) +
                  Format(" (%.0f cycles/s)", seconds > 0 ? options.cycleCount / seconds : 0));
  Row("failed cycles", std::to_string(failures.load()) +
                           (firstProblem.empty() ? "" : " (first: " + firstProblem + ")"));
  Row("server before", zero.Text());
  Row("server RSS every " + std::to_string(options.sampleEvery) + " cycles (KiB)", series);
  Row("RSS spread after the first sample (warm-up)",
      samples.size() > 2 ? Kib(high - low) : "too few samples", "<= 1024 KiB");
  Row("server after, settled", after.Text(), "threads and descriptors as before");
  Row("server report lines (stderr)", server.ErrorLines());
}

// ---------------------------------------------------------------------------------------------
// Hostile peers, as in the reports that made the server non-blocking: each kind runs on a
// thread of its own over raw connections until it is stopped, and notes when the server closed
// each of its connections.

enum class AttackKind { kNotReading, kSlowReader, kStalledInFrame, kClaimedFrame };

class Attack {
 public:
  Attack(const std::string& path, AttackKind kind, int count)
      : raw_(path), kind_(kind), start_(Clock::now()) {
    for (int i = 0; i < count; ++i) {
      const int fd = raw_.OpenOne(/*hello=*/true);
      if (fd < 0) continue;
      fds_.push_back(fd);
      closedAfter_.push_back(-1);
      Begin(fd);
    }
    thread_ = std::thread([this] { Run(); });
  }
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;
  ~Attack() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
    fds_.clear();
  }
  // Waits until the server closed every connection, or `limit` passed.
  bool WaitAllClosed(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ == closedAfter_.size(); });
  }
  int opened() const { return static_cast<int>(closedAfter_.size()); }
  // Seconds from the start to the first close and to the last (-1: some were not closed).
  std::string ClosedText() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closedAfter_.empty()) return "no attacker connected";
    double first = 1e9, last = 0;
    int open = 0;
    for (double at : closedAfter_) {
      if (at < 0) {
        ++open;
        continue;
      }
      first = std::min(first, at);
      last = std::max(last, at);
    }
    std::string text = std::to_string(closedAfter_.size() - open) + " of " +
                       std::to_string(closedAfter_.size()) + " closed";
    if (open < static_cast<int>(closedAfter_.size())) {
      text += Format(", after %.1f", first) + Format(" to %.1f s", last);
    }
    if (kind_ == AttackKind::kStalledInFrame) {
      text += ", " + std::to_string(renewed_) + " renewed stalls";
    }
    return text;
  }

 private:
  static void PutU32(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  // A frame header: magic, kind, tag, length.
  static std::vector<unsigned char> Header(std::uint32_t kind, std::uint32_t length) {
    std::vector<unsigned char> header(16);
    PutU32(&header[0], 0x324C4F5Au);
    PutU32(&header[4], kind);
    PutU32(&header[8], 1);
    PutU32(&header[12], length);
    return header;
  }

  void Begin(int fd) {
    switch (kind_) {
      case AttackKind::kNotReading:
      case AttackKind::kSlowReader: {
        // Root requests pipelined, as many as the sockets take, and their replies not read.
        std::vector<unsigned char> request = Header(4, 9);
        request.resize(request.size() + 9, 0);
        std::vector<unsigned char> burst;
        for (int i = 0; i < 1024; ++i) burst.insert(burst.end(), request.begin(), request.end());
        for (int i = 0; i < 256; ++i) {
          if (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
        }
        break;
      }
      case AttackKind::kStalledInFrame: {
        const std::vector<unsigned char> header = Header(4, 20);
        send(fd, header.data(), 7, MSG_NOSIGNAL);
        break;
      }
      case AttackKind::kClaimedFrame: {
        // The largest frame, all but its last byte.
        constexpr std::uint32_t kClaim = 16u * 1024 * 1024;
        const std::vector<unsigned char> header = Header(4, kClaim);
        send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        std::vector<unsigned char> chunk(256 * 1024, 7);
        for (std::size_t sent = 0; sent + 1 < kClaim;) {
          const std::size_t size = std::min<std::size_t>(chunk.size(), kClaim - 1 - sent);
          const ssize_t n = send(fd, chunk.data(), size, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        break;
      }
    }
  }

  void Run() {
    Clock::time_point next_read = Clock::now();
    while (!stop_) {
      std::vector<pollfd> polled;
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) continue;
        polled.push_back({fds_[i], static_cast<short>(POLLRDHUP), 0});
        index.push_back(i);
      }
      poll(polled.data(), polled.size(), 50);
      const bool read_now = kind_ == AttackKind::kSlowReader && Clock::now() >= next_read;
      if (read_now) next_read = Clock::now() + std::chrono::seconds(4);
      for (std::size_t j = 0; j < polled.size(); ++j) {
        const std::size_t i = index[j];
        bool gone = (polled[j].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (read_now && !gone) {
          char bytes[64];
          gone = recv(fds_[i], bytes, sizeof bytes, MSG_DONTWAIT) == 0;
        }
        if (!gone) continue;
        close(fds_[i]);
        fds_[i] = -1;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (closedAfter_[i] < 0) {
            closedAfter_[i] = std::chrono::duration<double>(Clock::now() - start_).count();
            ++closed_;
          }
        }
        changed_.notify_all();
        if (kind_ == AttackKind::kStalledInFrame && !stop_) {
          // Stalls again at once: the deadline bounds one stall, not an attacker who renews it.
          const int fd = raw_.OpenOne(/*hello=*/true);
          if (fd >= 0) {
            fds_[i] = fd;
            Begin(fd);
            ++renewed_;
          }
        }
      }
    }
  }

  RawConnections raw_;
  const AttackKind kind_;
  const Clock::time_point start_;
  std::vector<int> fds_;  // -1 once closed; touched by the attack's thread once it runs
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int renewed_ = 0;  // the attack's thread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> closedAfter_;  // guarded by mutex_
  std::size_t closed_ = 0;           // guarded by mutex_
};

// A fresh client's Connect alone (the hello and the root reply), `samples` times.
Latency MeasureConnect(int samples) {
  std::vector<double> us;
  Latency latency;
  for (int i = 0; i < samples; ++i) {
    const Clock::time_point start = Clock::now();
    bool ok = false;
    try {
      ok = IServer::Connect() != nullptr;
    } catch (const std::exception&) {
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (ok) {
      us.push_back(elapsed);
    } else if (++latency.failures == 3) {
      break;
    }
  }
  if (us.empty()) return latency;
  std::sort(us.begin(), us.end());
  latency.medianUs = us[us.size() / 2];
  latency.p90Us = us[us.size() * 9 / 10];
  return latency;
}

std::string Ratio(const Latency& under, const Latency& idle) {
  return Format("%.2f", idle.medianUs > 0 ? under.medianUs / idle.medianUs : 0);
}

void MeasureAttacks(const Options& options, const std::string& endpoint) {
  Table("hostile peers, each against a fresh server: a fresh client beside them");
  const int samples = std::max(options.latencySamples / 4, 20);
  struct Kind {
    const char* name;
    AttackKind kind;
    int count;
  };
  const Kind kinds[] = {
      {"20 connections pipelining requests, reading none", AttackKind::kNotReading, 20},
      {"8 connections pipelining requests, reading 64 bytes every 4 s", AttackKind::kSlowReader, 8},
      {"64 connections stalled inside a frame, stalling again once closed",
       AttackKind::kStalledInFrame, 64},
      {"4 connections each claiming a 16 MiB frame, all but its last byte sent",
       AttackKind::kClaimedFrame, 4},
  };
  for (const Kind& kind : kinds) {
    ServerUnderTest server(options.server);
    const Latency idle = MeasureConnectGet(samples);
    const ProcessSample before = server.Settle();
    Attack attack(endpoint, kind.kind, kind.count);
    const ProcessSample during = server.Sample();
    const Latency under = MeasureConnectGet(samples);
    const bool closed = attack.WaitAllClosed(std::chrono::seconds(20));
    const std::string closedText = attack.ClosedText();
    attack.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the figure is RSS 2 s after
    const ProcessSample after = server.Sample();
    Row(std::string(kind.name) + ": fresh Connect+get",
        under.Text() + " against " + Format("%.0f us idle", idle.medianUs) + ", ratio " +
            Ratio(under, idle),
        "<= 3, no failure");
    Row(std::string(kind.name) + ": attackers", closedText + (closed ? "" : " (waited 20 s)"),
        "closed at their deadline");
    if (kind.kind == AttackKind::kClaimedFrame) {
      Row(std::string(kind.name) + ": server RSS",
          Kib(before.rssKib) + " before, " + Kib(during.rssKib) + " with the frames (+" +
              Format("%.1f MiB", (during.rssKib - before.rssKib) / 1024.0) + "), " +
              Kib(after.rssKib) + " 2 s after they closed",
          "growth <= 80 MiB; after within 8 MiB");
    }
  }
  {
    // Legitimate slow calls: every pool thread inside get() for 5 s.
    ServerUnderTest server(options.server, {"--delay-get-ms", "5000"});
    const Latency idle = MeasureConnect(samples);
    std::vector<std::thread> callers;
    std::atomic<int> connected{0};
    for (int i = 0; i < 70; ++i) {
      callers.emplace_back([&] {
        try {
          std::shared_ptr<IServer> client = IServer::Connect();
          ++connected;
          if (client) client->get();
        } catch (const std::exception&) {
        }
      });
    }
    while (connected < 70) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // their get() are inside
    const Latency under = MeasureConnect(samples);
    for (std::thread& caller : callers) caller.join();
    Row("70 clients whose get() blocks 5 s: fresh Connect (hello, root reply)",
        under.Text() + " against " + Format("%.0f us idle", idle.medianUs) + ", ratio " +
            Ratio(under, idle),
        "<= 3");
  }
}

// Connections that each send one frame over and over, as fast as the server takes the bytes,
// and read nothing: what the server then holds is what its budgets let it (docs/wire.md).
class Flood {
 public:
  Flood(const std::string& path, std::vector<unsigned char> frame, int count, bool marked)
      : raw_(path), frame_(std::move(frame)) {
    // A run of whole frames, so that a write cut anywhere goes on where it stopped.
    while (block_.size() < 64 * 1024) block_.insert(block_.end(), frame_.begin(), frame_.end());
    for (int i = 0; i < count; ++i) {
      const int fd = raw_.OpenOne(/*hello=*/true, marked);
      if (fd < 0) continue;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fds_.push_back(fd);
    }
    offsets_.assign(fds_.size(), 0);
    thread_ = std::thread([this] { Run(); });
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { Cut(); }

  int opened() const { return static_cast<int>(fds_.size()); }
  // Connections the server closed while they flooded.
  int closed() const { return closed_; }
  double sentMib() const { return sent_ / (1024.0 * 1024.0); }

  // Stops and closes every connection.
  void Cut() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  void Run() {
    std::vector<pollfd> polls(fds_.size());
    std::vector<bool> open(fds_.size(), true);
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        polls[i] = pollfd{open[i] ? fds_[i] : -1, POLLOUT, 0};
      }
      if (poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!open[i] || polls[i].revents == 0) continue;
        const std::size_t at = offsets_[i];
        const ssize_t n = send(fds_[i], block_.data() + at, block_.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
          offsets_[i] = (at + static_cast<std::size_t>(n)) % block_.size();
          sent_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          open[i] = false;
          ++closed_;
        }
      }
    }
  }

  RawConnections raw_;
  std::vector<unsigned char> frame_;
  std::vector<unsigned char> block_;
  std::vector<int> fds_;
  std::vector<std::size_t> offsets_;  // where each connection is in block_
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::atomic<std::size_t> sent_{0};
};

// A frame of `kind` with `payload`, as the wire has it.
std::vector<unsigned char> WireFrame(std::uint32_t kind,
                                     const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> frame(16);
  const std::uint32_t fields[] = {0x324C4F5Au, kind, 1, static_cast<std::uint32_t>(payload.size())};
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < 4; ++i) frame[4 * f + i] = static_cast<unsigned char>(fields[f] >> (8 * i));
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

void MeasureFloods(const Options& options, const std::string& endpoint) {
  Table("floods of one frame kind that read nothing, each against a fresh server: its RSS");
  (void)options;
  struct Kind {
    const char* name;
    std::uint32_t kind;
    std::size_t payload;  // bytes after the nine zero bytes of a root request; pings none
    int count;
    bool marked;
    const char* budget;  // what docs/wire.md lets it hold
  };
  const Kind kinds[] = {
      {"64 connections sending pings", 10, 0, 64, true,
       "64 MiB of queued output (1 MiB per socket)"},
      {"96 connections sending root requests", 4, 0, 96, false,
       "64 MiB of queued output (1 MiB per socket)"},
      {"16 connections sending 1 MiB requests (served on the pool)", 4, 1 << 20, 16, false,
       "64 MiB arriving + 64 MiB waiting + 64 MiB queued + 1 MiB per running request"},
      {"8 connections sending 16 MiB requests (served on the pool)", 4, (16 << 20) - 9, 8, false,
       "64 MiB arriving + 64 MiB waiting + 64 MiB queued + 16 MiB per running request"},
  };
  for (const Kind& kind : kinds) {
    ServerUnderTest server(options.server);
    const ProcessSample idle = server.Settle();
    std::vector<unsigned char> payload;
    if (kind.kind == 4) payload.assign(9 + kind.payload, 0);
    long peak = idle.rssKib;
    int closed = 0;
    double sent = 0;
    {
      Flood flood(endpoint, WireFrame(kind.kind, payload), kind.count, kind.marked);
      const Clock::time_point end = Clock::now() + std::chrono::seconds(4);
      while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peak = std::max(peak, server.Sample().rssKib);
      }
      closed = flood.closed();
      sent = flood.sentMib();
    }
    const ProcessSample cut = server.Sample();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const ProcessSample after = server.Sample();
    Row(std::string(kind.name) + ", reading nothing",
        Kib(idle.rssKib) + " idle, " + Kib(peak) + " at the height (+" +
            Format("%.1f MiB", (peak - idle.rssKib) / 1024.0) + "), " + Kib(cut.rssKib) +
            " as cut, " + Kib(after.rssKib) + " 5 s after (" +
            Format("%.2fx idle", static_cast<double>(after.rssKib) / idle.rssKib) + "); " +
            std::to_string(closed) + " closed, " + Format("%.0f MiB sent", sent),
        std::string("growth <= 1.25x ") + kind.budget + "; after <= 2x idle");
  }
}

// 500 busy sockets, each calling get() every 1.5 ms: a load that saturates this machine.
void MeasureBusy(const Options& options) {
  Table("500 busy sockets beside a fresh client");
  const int samples = std::max(options.latencySamples / 4, 20);
  {
    ServerUnderTest server(options.server);
    const Latency idle = MeasureConnectGet(samples);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 500; ++i) {
      busy.emplace_back([&] {
        try {
          std::shared_ptr<IServer> client = IServer::Connect();
          ++ready;
          Clock::time_point next = Clock::now();
          while (!stop && client) {
            client->get();
            ++calls;
            next += std::chrono::microseconds(1500);
            std::this_thread::sleep_until(next);
          }
        } catch (const std::exception&) {
          ++ready;
        }
      });
    }
    while (ready < 500) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long calls_before = calls;
    const Clock::time_point start = Clock::now();
    const Latency under = MeasureConnectGet(samples);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long made = calls - calls_before;
    stop = true;
    for (std::thread& thread : busy) thread.join();
    Row("500 sockets each calling get() every 1.5 ms: fresh Connect+get",
        under.Text() + " against " + Format("%.0f us idle", idle.medianUs) + ", ratio " +
            Ratio(under, idle) + Format("; they made %.0f calls/s", made / seconds),
        "<= 3, no failure");
  }
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: tavk_soak [--only idle,silent,cycles,attacks,busy,floods] [--connections N]\n"
      "                 [--served M] [--latency-samples S] [--cycles C] [--cycle-threads T]\n"
      "                 [--sample-every K] [--nofile LIMIT] [--server PROGRAM]\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  const std::pair<const char*, int*> counts[] = {
      {"--connections", &options->connections},        {"--served", &options->served},
      {"--latency-samples", &options->latencySamples}, {"--cycles", &options->cycleCount},
      {"--cycle-threads", &options->cycleThreads},     {"--sample-every", &options->sampleEvery}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    bool known = false;
    for (const auto& count : counts) {
      if (arg != count.first) continue;
      *count.second = std::atoi(value.c_str());
      if (*count.second <= 0) return false;
      known = true;
    }
    if (known) continue;
    if (arg == "--only") {
      options->idle = value.find("idle") != std::string::npos;
      options->silent = value.find("silent") != std::string::npos;
      options->cycles = value.find("cycles") != std::string::npos;
      options->attacks = value.find("attacks") != std::string::npos;
      options->busy = value.find("busy") != std::string::npos;
      options->floods = value.find("floods") != std::string::npos;
    } else if (arg == "--nofile") {
      options->nofile = std::atol(value.c_str());
    } else if (arg == "--server") {
      options->server = value;
    } else {
      return false;
    }
  }
  return true;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return Usage();

  // A runtime directory of the run's own, so that no other server is met at the endpoint.
  std::string dir = (std::filesystem::temp_directory_path() / "tavk-soak-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "soak: mkdtemp failed\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string endpoint =
      qel::proglibs::zolv2::DefaultEndpoint(qel::iface::tavkscannererror::LogTag);

  Table("machine");
  Row("cores (nproc)", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  Row("load average at the start (1, 5, 15 min)", LoadAverage());
  Row("descriptor limits of the soak (the server inherits them)",
      RaiseDescriptorLimit(options.nofile));
  Row("server program", options.server);

  int status = 0;
  try {
    if (options.idle) MeasureIdle(options, endpoint);
    if (options.silent) MeasureSilent(options, endpoint);
    if (options.cycles) MeasureCycles(options);
    if (options.attacks) MeasureAttacks(options, endpoint);
    if (options.busy) MeasureBusy(options);
    if (options.floods) MeasureFloods(options, endpoint);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    status = 1;
  }
  std::printf("\nload average at the end: %s\n", LoadAverage().c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
