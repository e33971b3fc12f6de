// The waiters of a shared-memory lane between two threads: no wake-up lost whatever the spin
// budget (the protocol under ThreadSanitizer), a sleeper woken by the next frame, the kernel
// called only for a sleeper, Close and deadlines releasing a waiter, a peer's garbage ending
// a wait.
#include "socket/shm/shm_waiter.h"

#include <gtest/gtest.h>
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <sched.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/shm_os.h"
#include "shm_test_util.h"
#include "socket/shm/shm_channel.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;
using std::chrono::steady_clock;
using Status = zd::ShmChannel::Status;

constexpr auto kEventBound = tavk_test::kShmEventBound;

struct Lane {
  Lane() {
    std::string error;
    segment = zd::CreateSegment(zd::kShmSegmentBytes, &error);
    EXPECT_NE(segment, nullptr) << error;
  }
  unsigned char* base() { return zd::SegmentBase(*segment); }
  zd::ShmRingControl& Ring(zd::ShmDirection direction) {
    return *zd::RingOfSegment(base(), direction).control;
  }
  zd::SharedSegmentPtr segment;
};

zd::FrameHeader Header(zd::FrameKind kind, std::uint32_t tag, std::size_t length) {
  zd::FrameHeader header;
  header.kind = kind;
  header.tag = tag;
  header.length = static_cast<std::uint32_t>(length);
  return header;
}

// A thread that takes one frame from `channel`, its outcome in `*got`.
std::thread ReceiveOn(zd::ShmChannel& channel, Status* got, steady_clock::time_point deadline) {
  return std::thread([&channel, got, deadline] {
    zd::FrameHeader header;
    std::vector<unsigned char> bytes;
    *got = channel.Receive(&header, &bytes, deadline);
  });
}

// Waits (bounded) until `word` says its waiter sleeps.
bool WaitUntilAsleep(const std::atomic<std::uint32_t>& word) {
  const auto until = steady_clock::now() + kEventBound;
  while (word.load() != 1) {
    if (steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ShmWaiterTest, NoWakeUpIsLostInRoundTripsBetweenTwoThreads) {
  const std::vector<std::pair<const char*, std::chrono::nanoseconds>> budgets = {
      {"no spin: every wait sleeps", std::chrono::nanoseconds(0)},
      {"a spin shorter than a round trip", std::chrono::nanoseconds(200)},
      {"the default spin", zd::kDefaultShmSpin},
  };
  for (const auto& budget : budgets) {
    SCOPED_TRACE(budget.first);
    Lane lane;
    zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, budget.second);
    zd::ShmChannel server(lane.base(), zd::ShmDirection::kToClient, budget.second);
    constexpr std::uint32_t kRounds = 3000;
    std::thread echo([&] {
      zd::FrameHeader header;
      std::vector<unsigned char> payload;
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        ASSERT_EQ(server.Receive(&header, &payload, steady_clock::now() + kEventBound),
                  Status::kDone);
        header.kind = zd::FrameKind::kReply;
        ASSERT_EQ(server.Send(header, payload.data(), steady_clock::now() + kEventBound),
                  Status::kDone);
      }
    });
    std::vector<unsigned char> reply;
    for (std::uint32_t i = 0; i < kRounds; ++i) {
      const std::vector<unsigned char> request(i % 64, static_cast<unsigned char>(i));
      ASSERT_EQ(client.Send(Header(zd::FrameKind::kSerialRequest, i, request.size()),
                            request.data(), steady_clock::now() + kEventBound),
                Status::kDone);
      zd::FrameHeader header;
      // A lost wake-up would sleep here until the deadline.
      ASSERT_EQ(client.Receive(&header, &reply, steady_clock::now() + kEventBound), Status::kDone);
      ASSERT_EQ(header.tag, i);
      ASSERT_EQ(reply, request);
      // A lost wake-up that the slice ended is one too.
      ASSERT_EQ(client.SlicesRunOut(), 0u) << "at round trip " << i;
    }
    echo.join();
    if (budget.second.count() == 0) {
      EXPECT_GT(client.ReceiveSleeps(), 0u);
    }
    // Every sleep ended by a wake-up: a lost one runs its slice out.
    EXPECT_EQ(client.SlicesRunOut(), 0u);
    EXPECT_EQ(server.SlicesRunOut(), 0u);
  }
}

