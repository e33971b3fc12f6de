// The other process of the cross-process lane tests: takes the segment handed over the socket
// whose descriptor it inherited (Windows: connects to the test's loopback PORT and duplicates
// the section and events HANDLES, "SECTION,E0,E1,E2,E3", out of process PID), says "ready",
// then serves the lane as its mode says.
//
//   shm_peer FD SPIN_NS echo   answers every request with a reply of the same tag and bytes,
//                              until a one-way frame
//   shm_peer FD SPIN_NS hang   takes one request, says "took", and answers nothing more (the
//                              test kills it)
//   (Windows: shm_peer PORT:PID:HANDLES SPIN_NS echo|hang)
//
// Exits 0 after a one-way frame, saying how many of its sleeps ran a whole slice unwoken; 1 when
// anything fails (what failed on stderr).
#ifdef _WIN32
#include "os/windows/socket_win.h"
#else
#include <unistd.h>

#include "os/linux/socket_linux.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/shm_os.h"
#include "socket/shm/shm_channel.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;

int Fail(const std::string& what) {
  std::fprintf(stderr, "shm_peer: %s\n", what.c_str());
  return 1;
}

#ifdef _WIN32
// Connects to the test's port and takes the segment `where` names ("PORT:PID:HANDLES").
zd::SharedSegmentPtr TakeSegment(const char* where, zd::SocketPtr* socket, std::string* error) {
  char* next = nullptr;
  const auto port = static_cast<std::uint16_t>(std::strtoul(where, &next, 10));
  const auto pid = static_cast<std::uint32_t>(std::strtoul(next + 1, &next, 10));
  zd::SegmentHandles handles;
  handles.section = std::strtoull(next + 1, &next, 10);
  for (std::uint64_t& event : handles.events) event = std::strtoull(next + 1, &next, 10);
  if (!zd::EnsureWinsock(error)) return nullptr;
  const SOCKET s = zd::NewTcpSocket();
  if (!zd::ConnectLoopback(s, port)) {
    *error = "no connection to port " + std::to_string(port);
    return nullptr;
  }
  *socket = zd::AdoptSocket(s);
  return zd::TakeSegmentFrom(pid, handles, zd::kShmSegmentBytes, error);
}
#else
// Takes the segment handed over the socket of descriptor `fd`.
zd::SharedSegmentPtr TakeSegment(const char* fd, zd::SocketPtr* socket, std::string* error) {
  *socket = zd::AdoptDescriptor(std::atoi(fd));
  char greeting[4];
  return zd::ReceiveSegment(**socket, zd::kShmSegmentBytes, greeting, sizeof greeting, 5000, error);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: shm_peer FD SPIN_NS echo|hang");
  const std::chrono::nanoseconds spin(std::atoll(argv[2]));
  const std::string mode = argv[3];
  zd::SocketPtr socket;
  std::string error;
  zd::SharedSegmentPtr segment = TakeSegment(argv[1], &socket, &error);
  if (segment == nullptr) return Fail(error);
  zd::ShmChannel channel(zd::SegmentBase(*segment), zd::ShmDirection::kToClient, spin);
  std::printf("ready\n");
  std::fflush(stdout);
  zd::FrameHeader header;
  std::vector<unsigned char> payload;
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const zd::ShmChannel::Status got = channel.Receive(&header, &payload, deadline);
    if (got != zd::ShmChannel::Status::kDone) {
      return Fail("no request: status " + std::to_string(static_cast<int>(got)) + " " +
                  channel.problem());
    }
    if (header.kind == zd::FrameKind::kOneWay) {
      std::printf("slices run out: %llu\n",
                  static_cast<unsigned long long>(channel.SlicesRunOut()));
      return 0;
    }
    if (mode == "hang") {
      std::printf("took\n");
      std::fflush(stdout);
      for (;;) {
#ifdef _WIN32
        ::Sleep(INFINITE);
#else
        ::pause();
#endif
      }
    }
    header.kind = zd::FrameKind::kReply;
    if (channel.Send(header, payload.data(), deadline) != zd::ShmChannel::Status::kDone) {
      return Fail("the reply could not be sent: " + channel.problem());
    }
  }
}
