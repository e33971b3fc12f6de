// How the ways Windows offers to wait for many sockets compare, with idle connections beside
// the busy ones: select() (what the server used first), WSAPoll, and a completion port with a
// zero-byte receive posted on each socket (the form of readiness a completion port gives).
// One server thread echoes 16-byte messages; client threads ping-pong them and time each
// round trip. Built for Windows only and run under Wine by scripts/wine/bench.sh.
//
// Then the completion port as the server's loops may share it: a port for each of 4 threads, or
// one port for all 4.
//
//   readiness_win_bench [rounds] [ports]   prints one line per way, idle count and client
//                                          count ("ports": the port sharing only)
#ifndef FD_SETSIZE
// Winsock's fd_set is a counted array that select() reads by its count.
#define FD_SETSIZE 8192
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kMessage = 16;
using Clock = std::chrono::steady_clock;

enum class Way { kSelect, kPoll, kCompletionPort, kPortPerThread, kSharedPort };

// The threads of the completion port ways: the server's loops, one per CPU it may use.
constexpr int kPortThreads = 4;

const char* NameOf(Way way) {
  switch (way) {
    case Way::kSelect:
      return "select";
    case Way::kPoll:
      return "WSAPoll";
    case Way::kCompletionPort:
      return "completion port";
    case Way::kPortPerThread:
      return "4 ports, 4 thr";
    case Way::kSharedPort:
      return "1 port, 4 thr";
  }
  return "?";
}

void Fail(const char* what) {
  std::fprintf(stderr, "readiness_win_bench: %s failed: Winsock error %d\n", what,
               ::WSAGetLastError());
  std::exit(1);
}

void NonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

void NoDelay(SOCKET s) {
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Connected loopback pairs: clients[i] talks to servers[i].
void Connect(int count, std::vector<SOCKET>* clients, std::vector<SOCKET>* servers) {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("listen");
  }
  for (int i = 0; i < count; ++i) {
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (client == INVALID_SOCKET) Fail("socket");
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Fail("connect");
    }
    SOCKET server = ::accept(listener, nullptr, nullptr);
    if (server == INVALID_SOCKET) Fail("accept");
    NoDelay(client);
    NoDelay(server);
    NonBlocking(server);
    clients->push_back(client);
    servers->push_back(server);
  }
  ::closesocket(listener);
}

// Reads what `s` has and sends it back; false when the peer left.
bool Echo(SOCKET s) {
  char buffer[4096];
  const int got = ::recv(s, buffer, sizeof buffer, 0);
  if (got == 0) return false;
  if (got < 0) return ::WSAGetLastError() == WSAEWOULDBLOCK;
  return ::send(s, buffer, got, 0) == got;
}

