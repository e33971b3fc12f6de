// get() of the example server against a raw loopback TCP ping-pong of the same sizes, both
// across processes on Windows (under Wine: scripts/wine/get-bench.sh runs it). Two modes:
//
//   get_win_bench echo             the raw peer: listens on 127.0.0.1, prints its port, and
//                                  answers every 25 bytes with 20 (a get()'s frames on the wire)
//   get_win_bench PORT [ROUNDS]    the client, with the example server running at its default
//                                  endpoint and the echo peer at PORT
//   get_win_bench calls COUNT      COUNT serial get()s and nothing else, for counting what one
//                                  call asks of the Wine server (scripts/wine/count-requests.sh)
//
// The client holds one error-server reference, so each get() is one round trip. It prints, for
// 1 thread, the medians and 99th percentiles of a raw round trip and a get() taken in turn
// (both see the same load), then taken in batches of a hundred back to back, then in turn each
// after 10 ms of quiet (ROUNDS / 10 of them, at least 50), and for 8 threads the calls per second
// of 8 raw connections and of 8 threads on one proxy, each phase timed as a whole. With
// ZOLV2_SHM_LANES=1 in the environment of both processes the get()s go through the shared-memory
// lane; the raw floor stays the socket's.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "win_loopback.h"

namespace {

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
using Clock = std::chrono::steady_clock;

constexpr int kRequestBytes = 16 + 9;  // a frame header and get()'s request
constexpr int kReplyBytes = 16 + 4;    // a frame header and its reply

using tavk_bench::Exactly;
using tavk_bench::Loopback;
using tavk_bench::Tcp;

int Echo() {
  SOCKET listener = Tcp();
  sockaddr_in address = Loopback(0);
  int length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    SOCKET peer = ::accept(listener, nullptr, nullptr);
    if (peer == INVALID_SOCKET) return 1;
    std::thread([peer] {
      char request[kRequestBytes];
      char reply[kReplyBytes] = {};
      while (Exactly(peer, request, kRequestBytes, false) &&
             Exactly(peer, reply, kReplyBytes, true)) {
      }
      ::closesocket(peer);
    }).detach();
  }
}

SOCKET ConnectEcho(unsigned short port) {
  SOCKET s = Tcp();
  const sockaddr_in address = Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "get_win_bench: no echo peer at port %u\n", port);
    std::exit(1);
  }
  return s;
}

bool RawRoundTrip(SOCKET s) {
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  return Exactly(s, request, kRequestBytes, true) && Exactly(s, reply, kReplyBytes, false);
}

// The sample below which `fraction` of them lie.
double Quantile(std::vector<double> samples, double fraction) {
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return samples[at];
}

// The time of each of `rounds` runs of `call`, after `quiet` each, in µs; empty when one failed.
template <typename Call>
std::vector<double> Timed(Call call, int rounds, std::chrono::milliseconds quiet) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    if (quiet.count() > 0) std::this_thread::sleep_for(quiet);
    const auto t0 = Clock::now();
    if (!call()) return {};
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return times;
}

// Raw round trips and get()s, `rounds` of each, after `quiet` each: in turn, or (`batched`)
// in batches of a hundred of each kind, so that calls follow calls of their own kind as in a
// loop of back-to-back calls (a lane's server thread is still there for the next); prints their
// medians and 99th percentiles under `label`. False when one failed.
template <typename Get>
bool Alternated(const char* label, SOCKET raw_socket, Get get, int rounds,
                std::chrono::milliseconds quiet, bool batched = false) {
  std::vector<double> raw;
  std::vector<double> gets;
  const int batch = batched ? 100 : 1;
  for (int done = 0; done < rounds; done += batch) {
    const std::vector<double> raws = Timed([&] { return RawRoundTrip(raw_socket); }, batch, quiet);
    const std::vector<double> calls = Timed([&] { return get(0); }, batch, quiet);
    if (raws.empty() || calls.empty()) return false;
    raw.insert(raw.end(), raws.begin(), raws.end());
    gets.insert(gets.end(), calls.begin(), calls.end());
  }
  const double get_median = Quantile(gets, 0.5);
  const double raw_median = Quantile(raw, 0.5);
  std::printf("%s: get() %.1f us (p99 %.1f), raw round trip %.1f us (p99 %.1f): ratio %.3f\n",
              label, get_median, Quantile(gets, 0.99), raw_median, Quantile(raw, 0.99),
              get_median / raw_median);
  return true;
}

// Each of `threads` threads runs `call` `rounds` times; the calls per second of all of them.
template <typename Call>
double CallsPerSecond(int threads, int rounds, Call call) {
  std::vector<std::thread> running;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        if (!call(t)) {
          std::fprintf(stderr, "get_win_bench: a call failed\n");
          std::exit(1);
        }
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  return threads * rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

// The proxy and one error-server reference held throughout: each get() then finds the live
// proxy and is one round trip. Null when there is no server.
std::shared_ptr<IServer> Connected(std::shared_ptr<IErrorServer>* held) {
  std::shared_ptr<IServer> proxy = IServer::Connect();
  *held = proxy ? proxy->get() : nullptr;
  if (!*held) {
    std::fprintf(stderr, "get_win_bench: no server, or get() gave no error server\n");
    return nullptr;
  }
  return proxy;
}

// `count` serial get()s, nothing timed: two runs of different counts tell what one call costs.
int Calls(int count) {
  std::shared_ptr<IErrorServer> held;
  const std::shared_ptr<IServer> proxy = Connected(&held);
  if (!proxy) return 1;
  for (int i = 0; i < count; ++i) {
    if (!proxy->get()) {
      std::fprintf(stderr, "get_win_bench: get() %d failed\n", i);
      return 1;
    }
  }
  return 0;
}

int Client(unsigned short port, int rounds) {
  std::shared_ptr<IErrorServer> held;
  const std::shared_ptr<IServer> proxy = Connected(&held);
  if (!proxy) return 1;
  auto get = [&](int) { return proxy->get() != nullptr; };

  SOCKET one = ConnectEcho(port);
  const char* lanes = std::getenv("ZOLV2_SHM_LANES");
  std::printf("lanes %s\n", lanes != nullptr && std::string(lanes) == "1" ? "on" : "off");
  if (!Alternated("1 thread", one, get, rounds, std::chrono::milliseconds(0)) ||
      !Alternated("1 thread, back to back", one, get, rounds, std::chrono::milliseconds(0), true) ||
      !Alternated("after 10 ms of quiet", one, get, std::max(rounds / 10, 50),
                  std::chrono::milliseconds(10))) {
    return 1;
  }

  constexpr int kThreads = 8;
  std::vector<SOCKET> echoes;
  for (int t = 0; t < kThreads; ++t) echoes.push_back(ConnectEcho(port));
  const double raw_rate =
      CallsPerSecond(kThreads, rounds, [&](int t) { return RawRoundTrip(echoes[t]); });
  const double get_rate = CallsPerSecond(kThreads, rounds, get);
  std::printf("%d threads: get() on one proxy %.0f/s, raw over %d connections %.0f/s: ratio %.2f\n",
              kThreads, get_rate, kThreads, raw_rate, get_rate / raw_rate);
  for (SOCKET s : echoes) ::closesocket(s);
  ::closesocket(one);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  if (argc >= 2 && std::string(argv[1]) == "echo") return Echo();
  if (argc >= 3 && std::string(argv[1]) == "calls") return Calls(std::atoi(argv[2]));
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: get_win_bench echo | get_win_bench PORT [ROUNDS] | get_win_bench calls COUNT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  return Client(static_cast<unsigned short>(port), rounds);
}
