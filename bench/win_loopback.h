// Blocking loopback TCP helpers shared by the Windows benchmarks: whole sends and receives, and
// a socket with Nagle's delay off. Plain functions; each socket is used by one thread at a time.
#ifndef TAVKSCANNERERROR_BENCH_WIN_LOOPBACK_H_
#define TAVKSCANNERERROR_BENCH_WIN_LOOPBACK_H_

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace tavk_bench {

// Sends or receives exactly `size` bytes; false when the connection ends or fails first.
inline bool Exactly(SOCKET s, char* buffer, int size, bool sending) {
  for (int done = 0; done < size;) {
    const int n = sending ? ::send(s, buffer + done, size - done, 0)
                          : ::recv(s, buffer + done, size - done, 0);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// A TCP socket that sends each small message at once (TCP_NODELAY).
inline SOCKET Tcp() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return s;
}

// 127.0.0.1:`port` (0: any port).
inline sockaddr_in Loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace tavk_bench

#endif  // TAVKSCANNERERROR_BENCH_WIN_LOOPBACK_H_
