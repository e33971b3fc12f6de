// tavk_server_figures: what one server core gives its clients when some of them flood it, keep
// it busy or idle, measured from outside. The example server (examples/server.cc --quiet) runs
// as a child process pinned to its own CPUs (--server-cpus), the fresh client that is timed on
// a CPU of its own (--client-cpu, this program's main thread) and the load on the others
// (--load-cpus: threads of this program, or a child process of it for real busy clients).
// Every figure starts a fresh server; with several --server programs the rounds alternate
// between them (the order swapped every round), so that their figures see the same load.
//
//   tavk_server_figures [--only floods,busy,pipeline,throughput,idle,hangup]
//       [--server NAME=PROGRAM]... [--server-cpus 0-3] [--client-cpu 4] [--load-cpus 5-14]
//       [--rounds R] [--samples S] [--connections N]
//
//   floods      a fresh client's Connect+get beside 1 and 64 raw connections (marked hello)
//               sending root requests or pings as fast as they can, reading every answer or
//               none; the server's resident memory above idle under them and 5 s after they
//               were cut; how the reading flooders shared the answers, and which were closed
//   busy        a fresh client beside 200 and 500 real clients each making a serial Report
//               every 1.5 ms, and beside 64 connections x 8 threads (lanes) doing the same
//   pipeline    500 serial get() requests sent in one write on one socket: until all answered
//   throughput  64 client connections calling get() back to back: calls/s in total with the
//               server on 4 CPUs, on 2, and on 8 (the clients on the load CPUs)
//   idle        an idle server's threads and context switches over 10 s, then the same and
//               the memory per connection with N idle connections (default 10 000)
//   hangup      a peer that hangs up during a 10 s get() (server --delay-get-ms 10000): the
//               server's CPU time over the 9 s that follow
//
// Prints markdown rows, each with the load average when it was taken.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "cpu_list.h"
#include "soak_parts.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/default_endpoint.h"

using namespace tavk_soak;  // NOLINT(google-build-using-namespace): the figures are built of them

namespace {

namespace module = qel::iface::tavkscannererror;

struct ServerProgram {
  std::string name;
  std::string path;
};

struct Options {
  bool floods = true;
  bool busy = true;
  bool pipeline = true;
  bool throughput = true;
  bool idle = true;
  bool hangup = true;
  std::vector<ServerProgram> servers;
  std::string serverCpus = "0-3";
  std::string clientCpu = "4";
  std::string loadCpus = "5-14";
  int rounds = 2;
  int samples = 8;
  int connections = 10000;
};

cpu_set_t Cpus(const std::string& list) {
  cpu_set_t set;
  if (!tavk_bench::ParseCpuList(list, &set)) throw std::runtime_error("bad CPU list " + list);
  return set;
}

void PinThisThread(const cpu_set_t& set) {
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The servers in the order of round `round`: the first goes first in even rounds.
std::vector<ServerProgram> InTurn(const std::vector<ServerProgram>& servers, int round) {
  std::vector<ServerProgram> order = servers;
  if (round % 2 == 1) std::reverse(order.begin(), order.end());
  return order;
}

void FigureRow(const std::string& figure, const std::string& server, const std::string& value) {
  std::printf("| %s | %s | %s | %s |\n", figure.c_str(), server.c_str(), value.c_str(),
              LoadAverage().c_str());
  std::fflush(stdout);
}

void FigureTable(const char* title) {
  std::printf("\n### %s\n\n| Figure | Server | Value | Load |\n|---|---|---|---|\n", title);
  std::fflush(stdout);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A fresh client's Connect+get times (µs) and its failures; three failures end the series,
// since each may have waited out the handshake's deadline.
struct Series {
  std::vector<double> us;
  int failures = 0;
  std::string firstProblem;

  void Take(int samples) {
    for (int i = 0; i < samples && failures < 3; ++i) {
      const Clock::time_point start = Clock::now();
      const std::string problem = ConnectGetRelease();
      const double elapsed =
          std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (problem.empty()) {
        us.push_back(elapsed);
      } else {
        ++failures;
        if (firstProblem.empty()) firstProblem = problem.substr(0, 200);
      }
    }
  }
  std::string Text() const {
    std::string text = us.empty() ? "" : Format("median %.0f us", Median(us));
    if (failures > 0) {
      text += (us.empty() ? "" : ", ") + std::to_string(us.size()) + " of " +
              std::to_string(us.size() + failures) + " served (" + firstProblem + ")";
    }
    return text;
  }
};

std::string RatioText(const Series& under, const Series& idle) {
  const double base = Median(idle.us);
  if (under.us.empty()) return "no client served";
  return Format("%.2fx", base > 0 ? Median(under.us) / base : 0);
}

double MiB(long kib) { return kib / 1024.0; }

// User and system CPU time of a whole process so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of every thread of a process so far (voluntary and not), and the names of
// its threads with their counts.
struct Switches {
  long total = 0;
  std::string threads;
};

Switches ContextSwitches(pid_t pid) {
  Switches switches;
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "status");
    std::stringstream status;
    status << "\n" << in.rdbuf();
    switches.total += StatusField(status.str(), "voluntary_ctxt_switches") +
                      StatusField(status.str(), "nonvoluntary_ctxt_switches");
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size();) {
    std::size_t j = i;
    while (j < names.size() && names[j] == names[i]) ++j;
    switches.threads += (switches.threads.empty() ? "" : ", ") + names[i] +
                        (j - i > 1 ? " x" + std::to_string(j - i) : "");
    i = j;
  }
  return switches;
}

// Samples a process's resident memory every 50 ms while it lives; the highest so far.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;
  ~PeakRss() {
    stop_ = true;
    thread_.join();
  }
  long Kib() const { return peak_; }

