// The floors of a shared-memory lane beside the socket's: round trips between two processes
// (this one and a forked child), the sizes of a get() on the wire (a 25-byte request, a 20-byte
// reply), each way pinned cross-core and then both on one core, the ways taken in turn round
// after round so that they all see the same load.
//
//   shm-raw       one word each way in a shared mapping, both ends spinning: the limit
//   shm-ring      the lane's rings (frames as on the socket), both ends spinning
//   shm-lane      the rings with the lane's waiters: spin at most --spin-us, then sleep on the
//                 futex in the segment
//   shm-asleep    the rings, the waiters never spinning: every frame wakes a sleeper, the cost
//                 of a call to a callee that was asleep
//   socket        a blocking AF_UNIX socketpair: the socket floor
//   socket-spin   the same socket, each receive spinning non-blocking for at most --spin-us
//                 before it blocks
//   socket-busy   the same socket, receives spinning without bound
//   1MiB-socket   a 1 MiB request and a 4-byte reply over the blocking socket
//   1MiB-pieces   the same 1 MiB through the ring in pieces of half a ring, both ends spinning
//
// On one core the ways that spin without bound are left out: each would wait for the
// scheduler's time slice at every turn.
//
// Per way: the median and 99th percentile of every round trip of every round, the range of the
// rounds' medians, and the CPU time both processes spent per round trip (their CPU clocks over
// the timed round trips).
//
//   shm_pingpong [--rounds=N] [--iterations=N] [--cpus=A,B] [--spin-us=N] [--one-core-only]
//
// Linux only: it forks, pins with sched_setaffinity and maps a memfd.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/linux/socket_linux.h"
#include "os/shm_os.h"
#include "socket/shm/shm_channel.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestBytes = 25;  // a frame header and the 9 bytes of a get()
constexpr std::size_t kReplyBytes = 20;    // a frame header and a 4-byte reply
constexpr std::size_t kLargeBytes = 1024 * 1024;
constexpr int kWarmUp = 500;

struct Options {
  int rounds = 5;
  int iterations = 20000;
  int cpu_a = 2;
  int cpu_b = 3;
  long spin_us = std::chrono::duration_cast<std::chrono::microseconds>(zd::kDefaultShmSpin).count();
  bool one_core_only = false;
};

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(1);
  }
}

double CpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// What both processes share for one run: the segment (mapped before the fork), a socketpair.
struct Link {
  zd::SharedSegmentPtr segment;
  zd::SocketPtr client;  // the timing process's end
  zd::SocketPtr server;  // the child's end
  unsigned char* base() { return zd::SegmentBase(*segment); }
};

// One way of making a round trip: the child's loop (answers `count` round trips) and one round
// trip of the timing process. `large` says whether its request is the 1 MiB one.
struct Way {
  const char* name;
  bool large;
  // Spins without bound: on one core it would wait for the scheduler's slice every time.
  bool spins;
  std::function<void(Link&, int count)> serve;
  std::function<void(Link&)> call;
  std::function<void(Link&)> prepare;  // in the timing process, before the child starts
};

// --- one word each way --------------------------------------------------------------------

std::atomic<std::uint32_t>* Word(Link& link, int index) {
  return reinterpret_cast<std::atomic<std::uint32_t>*>(link.base() + index * 64);
}

std::uint32_t g_raw_sequence = 0;  // the timing process's count of round trips

void RawServe(Link& link, int count) {
  std::uint32_t seen = Word(link, 1)->load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    while (Word(link, 0)->load(std::memory_order_acquire) == seen) Pause();
    seen = Word(link, 0)->load(std::memory_order_acquire);
    Word(link, 1)->store(seen, std::memory_order_release);
  }
}

void RawCall(Link& link) {
  const std::uint32_t next = ++g_raw_sequence;
  Word(link, 0)->store(next, std::memory_order_release);
  while (Word(link, 1)->load(std::memory_order_acquire) != next) Pause();
}

// --- the rings ----------------------------------------------------------------------------

