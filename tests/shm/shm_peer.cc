// The other process of the cross-process lane tests: takes the segment handed over the socket
// whose descriptor it inherited, says "ready", then serves the lane as its mode says.
//
//   shm_peer FD SPIN_NS echo   answers every request with a reply of the same tag and bytes,
//                              until a one-way frame
//   shm_peer FD SPIN_NS hang   takes one request, says "took", and answers nothing more (the
//                              test kills it)
//
// Exits 0 after a one-way frame, saying how many of its sleeps ran a whole slice unwoken; 1 when
// anything fails (what failed on stderr).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/linux/socket_linux.h"
#include "os/shm_os.h"
#include "socket/shm/shm_channel.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;

int Fail(const std::string& what) {
  std::fprintf(stderr, "shm_peer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: shm_peer FD SPIN_NS echo|hang");
  zd::SocketPtr socket = zd::AdoptDescriptor(std::atoi(argv[1]));
  const std::chrono::nanoseconds spin(std::atoll(argv[2]));
  const std::string mode = argv[3];
  char greeting[4];
  std::string error;
  zd::SharedSegmentPtr segment =
      zd::ReceiveSegment(*socket, zd::kShmSegmentBytes, greeting, sizeof greeting, 5000, &error);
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
      for (;;) ::pause();
    }
    header.kind = zd::FrameKind::kReply;
    if (channel.Send(header, payload.data(), deadline) != zd::ShmChannel::Status::kDone) {
      return Fail("the reply could not be sent: " + channel.problem());
    }
  }
}