TEST(ShmWaiterTest, ASleepingReceiverIsWokenByTheNextFrame) {
  Lane lane;
  zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, zd::kDefaultShmSpin);
  zd::ShmChannel server(lane.base(), zd::ShmDirection::kToClient, zd::kDefaultShmSpin);
  Status got = Status::kTimedOut;
  std::thread receiver = ReceiveOn(server, &got, steady_clock::now() + kEventBound);
  ASSERT_TRUE(WaitUntilAsleep(lane.Ring(zd::ShmDirection::kToServer).readerSleeping));
  ASSERT_EQ(
      client.Send(Header(zd::FrameKind::kOneWay, 1, 0), nullptr, steady_clock::now() + kEventBound),
      Status::kDone);
  receiver.join();
  EXPECT_EQ(got, Status::kDone);
  EXPECT_GE(server.ReceiveSleeps(), 1u);
  EXPECT_EQ(lane.Ring(zd::ShmDirection::kToServer).readerSleeping.load(), 0u);
}

#ifdef _WIN32
// The CPUs this thread may run on.
std::vector<int> CpusOfThisThread() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  std::vector<int> cpus;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return cpus;
  for (int cpu = 0; cpu < static_cast<int>(8 * sizeof process); ++cpu) {
    if ((process >> cpu) & 1) cpus.push_back(cpu);
  }
  return cpus;
}

// Keeps the calling thread on `cpu` while it lives, then gives it back its CPUs.
class PinnedToCpu {
 public:
  explicit PinnedToCpu(int cpu)
      : before_(::SetThreadAffinityMask(::GetCurrentThread(), DWORD_PTR{1} << cpu)) {
    EXPECT_NE(before_, 0u);
  }
  ~PinnedToCpu() {
    if (before_ != 0) ::SetThreadAffinityMask(::GetCurrentThread(), before_);
  }
  PinnedToCpu(const PinnedToCpu&) = delete;
  PinnedToCpu& operator=(const PinnedToCpu&) = delete;

 private:
  const DWORD_PTR before_;
};
#else
// The CPUs this thread may run on.
std::vector<int> CpusOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Keeps the calling thread on `cpu` while it lives, then gives it back its CPUs.
class PinnedToCpu {
 public:
  explicit PinnedToCpu(int cpu) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    EXPECT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
  }
  ~PinnedToCpu() { ::sched_setaffinity(0, sizeof before_, &before_); }
  PinnedToCpu(const PinnedToCpu&) = delete;
  PinnedToCpu& operator=(const PinnedToCpu&) = delete;

 private:
  cpu_set_t before_;
};
#endif

// An end whose request had to wake its peer does not spin for the answer (the peer is not
// running yet); one that waits for the peer's next frame rather than an answer spins anyway.
// (Each end on a CPU of its own: an end whose peer took its frames on the same CPU never spins.)
TEST(ShmWaiterTest, AnEndThatHadToWakeItsPeerSpinsOnlyWhenItWaitsForTheNextFrame) {
  const std::vector<int> cpus = CpusOfThisThread();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  struct Row {
    const char* name;
    bool spin_after_waking;
    std::uint64_t spins;
  };
  const Row rows[] = {
      {"an end that waits for its answer", false, 0},
      {"an end that waits for the peer's next frame", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lane lane;
    const auto spin = std::chrono::seconds(60);  // a spin that would outlast the test
    zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, spin);
    client.SpinAfterWaking(row.spin_after_waking);
    zd::ShmChannel server(lane.base(), zd::ShmDirection::kToClient, std::chrono::nanoseconds(0));
    const PinnedToCpu client_cpu(cpus[0]);
    std::thread echo([&] {
      const PinnedToCpu server_cpu(cpus[1]);
      zd::FrameHeader header;
      std::vector<unsigned char> payload;
      ASSERT_EQ(server.Receive(&header, &payload, steady_clock::now() + kEventBound),
                Status::kDone);
      // An end that is to spin has its answer once it spins: an answer already there when it
      // begins to wait needs no spin, which a loaded machine would make of every round.
      const auto until = steady_clock::now() + kEventBound;
      while (row.spins > 0 && client.ReceiveSpins() < row.spins && steady_clock::now() < until) {
        std::this_thread::yield();
      }
      header.kind = zd::FrameKind::kReply;
      ASSERT_EQ(server.Send(header, payload.data(), steady_clock::now() + kEventBound),
                Status::kDone);
    });
    // The server sleeps, so the request wakes it: it is not running yet.
    ASSERT_TRUE(WaitUntilAsleep(lane.Ring(zd::ShmDirection::kToServer).readerSleeping));
    ASSERT_EQ(client.Send(Header(zd::FrameKind::kSerialRequest, 1, 0), nullptr,
                          steady_clock::now() + kEventBound),
              Status::kDone);
    zd::FrameHeader header;
    std::vector<unsigned char> reply;
    EXPECT_EQ(client.Receive(&header, &reply, steady_clock::now() + kEventBound), Status::kDone);
    echo.join();
    EXPECT_EQ(client.ReceiveSpins(), row.spins);
  }
}

