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
#include "soak_parts.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/default_endpoint.h"

using namespace tavk_soak;  // NOLINT(google-build-using-namespace): the soak is built of them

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
      Flood flood(endpoint, FrameBytes(kind.kind, 1, payload), kind.count, kind.marked);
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