 private:
  void Run() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), SampleProcess(pid_).rssKib);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Counts the frames in a stream of bytes read from a server, however the reads cut it.
class FrameCounter {
 public:
  void Feed(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
      if (skip_ > 0) {
        const std::size_t n = std::min<std::size_t>(skip_, size);
        skip_ -= n;
        bytes += n;
        size -= n;
        continue;
      }
      const std::size_t n = std::min(kFrameHeaderBytes - have_, size);
      std::memcpy(header_ + have_, bytes, n);
      have_ += n;
      bytes += n;
      size -= n;
      if (have_ < kFrameHeaderBytes) continue;
      have_ = 0;
      skip_ = GetU32(header_ + 12);
      ++frames_;
    }
  }
  long frames() const { return frames_; }

 private:
  unsigned char header_[kFrameHeaderBytes] = {};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;
  long frames_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Floods: raw connections, each on a thread of its own on the load CPUs, sending one kind of
// frame as fast as the socket takes it; a reading one takes every answer as it comes.

enum class FloodKind { kRoot, kPing };

class Flood {
 public:
  Flood(const std::string& endpoint, FloodKind kind, bool reading, int count, const cpu_set_t& cpus)
      : raw_(endpoint), reading_(reading), cpus_(cpus) {
    std::vector<unsigned char> burst;
    for (std::uint32_t tag = 1; tag <= 256; ++tag) {
      const std::vector<unsigned char> frame =
          kind == FloodKind::kRoot ? FrameBytes(4, tag, std::vector<unsigned char>(9, 0))
                                   : FrameBytes(10, tag);
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    burst_ = std::move(burst);
    peers_.resize(count);
    for (Peer& peer : peers_) {
      peer.fd = raw_.OpenOne(/*hello=*/true, /*marked=*/true);
      if (peer.fd >= 0) ++opened_;
    }
    start_ = Clock::now();
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) threads_.emplace_back([this, &peer] { Run(&peer); });
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { Cut(); }

  // Ends the flood: every connection is closed.
  void Cut() {
    if (seconds_ < 0) seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) close(peer.fd);
      peer.fd = -1;
    }
  }

  // After Cut: how many the server closed, and how the answers were shared.
  std::string Text() const {
    int closed = 0;
    std::vector<double> answers;
    for (const Peer& peer : peers_) {
      if (peer.closedAfter >= 0) ++closed;
      answers.push_back(static_cast<double>(peer.answers));
    }
    std::string text =
        std::to_string(opened_) + " opened, " + std::to_string(closed) + " closed by the server";
    if (closed > 0) {
      double first = 1e9;
      for (const Peer& peer : peers_) {
        if (peer.closedAfter >= 0) first = std::min(first, peer.closedAfter);
      }
      text += Format(" (first after %.1f s)", first);
    }
    if (!reading_ || answers.empty()) return text;
    double total = 0;
    for (double a : answers) total += a;
    const double mean = total / static_cast<double>(answers.size());
    text += Format("; answers/s: total %.0f", seconds_ > 0 ? total / seconds_ : 0);
    if (answers.size() > 1) {
      text += Format(", per flooder min %.0f",
                     *std::min_element(answers.begin(), answers.end()) / seconds_) +
              Format(", median %.0f", Median(answers) / seconds_) +
              Format(", max %.0f", *std::max_element(answers.begin(), answers.end()) / seconds_) +
              Format("; slowest over fair share %.2f",
                     mean > 0 ? *std::min_element(answers.begin(), answers.end()) / mean : 0);
    }
    return text;
  }

 private:
  struct Peer {
    int fd = -1;
    long answers = 0;
    double closedAfter = -1;  // seconds from the start, once the server closed it
  };

  void Run(Peer* peer) {
    PinThisThread(cpus_);
    const int flags = fcntl(peer->fd, F_GETFL);
    fcntl(peer->fd, F_SETFL, flags | O_NONBLOCK);
    FrameCounter counter;
    std::vector<unsigned char> in(64 * 1024);
    std::size_t sent = 0;  // of the current burst
    bool gone = false;
    while (!stop_ && !gone) {
      pollfd polled{peer->fd, static_cast<short>(POLLOUT | (reading_ ? POLLIN : 0)), 0};
      if (poll(&polled, 1, 20) <= 0) continue;
      if (polled.revents & POLLIN) {
        for (;;) {
          const ssize_t n = recv(peer->fd, in.data(), in.size(), 0);
          if (n > 0) {
            counter.Feed(in.data(), static_cast<std::size_t>(n));
            continue;
          }
          gone = n == 0 || (errno != EAGAIN && errno != EINTR);
          break;
        }
      }
      if (!gone && (polled.revents & POLLOUT)) {
        const ssize_t n = send(peer->fd, burst_.data() + sent, burst_.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent = (sent + static_cast<std::size_t>(n)) % burst_.size();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          gone = true;
        }
      }
      if (polled.revents & (POLLHUP | POLLERR)) gone = true;
    }
    peer->answers = counter.frames();
    if (gone) peer->closedAfter = std::chrono::duration<double>(Clock::now() - start_).count();
  }

  RawConnections raw_;
  const bool reading_;
  const cpu_set_t cpus_;
  std::vector<unsigned char> burst_;
  std::vector<Peer> peers_;  // each written by its thread only, read after Cut
  int opened_ = 0;
  Clock::time_point start_;
  double seconds_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void MeasureFloods(const Options& options, const std::string& endpoint) {
  FigureTable("floods: a fresh client beside raw connections flooding the server");
  const cpu_set_t serverCpus = Cpus(options.serverCpus);
  const cpu_set_t loadCpus = Cpus(options.loadCpus);
  struct Kind {
    const char* name;
    FloodKind kind;
    bool reading;
  };
  const Kind kinds[] = {{"root requests, read", FloodKind::kRoot, true},
                        {"root requests, not read", FloodKind::kRoot, false},
                        {"pings, read", FloodKind::kPing, true},
                        {"pings, not read", FloodKind::kPing, false}};
  for (const int count : {1, 64}) {
    for (const Kind& kind : kinds) {
      const std::string figure = std::to_string(count) + " x " + kind.name;
      for (int round = 0; round < options.rounds; ++round) {
        for (const ServerProgram& program : InTurn(options.servers, round)) {
          ServerUnderTest server(program.path, {}, &serverCpus);
          Series warm;
          warm.Take(options.samples);
          Series idle;
          idle.Take(options.samples);
          const long idleKib = server.Settle().rssKib;
          Series under;
          long peakKib = 0;
          std::string flooders;
          {
            PeakRss peak(server.pid());
            Flood flood(endpoint, kind.kind, kind.reading, count, loadCpus);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const Clock::time_point began = Clock::now();
            under.Take(options.samples);
            // At least 3 s of flood, so that its memory is there to see.
            std::this_thread::sleep_until(began + std::chrono::seconds(3));
            flood.Cut();
            peakKib = peak.Kib();
            flooders = flood.Text();
          }
          std::this_thread::sleep_for(std::chrono::seconds(5));
          const long afterKib = server.Sample().rssKib;
          FigureRow(figure + ", round " + std::to_string(round + 1), program.name,
                    "fresh Connect+get " + under.Text() + " against " +
                        Format("%.0f us idle: ", Median(idle.us)) + RatioText(under, idle) +
                        Format("; RSS idle %.1f MiB", MiB(idleKib)) +
                        Format(", +%.1f MiB under the flood", MiB(peakKib - idleKib)) +
                        Format(", +%.1f MiB 5 s after the cut", MiB(afterKib - idleKib)) +
                        "; flooders: " + flooders);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Busy real clients, in a child process of this program on the load CPUs (so that the timed
// client's runtime shares nothing with theirs): each makes a serial Report every 1.5 ms.

// The child's side: `connections` clients with `threads` callers each. Prints "ready" once all
// are connected, and "calls N in S s" when SIGTERM stops it.
int RunBusyLoad(int connections, int threads) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < connections; ++c) {
    std::shared_ptr<IServer> client;
    std::shared_ptr<IErrorServer> errors;
    try {
      client = IServer::Connect();
      errors = client ? client->get() : nullptr;
    } catch (const std::exception&) {
    }
    if (!errors) {
      ++failed;
      continue;
    }
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, client, errors] {
        ++ready;
        Clock::time_point next = Clock::now();
        while (!stop) {
          errors->Report(4711, "busy");
          ++calls;
          next += std::chrono::microseconds(1500);
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  while (ready < static_cast<int>(callers.size()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("ready %d callers, %d connections failed\n", ready.load(), failed.load());
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  const long before = calls;
  int signal = 0;
  sigwait(&signals, &signal);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long made = calls - before;
  stop = true;
  for (std::thread& caller : callers) caller.join();
  std::printf("calls %.0f per second\n", seconds > 0 ? made / seconds : 0);
  std::fflush(stdout);
  return 0;
}

void MeasureBusy(const Options& options) {
  FigureTable(
      "busy clients: a fresh client beside real clients each making a serial Report "
      "every 1.5 ms");
  const cpu_set_t serverCpus = Cpus(options.serverCpus);
  const cpu_set_t loadCpus = Cpus(options.loadCpus);
  struct Load {
    const char* name;
    int connections;
    int threads;
  };
  const Load loads[] = {{"200 busy serial sockets", 200, 1},
                        {"500 busy serial sockets", 500, 1},
                        {"64 connections x 8 lanes", 64, 8}};
  const int rounds = std::max(options.rounds, 3);
  for (const Load& load : loads) {
    // Per server: every round's idle and loaded samples, pooled.
    std::vector<Series> idle(options.servers.size()), under(options.servers.size());
    std::vector<std::string> notes(options.servers.size());
    for (int round = 0; round < rounds; ++round) {
      for (const ServerProgram& program : InTurn(options.servers, round)) {
        const std::size_t s = static_cast<std::size_t>(
            std::find_if(options.servers.begin(), options.servers.end(),
                         [&](const ServerProgram& p) { return p.name == program.name; }) -
            options.servers.begin());
        ServerUnderTest server(program.path, {}, &serverCpus);
        Series warm;
        warm.Take(options.samples);
        idle[s].Take(options.samples);
        std::unique_ptr<tavk_test::ChildProcess> child = StartPinned(&loadCpus, [&] {
          return tavk_test::ChildProcess::Start(
              std::filesystem::read_symlink("/proc/self/exe").string(),
              {"--busy-load", std::to_string(load.connections), std::to_string(load.threads)});
        });
        const std::optional<std::string> ready =
            child->WaitForLine("ready", std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpu0 = CpuSeconds(server.pid());
        const Clock::time_point t0 = Clock::now();
        Series loaded;
        loaded.Take(options.samples);
        const double cores = (CpuSeconds(server.pid()) - cpu0) /
                             std::chrono::duration<double>(Clock::now() - t0).count();
        const long threads = server.Sample().threads;
        child->Signal(SIGTERM);
        const std::optional<std::string> calls =
            child->WaitForLine("calls", std::chrono::seconds(30));
        child->Wait(std::chrono::seconds(10));
        under[s].us.insert(under[s].us.end(), loaded.us.begin(), loaded.us.end());
        under[s].failures += loaded.failures;
        if (under[s].firstProblem.empty()) under[s].firstProblem = loaded.firstProblem;
        FigureRow(std::string(load.name) + ", round " + std::to_string(round + 1), program.name,
                  "fresh Connect+get " + loaded.Text() +
                      Format(", idle %.0f us", Median(idle[s].us)) +
                      Format("; server %.2f cores", cores) + ", " + std::to_string(threads) +
                      " threads; load: " + (ready ? *ready : "not ready in 60 s") + ", " +
                      (calls ? *calls : "no count"));
      }
    }
    for (std::size_t s = 0; s < options.servers.size(); ++s) {
      FigureRow(std::string(load.name) + ", " + std::to_string(rounds) + " rounds",
                options.servers[s].name,
                "loaded " + under[s].Text() + " over idle " + idle[s].Text() + ": " +
                    RatioText(under[s], idle[s]));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// One raw connection that makes real calls: the root request gives the server object's id,
// then get() requests name it (object id, module 0, method get).

class RawCaller {
 public:
  explicit RawCaller(const std::string& endpoint) : raw_(endpoint) {
    fd_ = raw_.OpenOne(/*hello=*/true);
    if (fd_ < 0) throw std::runtime_error("a raw connection was not welcomed");
    SendAll(FrameBytes(4, 1, std::vector<unsigned char>(9, 0)));
    std::vector<unsigned char> reply = ReadFrame();
    if (reply.size() < 4) throw std::runtime_error("the root reply has no object id");
    objectId_ = GetU32(reply.data());
  }
  RawCaller(const RawCaller&) = delete;
  RawCaller& operator=(const RawCaller&) = delete;
  ~RawCaller() { HangUp(); }

  // `count` serial get() requests, tags from 2 on.
  std::vector<unsigned char> SerialGets(int count) const {
    std::vector<unsigned char> payload;
    PutU32(payload, objectId_);
    payload.push_back(0);
    PutU32(payload, static_cast<std::uint32_t>(module::MethodGet));
    std::vector<unsigned char> out;
    for (int i = 0; i < count; ++i) {
      const std::vector<unsigned char> frame =
          FrameBytes(9, static_cast<std::uint32_t>(i + 2), payload);
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  }

  void SendAll(const std::vector<unsigned char>& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads until `frames` frames have come, or `limit` passed; the frames that came.
  long Answers(long frames, std::chrono::seconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    FrameCounter counter;
    std::vector<unsigned char> in(64 * 1024);
    while (counter.frames() < frames && Clock::now() < end) {
      pollfd polled{fd_, POLLIN, 0};
      if (poll(&polled, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, in.data(), in.size(), 0);
      if (n <= 0) break;
      counter.Feed(in.data(), static_cast<std::size_t>(n));
    }
    return counter.frames();
  }

  void HangUp() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::vector<unsigned char> ReadFrame() {
    unsigned char header[kFrameHeaderBytes];
    ReadExactly(header, sizeof header);
    std::vector<unsigned char> payload(std::min<std::uint32_t>(GetU32(header + 12), 1 << 20));
    ReadExactly(payload.data(), payload.size());
    return payload;
  }
  void ReadExactly(unsigned char* out, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = recv(fd_, out + got, size - got, 0);
      if (n <= 0) throw std::runtime_error("the server closed the raw connection");
      got += static_cast<std::size_t>(n);
    }
  }

  RawConnections raw_;
  int fd_ = -1;
  std::uint32_t objectId_ = 0;
};

void MeasurePipeline(const Options& options, const std::string& endpoint) {
  FigureTable("serial requests sent in one write on one socket");
  const cpu_set_t serverCpus = Cpus(options.serverCpus);
  for (const int count : {500}) {
    for (int round = 0; round < options.rounds; ++round) {
      for (const ServerProgram& program : InTurn(options.servers, round)) {
        ServerUnderTest server(program.path, {}, &serverCpus);
        RawCaller caller(endpoint);
        const std::vector<unsigned char> requests = caller.SerialGets(count);
        const Clock::time_point start = Clock::now();
        std::thread sender([&] { caller.SendAll(requests); });
        const long answered = caller.Answers(count, std::chrono::seconds(60));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        sender.join();
        FigureRow(std::to_string(count) + " serial get() in one write, round " +
                      std::to_string(round + 1),
                  program.name,
                  std::to_string(answered) + " answered in " + Format("%.3f s", seconds));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Throughput: threads of this program on the load CPUs, each over a connection of its own,
// calling get() back to back (each holds one error-server reference, so every get() is one
// round trip).

double CallsPerSecond(int connections, const cpu_set_t& cpus, std::chrono::milliseconds span) {
  std::atomic<bool> stop{false};
  std::atomic<bool> counting{false};
  std::atomic<long> calls{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < connections; ++i) {
    callers.emplace_back([&] {
      PinThisThread(cpus);
      try {
        std::shared_ptr<IServer> client = IServer::Connect();
        std::shared_ptr<IErrorServer> held = client ? client->get() : nullptr;
        ++ready;
        while (!stop && held) {
          if (client->get() && counting) ++calls;
        }
      } catch (const std::exception&) {
        ++ready;
      }
    });
  }
  while (ready < connections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pools have grown
  counting = true;
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(span);
  const long made = calls;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (std::thread& caller : callers) caller.join();
  return made / seconds;
}

void MeasureThroughput(const Options& options) {
  FigureTable("throughput: 64 client connections calling get() back to back");
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  struct Setting {
    std::string serverCpus;
    std::string clientCpus;
  };
  std::vector<Setting> settings = {{"0-3", options.loadCpus}, {"0-1", options.loadCpus}};
  // 8 server CPUs want 8 more for the clients; with fewer free, the clients get what is left.
  if (cpus >= 12) settings.push_back({"0-7", "8-" + std::to_string(std::min<long>(cpus, 16) - 1)});
  for (int round = 0; round < options.rounds; ++round) {
    for (const ServerProgram& program : InTurn(options.servers, round)) {
      std::vector<Setting> order = settings;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const Setting& setting : order) {
        const cpu_set_t serverCpus = Cpus(setting.serverCpus);
        const cpu_set_t clientCpus = Cpus(setting.clientCpus);
        ServerUnderTest server(program.path, {}, &serverCpus);
        const double cpu0 = CpuSeconds(server.pid());
        const Clock::time_point t0 = Clock::now();
        const double rate = CallsPerSecond(64, clientCpus, std::chrono::seconds(3));
        const double cores = (CpuSeconds(server.pid()) - cpu0) /
                             std::chrono::duration<double>(Clock::now() - t0).count();
        FigureRow("server on CPUs " + setting.serverCpus + ", clients on " + setting.clientCpus +
                      ", round " + std::to_string(round + 1),
                  program.name,
                  Format("%.0f calls/s", rate) + Format(", server %.2f cores", cores) + ", " +
                      std::to_string(server.Sample().threads) + " threads");
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What an idle server costs.

void MeasureIdleCost(const Options& options, const std::string& endpoint) {
  FigureTable("idle cost");
  const cpu_set_t serverCpus = Cpus(options.serverCpus);
  for (const ServerProgram& program : options.servers) {
    ServerUnderTest server(program.path, {}, &serverCpus);
    Series warm;
    warm.Take(20);
    const ProcessSample zero = server.Settle(std::chrono::milliseconds(300));
    // The pool's threads beyond its idle ones leave after its idle time: wait them out.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const ProcessSample rested = server.Settle();
    const Switches s0 = ContextSwitches(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const Switches s1 = ContextSwitches(server.pid());
    FigureRow("idle server: threads, context switches in 10 s", program.name,
              std::to_string(rested.threads) + " threads (" + s1.threads + "), " +
                  std::to_string(s1.total - s0.total) + " context switches");
    RawConnections mass(endpoint);
    const RawConnections::Outcome outcome = mass.Open(options.connections, /*hello=*/true);
    const ProcessSample held = server.Settle();
    const Switches h0 = ContextSwitches(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const Switches h1 = ContextSwitches(server.pid());
    FigureRow(std::to_string(options.connections) + " idle connections after the hello",
              program.name,
              std::to_string(outcome.opened) + " held, " +
                  Format("%.2f KiB each",
                         outcome.opened > 0
                             ? static_cast<double>(held.rssKib - zero.rssKib) / outcome.opened
                             : 0) +
                  ", " + std::to_string(held.threads) + " threads, " +
                  std::to_string(h1.total - h0.total) + " context switches in 10 s");
  }
}

// ---------------------------------------------------------------------------------------------
// A peer that hangs up while its serial request runs in the implementation.

void MeasureHangUp(const Options& options, const std::string& endpoint) {
  FigureTable("a peer that hangs up during a 10 s get()");
  const cpu_set_t serverCpus = Cpus(options.serverCpus);
  for (int round = 0; round < options.rounds; ++round) {
    for (const ServerProgram& program : InTurn(options.servers, round)) {
      ServerUnderTest server(program.path, {"--delay-get-ms", "10000"}, &serverCpus);
      RawCaller caller(endpoint);
      caller.SendAll(caller.SerialGets(1));
      const bool started = server.WaitForLine("server: get() started", std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      caller.HangUp();
      const double cpu0 = CpuSeconds(server.pid());
      const Clock::time_point t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(9));
      const double cores = (CpuSeconds(server.pid()) - cpu0) /
                           std::chrono::duration<double>(Clock::now() - t0).count();
      FigureRow("hang-up during the call, round " + std::to_string(round + 1), program.name,
                std::string(started ? "" : "(get() not seen to start) ") +
                    Format("server CPU %.1f%% of a core over the 9 s after it", cores * 100));
    }
  }
}

// ---------------------------------------------------------------------------------------------

int Usage() {
  std::fprintf(stderr,
               "usage: tavk_server_figures [--only floods,busy,pipeline,throughput,idle,hangup]\n"
               "    [--server NAME=PROGRAM]... [--server-cpus LIST] [--client-cpu CPU]\n"
               "    [--load-cpus LIST] [--rounds R] [--samples S] [--connections N]\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--only") {
      options->floods = value.find("floods") != std::string::npos;
      options->busy = value.find("busy") != std::string::npos;
      options->pipeline = value.find("pipeline") != std::string::npos;
      options->throughput = value.find("throughput") != std::string::npos;
      options->idle = value.find("idle") != std::string::npos;
      options->hangup = value.find("hangup") != std::string::npos;
    } else if (arg == "--server") {
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos) return false;
      options->servers.push_back({value.substr(0, equals), value.substr(equals + 1)});
    } else if (arg == "--server-cpus") {
      options->serverCpus = value;
    } else if (arg == "--client-cpu") {
      options->clientCpu = value;
    } else if (arg == "--load-cpus") {
      options->loadCpus = value;
    } else if (arg == "--rounds" || arg == "--samples" || arg == "--connections") {
      const int number = std::atoi(value.c_str());
      if (number <= 0) return false;
      (arg == "--rounds"    ? options->rounds
       : arg == "--samples" ? options->samples
                            : options->connections) = number;
    } else {
      return false;
    }
  }
  if (options->servers.empty()) options->servers.push_back({"this", TAVK_SERVER_PROGRAM});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--busy-load")
    return RunBusyLoad(std::atoi(argv[2]), std::atoi(argv[3]));
  Options options;
  if (!ParseOptions(argc, argv, &options)) return Usage();

  std::string dir = (std::filesystem::temp_directory_path() / "tavk-figures-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "server figures: mkdtemp failed\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  unsetenv("ZOLV2_ENDPOINT");
  const std::string endpoint = qel::proglibs::zolv2::DefaultEndpoint(module::LogTag);

  int status = 0;
  try {
    const cpu_set_t clientCpu = Cpus(options.clientCpu);
    PinThisThread(clientCpu);
    FigureTable("machine");
    FigureRow("cores (nproc)", "", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    FigureRow("CPUs: server, fresh client, load", "",
              options.serverCpus + "; " + options.clientCpu + "; " + options.loadCpus);
    FigureRow("descriptor limits (the server inherits them)", "", RaiseDescriptorLimit(0));
    for (const ServerProgram& program : options.servers)
      FigureRow("server program", program.name, program.path);
    if (options.idle) MeasureIdleCost(options, endpoint);
    if (options.hangup) MeasureHangUp(options, endpoint);
    if (options.pipeline) MeasurePipeline(options, endpoint);
    if (options.floods) MeasureFloods(options, endpoint);
    if (options.busy) MeasureBusy(options);
    if (options.throughput) MeasureThroughput(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server figures: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