// The other side calls the kernel only for a sleeper on the futex; one asleep on the socket is
// left to the `ring` frame the caller sends, which it is told to.
TEST(ShmWaiterTest, TheOtherSideCallsTheKernelOnlyForASleeper) {
  struct Row {
    const char* name;
    std::uint32_t word;
    bool slept;
    bool on_socket;
  };
  const Row rows[] = {
      {"awake", zd::kAwake, false, false},
      {"asleep on the futex", zd::kAsleepOnFutex, true, false},
      {"asleep on the socket", zd::kAsleepOnSocket, true, true},
      {"a value the peer made up", 7, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<std::uint32_t> word{row.word};
    bool on_socket = false;
    EXPECT_EQ(zd::ShmWaiter::WakeIfSleeping(&word, &on_socket), row.slept);
    EXPECT_EQ(on_socket, row.on_socket);
    EXPECT_EQ(word.load(), 0u);
    EXPECT_FALSE(zd::ShmWaiter::WakeIfSleeping(&word));
  }
}

// A waiter that parks sets "asleep on the socket" unless a frame is there after the flag is set
// (no wake-up lost between the look and the flag); Unpark clears it.
TEST(ShmWaiterTest, AParkedReceiverIsToldOfAFrameThatCameBeforeTheFlag) {
  Lane lane;
  zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, std::chrono::nanoseconds(0));
  zd::ShmChannel server(lane.base(), zd::ShmDirection::kToClient, std::chrono::nanoseconds(0));
  std::atomic<std::uint32_t>& flag = lane.Ring(zd::ShmDirection::kToServer).readerSleeping;
  EXPECT_TRUE(server.Park());
  EXPECT_EQ(flag.load(), zd::kAsleepOnSocket);
  bool ring_owed = false;
  ASSERT_EQ(client.Send(Header(zd::FrameKind::kOneWay, 1, 0), nullptr,
                        steady_clock::now() + kEventBound, &ring_owed),
            Status::kDone);
  EXPECT_TRUE(ring_owed);
  EXPECT_EQ(flag.load(), zd::kAwake);
  // The frame is there: parking again says so, and leaves the flag clear.
  EXPECT_FALSE(server.Park());
  EXPECT_EQ(flag.load(), zd::kAwake);
  zd::FrameHeader header;
  std::vector<unsigned char> payload;
  EXPECT_EQ(server.ReceiveOrPark(&header, &payload), Status::kDone);
  EXPECT_EQ(server.ReceiveOrPark(&header, &payload), Status::kParked);
  EXPECT_EQ(flag.load(), zd::kAsleepOnSocket);
  server.Unpark();
  EXPECT_EQ(flag.load(), zd::kAwake);
}

TEST(ShmWaiterTest, CloseReleasesASleepingReceiverAndASenderWaitingForRoom) {
  Lane lane;
  zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, std::chrono::nanoseconds(0));
  // Fill the requests' ring, so that the next Send waits for room.
  const std::vector<unsigned char> payload(zd::kShmRingBytes / 4 - zd::kFrameHeaderSize);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(client.Send(Header(zd::FrameKind::kOneWay, 1, payload.size()), payload.data(),
                          steady_clock::now() + kEventBound),
              Status::kDone);
  }
  Status received = Status::kDone;
  Status sent = Status::kDone;
  const auto later = steady_clock::now() + std::chrono::seconds(60);
  std::thread receiver = ReceiveOn(client, &received, later);
  std::thread sender(
      [&] { sent = client.Send(Header(zd::FrameKind::kOneWay, 2, 0), nullptr, later); });
  ASSERT_TRUE(WaitUntilAsleep(lane.Ring(zd::ShmDirection::kToClient).readerSleeping));
  ASSERT_TRUE(WaitUntilAsleep(lane.Ring(zd::ShmDirection::kToServer).writerSleeping));
  client.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(received, Status::kClosed);
  EXPECT_EQ(sent, Status::kClosed);
  // And every later wait, at once.
  zd::FrameHeader header;
  std::vector<unsigned char> bytes;
  EXPECT_EQ(client.Receive(&header, &bytes, later), Status::kClosed);
}

