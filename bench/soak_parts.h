// The pieces the server benchmarks share (tavk_soak, tavk_server_figures): the example server
// as a child process read through /proc, connections opened by hand over the wire, a fresh
// client's Connect+get timed, and the markdown rows they print. Linux only.
//
// ServerUnderTest owns its child and ends it when it goes; RawConnections owns its descriptors.
// Both are thread-compatible: one thread drives each (Sample may be called from any thread).
#ifndef TAVKSCANNERERROR_BENCH_SOAK_PARTS_H_
#define TAVKSCANNERERROR_BENCH_SOAK_PARTS_H_

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror/module_constants.h"

namespace tavk_soak {

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
using Clock = std::chrono::steady_clock;

inline void Row(const std::string& figure, const std::string& value,
                const std::string& target = "") {
  std::printf("| %s | %s | %s |\n", figure.c_str(), value.c_str(), target.c_str());
}

inline void Table(const char* title) {
  std::printf("\n### %s\n\n| Figure | Value | Target |\n|---|---|---|\n", title);
}

inline std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

inline std::string Kib(long kib) { return std::to_string(kib) + " KiB"; }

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

inline long StatusField(const std::string& status, const char* name) {
  const std::size_t at = status.find(std::string("\n") + name);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name) + 2);
}

inline ProcessSample SampleProcess(pid_t pid) {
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
inline std::string DescriptorLimitsOf(pid_t pid) {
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
inline std::string RaiseDescriptorLimit(long wanted) {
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

// Runs `start` (which starts a child process) with this thread's CPUs set to `cpus`, when
// given, so that the child inherits them; this thread's own mask is put back afterwards.
template <typename Start>
auto StartPinned(const cpu_set_t* cpus, Start start) -> decltype(start()) {
  cpu_set_t own;
  const bool pin = cpus != nullptr && sched_getaffinity(0, sizeof own, &own) == 0;
  if (pin && sched_setaffinity(0, sizeof *cpus, cpus) != 0)
    throw std::runtime_error(std::string("sched_setaffinity: ") + std::strerror(errno));
  struct Restore {
    bool pin;
    cpu_set_t own;
    ~Restore() {
      if (pin) sched_setaffinity(0, sizeof own, &own);
    }
  } restore{pin, own};
  return start();
}

class ServerUnderTest {
 public:
  // With `cpus`, the server runs on those CPUs only: it is started with that mask, so every
  // thread it makes has it too (and a server that sizes itself by its mask sees it).
  explicit ServerUnderTest(const std::string& program, std::vector<std::string> args = {},
                           const cpu_set_t* cpus = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    errors_ = fds[0];
    // Only the main thread runs while the child is started, so nothing else writes to the
    // borrowed standard error meanwhile; dup2 leaves the child's copy open across exec.
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(fds[1], STDERR_FILENO);
    try {
      args.insert(args.begin(), "--quiet");
      child_ = StartPinned(cpus, [&] { return tavk_test::ChildProcess::Start(program, args); });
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

  // Waits for a line of the server's standard output that begins with `prefix`.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    return child_->WaitForLine(prefix, timeout).has_value();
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
// Frames written by hand (docs/wire.md): a 16-byte header of four little-endian words, magic,
// kind, tag and length, then the payload.

constexpr std::uint32_t kFrameMagic = 0x324C4F5Au;  // "ZOL2"
constexpr std::size_t kFrameHeaderBytes = 16;

inline void PutU32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back((value >> shift) & 0xFF);
}

inline std::uint32_t GetU32(const unsigned char* in) {
  return in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

inline std::vector<unsigned char> FrameBytes(std::uint32_t kind, std::uint32_t tag,
                                             const std::vector<unsigned char>& payload = {}) {
  std::vector<unsigned char> frame;
  PutU32(frame, kFrameMagic);
  PutU32(frame, kind);
  PutU32(frame, tag);
  PutU32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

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

  // One connection of our own, welcomed when `hello`; -1 when it cannot be had. A `marked`
  // hello says this peer knows the runtime's own frames (pings among them).
  int OpenOne(bool hello, bool marked = false) const {
    std::string problem;
    const int fd = Connect(&problem);
    if (fd < 0 || !hello || SayHello(fd, HelloFrame(marked), &problem) == kWelcome) return fd;
    close(fd);
    return -1;
  }

 private:
  static constexpr std::uint32_t kHello = 1;
  static constexpr std::uint32_t kWelcome = 2;
  static constexpr std::uint32_t kRefusal = 3;
  static constexpr int kFailed = -1;
  static constexpr int kClosed = -2;

  static void PutText(std::vector<unsigned char>& out, const std::string& text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }

  // The hello the module's own client sends: protocol 1, the log tag, the module list, and
  // when `marked` the runtime frames' mark as one more entry of that list.
  static std::vector<unsigned char> HelloFrame(bool marked = false) {
    namespace module = qel::iface::tavkscannererror;
    static const std::string kMark("\0zolv2 runtime frames 1", 23);
    std::vector<unsigned char> payload;
    PutU32(payload, 1);
    PutText(payload, module::LogTag);
    PutU32(payload, static_cast<std::uint32_t>(std::size(module::ModuleList) + (marked ? 1 : 0)));
    for (const char* name : module::ModuleList) PutText(payload, name);
    if (marked) PutText(payload, kMark);
    return FrameBytes(kHello, 0, payload);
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
    const std::uint32_t kind = GetU32(header + 4);
    // The welcome's payload (its ticket, the mark's word) is taken too, so that whatever is
    // read next begins with a frame.
    unsigned char ticket[64];
    for (std::uint32_t left = kind == kWelcome ? std::min<std::uint32_t>(GetU32(header + 12), 64)
                                               : 0;
         left > 0;) {
      const ssize_t n = recv(fd, ticket, left, 0);
      if (n <= 0) break;
      left -= static_cast<std::uint32_t>(n);
    }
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
inline std::string ConnectGetRelease() {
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

inline Latency MeasureConnectGet(int samples) {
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

inline std::string Ratio(const Latency& under, const Latency& idle) {
  return Format("%.2f", idle.medianUs > 0 ? under.medianUs / idle.medianUs : 0);
}

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace tavk_soak

#endif  // TAVKSCANNERERROR_BENCH_SOAK_PARTS_H_