// Each process's end of the lane, made fresh for every run.
std::unique_ptr<zd::ShmChannel> g_channel;
std::chrono::nanoseconds g_spin{0};

zd::FrameHeader HeaderOf(zd::FrameKind kind, std::uint32_t tag, std::size_t total_bytes) {
  zd::FrameHeader header;
  header.kind = kind;
  header.tag = tag;
  header.length = static_cast<std::uint32_t>(total_bytes - zd::kFrameHeaderSize);
  return header;
}

void Expect(zd::ShmChannel& channel, zd::ShmChannel::Status status, const char* what) {
  if (status == zd::ShmChannel::Status::kDone) return;
  std::fprintf(stderr, "%s failed (%d): %s\n", what, static_cast<int>(status),
               channel.problem().c_str());
  std::exit(1);
}

Clock::time_point Far() { return Clock::now() + std::chrono::seconds(30); }

// The child's end, kept from its warm-up to its timed round trips (each child makes its own).
std::unique_ptr<zd::ShmChannel> g_server_channel;

void RingServe(Link& link, int count) {
  if (g_server_channel == nullptr) {
    g_server_channel.reset(new zd::ShmChannel(link.base(), zd::ShmDirection::kToClient, g_spin));
  }
  zd::ShmChannel& channel = *g_server_channel;
  zd::FrameHeader header;
  std::vector<unsigned char> payload;
  payload.reserve(kLargeBytes);
  std::vector<unsigned char> large;
  const unsigned char reply[kReplyBytes] = {};
  for (int i = 0; i < count; ++i) {
    // A large request comes in pieces; the last is a serial request.
    do {
      Expect(channel, channel.Receive(&header, &payload, Far()), "receiving a request");
      if (header.kind == zd::FrameKind::kRequest) {
        large.insert(large.end(), payload.begin(), payload.end());
      }
    } while (header.kind == zd::FrameKind::kRequest);
    large.clear();
    Expect(channel,
           channel.Send(HeaderOf(zd::FrameKind::kReply, header.tag, kReplyBytes), reply, Far()),
           "sending a reply");
  }
}

void RingPrepare(Link& link) {
  g_channel.reset(new zd::ShmChannel(link.base(), zd::ShmDirection::kToServer, g_spin));
}

void RingExchange(std::size_t request_bytes) {
  static std::vector<unsigned char> request(kLargeBytes);
  static std::vector<unsigned char> reply;
  // Pieces of half a ring, so that one is written while the other is read.
  constexpr std::size_t kPiece = zd::kShmRingBytes / 2 - zd::kFrameHeaderSize;
  std::size_t sent = 0;
  while (request_bytes - sent > kPiece + zd::kFrameHeaderSize) {
    zd::FrameHeader piece = HeaderOf(zd::FrameKind::kRequest, 1, kPiece + zd::kFrameHeaderSize);
    Expect(*g_channel, g_channel->Send(piece, request.data() + sent, Far()), "sending a piece");
    sent += kPiece;
  }
  const zd::FrameHeader last = HeaderOf(zd::FrameKind::kSerialRequest, 1, request_bytes - sent);
  Expect(*g_channel, g_channel->Send(last, request.data() + sent, Far()), "sending a request");
  zd::FrameHeader header;
  Expect(*g_channel, g_channel->Receive(&header, &reply, Far()), "receiving a reply");
}

// --- the socket ---------------------------------------------------------------------------

long g_socket_spin_ns = 0;  // < 0: spin without bound

