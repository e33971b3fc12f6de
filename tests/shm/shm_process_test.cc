// A shared-memory lane between two real processes: the segment handed over (Linux: over a
// socket; Windows: duplicated out of this process by the peer), round trips whose waiters sleep
// on the futex in the segment (Windows: the words' events) and are woken from the other process
// (a private futex would never wake them), and a killed peer seen through the socket, which
// releases the waiter at once.
#include <gtest/gtest.h>
#ifdef _WIN32
#include "os/windows/socket_win.h"
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/linux/socket_linux.h"
#endif

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "os/shm_os.h"
#include "shm_test_util.h"
#include "socket/shm/shm_channel.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;
using std::chrono::steady_clock;
using Status = zd::ShmChannel::Status;

constexpr auto kEventBound = tavk_test::kShmEventBound;

// A peer process that has mapped the segment this lane made and handed it.
struct PeerLane {
  PeerLane(std::chrono::nanoseconds spin, const char* mode) {
    std::string error;
    segment = zd::CreateSegment(zd::kShmSegmentBytes, &error);
    EXPECT_NE(segment, nullptr) << error;
#ifdef _WIN32
    // The peer connects to a port of ours and takes the segment out of this process.
    EXPECT_TRUE(zd::EnsureWinsock(&error)) << error;
    const zd::SocketPtr listener = zd::AdoptSocket(zd::NewTcpSocket());
    sockaddr_in address = zd::Loopback(0);
    EXPECT_EQ(::bind(listener->handle(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener->handle(), 1), 0);
    const zd::SegmentHandles handles = zd::SegmentHandleValues(*segment);
    std::string where = std::to_string(zd::LocalPort(listener->handle())) + ":" +
                        std::to_string(handles.pid) + ":" + std::to_string(handles.section);
    for (std::uint64_t event : handles.events) where += "," + std::to_string(event);
    peer = tavk_test::ChildProcess::Start(TAVK_SHM_PEER_PROGRAM,
                                          {where, std::to_string(spin.count()), mode});
    // Bounded: a peer that fails before it connects fails the test, not hangs it.
    EXPECT_EQ(zd::WaitReadable(*listener, 10000), 1);
    socket = zd::AdoptSocket(::accept(listener->handle(), nullptr, nullptr));
#else
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);  // the peer inherits only its own end
    socket = zd::AdoptDescriptor(ends[0]);
    peer = tavk_test::ChildProcess::Start(
        TAVK_SHM_PEER_PROGRAM, {std::to_string(ends[1]), std::to_string(spin.count()), mode});
    ::close(ends[1]);
    EXPECT_TRUE(zd::SendSegment(*socket, *segment, "lane", 4, &error)) << error;
#endif
    EXPECT_TRUE(peer->WaitForLine("ready", kEventBound).has_value());
    channel.reset(new zd::ShmChannel(zd::SegmentBase(*segment), zd::ShmDirection::kToServer, spin));
  }

  Status Send(zd::FrameKind kind, std::uint32_t tag, const std::vector<unsigned char>& bytes) {
    zd::FrameHeader header;
    header.kind = kind;
    header.tag = tag;
    header.length = static_cast<std::uint32_t>(bytes.size());
    return channel->Send(header, bytes.data(), steady_clock::now() + kEventBound);
  }

  zd::SocketPtr socket;
  std::unique_ptr<tavk_test::ChildProcess> peer;
  zd::SharedSegmentPtr segment;
  std::unique_ptr<zd::ShmChannel> channel;
};

TEST(ShmProcessTest, RoundTripsWakeTheOtherProcessThroughTheSegment) {
  const std::vector<std::pair<const char*, std::chrono::nanoseconds>> budgets = {
      {"no spin: every wait sleeps on the shared futex (Windows: event)",
       std::chrono::nanoseconds(0)},
      {"the default spin", zd::kDefaultShmSpin},
  };
  for (const auto& budget : budgets) {
    SCOPED_TRACE(budget.first);
    PeerLane lane(budget.second, "echo");
    zd::FrameHeader header;
    std::vector<unsigned char> reply;
    for (std::uint32_t i = 0; i < 500; ++i) {
      const std::vector<unsigned char> request(i % 100, static_cast<unsigned char>(i));
      ASSERT_EQ(lane.Send(zd::FrameKind::kSerialRequest, i, request), Status::kDone);
      ASSERT_EQ(lane.channel->Receive(&header, &reply, steady_clock::now() + kEventBound),
                Status::kDone)
          << lane.channel->problem();
      ASSERT_EQ(header.kind, zd::FrameKind::kReply);
      ASSERT_EQ(header.tag, i);
      ASSERT_EQ(reply, request);
      // A lost wake-up (a futex private to one process, say) runs a whole slice out.
      ASSERT_EQ(lane.channel->SlicesRunOut(), 0u) << "at round trip " << i;
    }
    ASSERT_EQ(lane.Send(zd::FrameKind::kOneWay, 0, {}), Status::kDone);
    EXPECT_EQ(tavk_test::ExitCode(lane.peer->Wait(kEventBound)), 0);
    if (budget.second.count() == 0) {
      EXPECT_GT(lane.channel->ReceiveSleeps(), 0u);
    }
    // Every sleep of the peer ended by a wake-up from this process too.
    EXPECT_EQ(lane.peer->Lines().back(), "slices run out: 0");
  }
}

TEST(ShmProcessTest, AKilledPeerIsSeenOnTheSocketAndReleasesTheWaiter) {
  PeerLane lane(std::chrono::nanoseconds(0), "hang");
  ASSERT_EQ(lane.Send(zd::FrameKind::kSerialRequest, 1, {1, 2, 3}), Status::kDone);
  ASSERT_TRUE(lane.peer->WaitForLine("took", kEventBound).has_value());
  Status got = Status::kDone;
  std::thread caller([&] {
    zd::FrameHeader header;
    std::vector<unsigned char> reply;
    got = lane.channel->Receive(&header, &reply, steady_clock::now() + std::chrono::seconds(60));
  });
  ASSERT_TRUE(lane.peer->Kill());
  // The socket is the lane's liveness: the peer's end closes with its process.
  char byte;
  ASSERT_EQ(zd::WaitReadable(*lane.socket, 10000), 1);
  EXPECT_EQ(zd::ReceiveSome(*lane.socket, &byte, 1), 0);
  lane.channel->Close();
  caller.join();
  EXPECT_EQ(got, Status::kClosed);
}

}  // namespace