TEST(ShmWaiterTest, OneWaiterOfTheProcessSpinsAtATimeTheOthersSleepAtOnce) {
  // Two waiters, each with a spin that would outlast the test: one of them can sleep only if
  // the other holds the process's one place to spin.
  Lane lanes[2];
  std::unique_ptr<zd::ShmChannel> channels[2];
  Status results[2] = {Status::kDone, Status::kDone};
  std::thread waiters[2];
  const auto later = steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 2; ++i) {
    channels[i].reset(
        new zd::ShmChannel(lanes[i].base(), zd::ShmDirection::kToServer, std::chrono::seconds(60)));
    waiters[i] = ReceiveOn(*channels[i], &results[i], later);
  }
  const auto asleep = [&](int i) {
    return lanes[i].Ring(zd::ShmDirection::kToClient).readerSleeping.load() == 1;
  };
  const auto until = steady_clock::now() + kEventBound;
  while (!asleep(0) && !asleep(1) && steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(asleep(0) || asleep(1));
  for (int i = 0; i < 2; ++i) channels[i]->Close();
  for (int i = 0; i < 2; ++i) waiters[i].join();
  EXPECT_EQ(results[0], Status::kClosed);
  EXPECT_EQ(results[1], Status::kClosed);
  // The one that held the place spun until Close and never slept.
  EXPECT_EQ((channels[0]->ReceiveSleeps() == 0) + (channels[1]->ReceiveSleeps() == 0), 1);
}

TEST(ShmWaiterTest, NoWaiterSpinsWhenThePlacesAreSetToNone) {
  zd::SetMaxSpinningWaiters(0);
  Lane lane;
  zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, std::chrono::seconds(60));
  Status got = Status::kDone;
  std::thread receiver = ReceiveOn(client, &got, steady_clock::now() + std::chrono::seconds(60));
  // With a minute's spin it would not sleep within the bound.
  EXPECT_TRUE(WaitUntilAsleep(lane.Ring(zd::ShmDirection::kToClient).readerSleeping));
  client.Close();
  receiver.join();
  zd::SetMaxSpinningWaiters(zd::kDefaultMaxSpinningWaiters);
  EXPECT_EQ(got, Status::kClosed);
}

TEST(ShmWaiterTest, AWaitEndsAtItsDeadline) {
  Lane lane;
  zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, zd::kDefaultShmSpin);
  zd::FrameHeader header;
  std::vector<unsigned char> bytes;
  EXPECT_EQ(client.Receive(&header, &bytes, steady_clock::now() + std::chrono::milliseconds(20)),
            Status::kTimedOut);
  EXPECT_EQ(client.Receive(&header, &bytes, steady_clock::now() - std::chrono::seconds(1)),
            Status::kTimedOut);
}

TEST(ShmWaiterTest, GarbageThePeerWritesEndsTheWaitWithTheProblem) {
  Lane lane;
  zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, std::chrono::nanoseconds(0));
  Status got = Status::kDone;
  std::thread receiver = ReceiveOn(client, &got, steady_clock::now() + kEventBound);
  zd::ShmRingControl& replies = lane.Ring(zd::ShmDirection::kToClient);
  ASSERT_TRUE(WaitUntilAsleep(replies.readerSleeping));
  replies.head.store(5);  // less than a header
  zd::ShmWaiter::WakeIfSleeping(&replies.readerSleeping);
  receiver.join();
  EXPECT_EQ(got, Status::kBroken);
  EXPECT_NE(client.problem().find("less than a header"), std::string::npos) << client.problem();
}

TEST(ShmWaiterTest, AFrameLongerThanTheRingIsLeftToTheSocket) {
  Lane lane;
  zd::ShmChannel client(lane.base(), zd::ShmDirection::kToServer, zd::kDefaultShmSpin);
  const std::vector<unsigned char> payload(zd::kShmRingBytes);
  EXPECT_EQ(client.Send(Header(zd::FrameKind::kSerialRequest, 1, payload.size()), payload.data(),
                        steady_clock::now() + kEventBound),
            Status::kTooLarge);
  EXPECT_EQ(client.WaitDrained(steady_clock::now()), Status::kDone)
      << "nothing of it is in the ring";
}

}  // namespace