// Receives exactly `size` bytes, spinning non-blocking for at most the spin budget per receive
// before it blocks.
void ReceiveExactly(zd::Socket& socket, unsigned char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    long n = zd::kWouldBlock;
    if (g_socket_spin_ns != 0) {
      const auto until = Clock::now() + std::chrono::nanoseconds(g_socket_spin_ns);
      for (unsigned round = 1;; ++round) {
        n = zd::ReceiveNow(socket, buffer + got, size - got);
        if (n != zd::kWouldBlock) break;
        if (g_socket_spin_ns > 0 && round % 16 == 0 && Clock::now() >= until) break;
      }
    }
    if (n == zd::kWouldBlock) n = zd::ReceiveSome(socket, buffer + got, size - got);
    if (n <= 0) {
      std::fprintf(stderr, "the socket broke\n");
      std::exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
}

void SocketServe(Link& link, std::size_t request_bytes, int count) {
  std::vector<unsigned char> request(request_bytes);
  const unsigned char reply[kReplyBytes] = {};
  for (int i = 0; i < count; ++i) {
    ReceiveExactly(*link.server, request.data(), request.size());
    zd::SendAll(*link.server, reply, sizeof reply, nullptr, 0);
  }
}

void SocketCall(Link& link, std::size_t request_bytes) {
  static std::vector<unsigned char> request(kLargeBytes);
  unsigned char reply[kReplyBytes];
  zd::SendAll(*link.client, request.data(), request_bytes, nullptr, 0);
  ReceiveExactly(*link.client, reply, sizeof reply);
}

// --- running ------------------------------------------------------------------------------

struct Result {
  std::vector<double> samples_us;     // every timed round trip of every round
  std::vector<double> round_medians;  // each round's median
  double cpu_seconds = 0;             // both processes, over the timed round trips
  long round_trips = 0;
};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// One run of `way`: this process on `client_cpu`, the child on `server_cpu`.
void RunOnce(const Way& way, const Options& options, int client_cpu, int server_cpu,
             Result* result) {
  const int timed = way.large ? std::max(options.iterations / 40, 50) : options.iterations;
  Link link;
  std::string error;
  link.segment = zd::CreateSegment(zd::kShmSegmentBytes, &error);
  if (link.segment == nullptr || !zd::MakeSocketPair(&link.client, &link.server)) {
    std::fprintf(stderr, "no segment or socketpair: %s\n", error.c_str());
    std::exit(1);
  }
  g_raw_sequence = 0;
  int cpu_pipe[2];
  if (::pipe(cpu_pipe) != 0) std::exit(1);
  Pin(client_cpu);
  if (way.prepare) way.prepare(link);
  const pid_t child = ::fork();
  if (child == 0) {
    Pin(server_cpu);
    way.serve(link, kWarmUp);
    const double start = CpuSeconds();
    way.serve(link, timed);
    const double spent = CpuSeconds() - start;
    if (::write(cpu_pipe[1], &spent, sizeof spent) != sizeof spent) _exit(1);
    _exit(0);
  }
  for (int i = 0; i < kWarmUp; ++i) way.call(link);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(timed));
  const double start = CpuSeconds();
  for (int i = 0; i < timed; ++i) {
    const auto t0 = Clock::now();
    way.call(link);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double spent = CpuSeconds() - start;
  double child_spent = 0;
  if (::read(cpu_pipe[0], &child_spent, sizeof child_spent) != sizeof child_spent) {
    std::fprintf(stderr, "the child of %s failed\n", way.name);
    std::exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(cpu_pipe[0]);
  ::close(cpu_pipe[1]);
  g_channel.reset();
  result->round_medians.push_back(Percentile(samples, 0.5));
  result->samples_us.insert(result->samples_us.end(), samples.begin(), samples.end());
  result->cpu_seconds += spent + child_spent;
  result->round_trips += timed;
}

std::vector<Way> Ways(const Options& options) {
  const auto spin = std::chrono::microseconds(options.spin_us);
  const auto ring = [](std::chrono::nanoseconds budget) {
    return [budget](Link& link) {
      g_spin = budget;
      RingPrepare(link);
    };
  };
  const auto socket_budget = [](long ns) { return [ns](Link&) { g_socket_spin_ns = ns; }; };
  const auto socket_serve = [](std::size_t bytes) {
    return [bytes](Link& link, int count) { SocketServe(link, bytes, count); };
  };
  const auto socket_call = [](std::size_t bytes) {
    return [bytes](Link& link) { SocketCall(link, bytes); };
  };
  const std::chrono::nanoseconds spinning = std::chrono::seconds(30);
  const auto small_exchange = [](Link&) { RingExchange(kRequestBytes); };
  return {
      {"shm-raw", false, true, RawServe, RawCall, nullptr},
      {"shm-ring", false, true, RingServe, small_exchange, ring(spinning)},
      {"shm-lane", false, false, RingServe, small_exchange, ring(spin)},
      {"shm-asleep", false, false, RingServe, small_exchange, ring(std::chrono::nanoseconds(0))},
      {"socket", false, false, socket_serve(kRequestBytes), socket_call(kRequestBytes),
       socket_budget(0)},
      {"socket-spin", false, false, socket_serve(kRequestBytes), socket_call(kRequestBytes),
       socket_budget(static_cast<long>(std::chrono::nanoseconds(spin).count()))},
      {"socket-busy", false, true, socket_serve(kRequestBytes), socket_call(kRequestBytes),
       socket_budget(-1)},
      {"1MiB-socket", true, false, socket_serve(kLargeBytes), socket_call(kLargeBytes),
       socket_budget(0)},
      {"1MiB-pieces", true, true, RingServe, [](Link&) { RingExchange(kLargeBytes); },
       ring(spinning)},
  };
}

void RunPlacement(const char* placement, const Options& options, int client_cpu, int server_cpu) {
  std::vector<Way> ways = Ways(options);
  if (client_cpu == server_cpu) {
    ways.erase(std::remove_if(ways.begin(), ways.end(), [](const Way& way) { return way.spins; }),
               ways.end());
  }
  std::vector<Result> results(ways.size());
  for (int round = 0; round < options.rounds; ++round) {
    // Each round starts with another way, so no way always runs first.
    for (std::size_t k = 0; k < ways.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % ways.size();
      RunOnce(ways[i], options, client_cpu, server_cpu, &results[i]);
    }
  }
  std::printf("\n%s (client on CPU %d, server on CPU %d), %d rounds\n", placement, client_cpu,
              server_cpu, options.rounds);
  std::printf("%-12s %10s %10s %21s %14s\n", "way", "median us", "p99 us", "round medians us",
              "CPU us/trip");
  for (std::size_t i = 0; i < ways.size(); ++i) {
    const Result& r = results[i];
    const auto range = std::minmax_element(r.round_medians.begin(), r.round_medians.end());
    std::printf("%-12s %10.2f %10.2f %10.2f to %7.2f %14.2f\n", ways[i].name,
                Percentile(r.samples_us, 0.5), Percentile(r.samples_us, 0.99), *range.first,
                *range.second, r.cpu_seconds * 1e6 / static_cast<double>(r.round_trips));
  }
  std::fflush(stdout);
}

bool Flag(const char* arg, const char* name, std::string* value) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return false;
  *value = arg + length;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (Flag(argv[i], "--rounds=", &value)) {
      options.rounds = std::atoi(value.c_str());
    } else if (Flag(argv[i], "--iterations=", &value)) {
      options.iterations = std::atoi(value.c_str());
    } else if (Flag(argv[i], "--spin-us=", &value)) {
      options.spin_us = std::atol(value.c_str());
    } else if (Flag(argv[i], "--cpus=", &value)) {
      if (std::sscanf(value.c_str(), "%d,%d", &options.cpu_a, &options.cpu_b) != 2) return 2;
    } else if (std::strcmp(argv[i], "--one-core-only") == 0) {
      options.one_core_only = true;
    } else {
      std::fprintf(stderr,
                   "usage: shm_pingpong [--rounds=N] [--iterations=N] [--cpus=A,B] "
                   "[--spin-us=N] [--one-core-only]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("spin budget of shm-lane and socket-spin: %ld us; %d round trips a run\n",
              options.spin_us, options.iterations);
  std::fflush(stdout);
  if (!options.one_core_only) {
    RunPlacement("cross-core", options, options.cpu_a, options.cpu_b);
  }
  RunPlacement("one core", options, options.cpu_a, options.cpu_a);
  return 0;
}