// The server: echoes on `sockets` until `stop`, waking for each message by `way`; sets
// `ready` once it waits (a completion port first files every socket, which is not timed).
void Serve(Way way, const std::vector<SOCKET>& sockets, const std::atomic<bool>& stop,
           std::atomic<bool>* ready) {
  constexpr int kTickMs = 50;
  if (way == Way::kSelect) {
    fd_set readable;
    *ready = true;
    while (!stop) {
      FD_ZERO(&readable);
      for (SOCKET s : sockets) FD_SET(s, &readable);
      timeval tick{0, kTickMs * 1000};
      if (::select(0, &readable, nullptr, nullptr, &tick) == SOCKET_ERROR) Fail("select");
      for (u_int i = 0; i < readable.fd_count; ++i) Echo(readable.fd_array[i]);
    }
  } else if (way == Way::kPoll) {
    std::vector<WSAPOLLFD> polled(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      polled[i].fd = sockets[i];
      polled[i].events = POLLRDNORM;
    }
    *ready = true;
    while (!stop) {
      const int ready = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), kTickMs);
      if (ready == SOCKET_ERROR) Fail("WSAPoll");
      for (WSAPOLLFD& entry : polled) {
        if (entry.revents != 0) Echo(entry.fd);
        entry.revents = 0;
      }
    }
  } else {
    // One port and one thread; a port for each of the threads, each socket on one of them for
    // its life (what the server does); or one port that all the threads wait on, any of them
    // taking any socket's completion.
    const int ports = way == Way::kPortPerThread ? kPortThreads : 1;
    const int threads = way == Way::kCompletionPort ? 1 : kPortThreads;
    std::vector<HANDLE> port(static_cast<std::size_t>(ports));
    for (HANDLE& each : port) {
      each = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
      if (each == nullptr) Fail("CreateIoCompletionPort");
    }
    std::vector<OVERLAPPED> pending(sockets.size());
    // Whether the receive of each socket is under way: the system writes its OVERLAPPED when it
    // ends, even once it is cancelled, so none may be freed before.
    std::vector<char> outstanding(sockets.size(), 0);
    char none = 0;
    auto post = [&](std::size_t i) {
      WSABUF empty{0, &none};
      DWORD flags = 0;
      pending[i] = OVERLAPPED{};
      outstanding[i] = 1;
      if (::WSARecv(sockets[i], &empty, 1, nullptr, &flags, &pending[i], nullptr) != 0 &&
          ::WSAGetLastError() != WSA_IO_PENDING) {
        Fail("WSARecv");
      }
    };
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(sockets[i]), port[i % port.size()], i,
                                   0) == nullptr) {
        Fail("CreateIoCompletionPort");
      }
      post(i);
    }
    auto serve = [&](HANDLE served) {
      while (!stop) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* done = nullptr;
        if (!::GetQueuedCompletionStatus(served, &bytes, &key, &done, kTickMs) && done == nullptr) {
          continue;
        }
        outstanding[key] = 0;
        if (Echo(sockets[key])) post(key);
      }
    };
    std::vector<std::thread> servers;
    *ready = true;
    for (int i = 1; i < threads; ++i) servers.emplace_back(serve, port[i % port.size()]);
    serve(port[0]);
    for (std::thread& thread : servers) thread.join();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (!outstanding[i]) continue;
      const HANDLE handle = reinterpret_cast<HANDLE>(sockets[i]);
      ::CancelIoEx(handle, &pending[i]);
      DWORD bytes = 0;
      ::GetOverlappedResult(handle, &pending[i], &bytes, TRUE);
    }
    for (HANDLE each : port) ::CloseHandle(each);
  }
}

// `rounds` round trips on `client`; the median in microseconds into *median.
void PingPong(SOCKET client, int rounds, double* median) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  char message[kMessage] = {1};
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (::send(client, message, kMessage, 0) != kMessage) Fail("client send");
    int got = 0;
    while (got < kMessage) {
      const int n = ::recv(client, message + got, kMessage - got, 0);
      if (n <= 0) Fail("client recv");
      got += n;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  *median = times[static_cast<std::size_t>(rounds / 2)];
}

void Run(Way way, int idle, int busy, int rounds) {
  std::vector<SOCKET> clients;
  std::vector<SOCKET> servers;
  Connect(idle + busy, &clients, &servers);
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::thread server([&] { Serve(way, servers, stop, &ready); });
  while (!ready) std::this_thread::yield();
  std::vector<double> medians(static_cast<std::size_t>(busy));
  std::vector<std::thread> pingers;
  const auto start = Clock::now();
  for (int i = 0; i < busy; ++i) {
    pingers.emplace_back(PingPong, clients[static_cast<std::size_t>(idle + i)], rounds,
                         &medians[static_cast<std::size_t>(i)]);
  }
  for (std::thread& t : pingers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  server.join();
  std::sort(medians.begin(), medians.end());
  std::printf("%-16s idle %5d  clients %d  median round trip %8.1f us  %9.0f round trips/s\n",
              NameOf(way), idle, busy, medians[medians.size() / 2], busy * rounds / seconds);
  std::fflush(stdout);
  for (SOCKET s : clients) ::closesocket(s);
  for (SOCKET s : servers) ::closesocket(s);
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) Fail("WSAStartup");
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const bool ports_only = argc > 2 && std::strcmp(argv[2], "ports") == 0;
  if (!ports_only) {
    for (int idle : {0, 1000, 4000}) {
      for (int busy : {1, 8}) {
        for (Way way : {Way::kSelect, Way::kPoll, Way::kCompletionPort}) {
          Run(way, idle, busy, rounds);
        }
      }
    }
  }
  // How the server's loops share the completion ports: a port each, or one for all.
  for (int idle : {0, 1000}) {
    for (int busy : {1, 8, 32}) {
      for (Way way : {Way::kPortPerThread, Way::kSharedPort}) Run(way, idle, busy, rounds);
    }
  }
  return 0;
}
