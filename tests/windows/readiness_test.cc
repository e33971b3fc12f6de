// The Windows readiness set (a completion port made to report readiness) against what the
// server's loop relies on: a socket is reported at every wait while it is ready for what is
// watched and not after, the bytes the watch of a server's socket takes ahead come first and
// whole, a send the kernel cannot take at once still arrives whole and in order, a reset is
// seen while the socket is not read, and an unwatched socket is never reported again, however
// its operations end. Both ends are real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "os/socket_os.h"
#include "os/windows/socket_win.h"

namespace tavk_test {
namespace {

namespace detail = qel::proglibs::zolv2::detail;

constexpr std::uint64_t kKey = 7;
// The longest a wait for an event that must come may take.
constexpr int kEventDeadlineMs = 5000;

class ReadinessTest : public testing::Test {
 protected:
  void SetUp() override {
    set_ = detail::OpenReadinessSet();
    ASSERT_TRUE(set_) << detail::LastErrorText();
    NewPair();
  }
  void NewPair() {
    ASSERT_TRUE(detail::MakeSocketPair(&server_, &client_));
    // As the server's accepted sockets are; the client end reads and writes waiting.
    u_long on = 1;
    u_long off = 0;
    ::ioctlsocket(server_->handle(), FIONBIO, &on);
    ::ioctlsocket(client_->handle(), FIONBIO, &off);
  }
  void TearDown() override {
    if (server_) detail::Unwatch(*set_, *server_);
    server_.reset();
    client_.reset();
    set_.reset();
  }

  // The event of kKey in one wait of at most `milliseconds`; false when there is none.
  bool EventWithin(int milliseconds, detail::ReadyEvent* found) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      detail::ReadyEvent events[8];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      const int count =
          detail::WaitForEvents(*set_, left > 0 ? static_cast<int>(left) : 0, events, 8);
      EXPECT_GE(count, 0) << detail::LastErrorText();
      for (int i = 0; i < count; ++i) {
        if (events[i].key != kKey) continue;
        *found = events[i];
        return true;
      }
      if (left <= 0) return false;
    }
  }
  // Whether kKey is reported now, without waiting.
  bool ReportedNow(detail::ReadyEvent* found) { return EventWithin(0, found); }

  void ClientSends(const std::vector<char>& bytes) {
    ASSERT_TRUE(detail::SendAll(*client_, bytes.data(), bytes.size(), nullptr, 0));
  }

  detail::ReadinessSetPtr set_;
  detail::SocketPtr server_;
  detail::SocketPtr client_;
};

TEST_F(ReadinessTest, ReadableAtEveryWaitUntilAReceiveFindsNothing) {
  ASSERT_TRUE(detail::WatchSocket(*set_, *server_, kKey, detail::kWatchRead));
  detail::ReadyEvent event;
  EXPECT_FALSE(ReportedNow(&event)) << "readable with nothing sent";
  ClientSends({1, 2, 3, 4});
  ASSERT_TRUE(EventWithin(kEventDeadlineMs, &event));
  EXPECT_TRUE(event.readable);
  EXPECT_FALSE(event.hungUp);
  // Read in part: still readable, at the next wait too.
  char buffer[16];
  ASSERT_EQ(detail::ReceiveNow(*server_, buffer, 2), 2);
  ASSERT_TRUE(ReportedNow(&event));
  EXPECT_TRUE(event.readable);
  ASSERT_EQ(detail::ReceiveNow(*server_, buffer, sizeof buffer), 2);
  ASSERT_EQ(detail::ReceiveNow(*server_, buffer, sizeof buffer), detail::kWouldBlock);
  EXPECT_FALSE(ReportedNow(&event)) << "readable after a receive found nothing";
  // New bytes make it readable again; so does the end of the stream.
  ClientSends({5});
  ASSERT_TRUE(EventWithin(kEventDeadlineMs, &event));
  EXPECT_TRUE(event.readable);
  ASSERT_EQ(detail::ReceiveNow(*server_, buffer, sizeof buffer), 1);
  ASSERT_EQ(detail::ReceiveNow(*server_, buffer, sizeof buffer), detail::kWouldBlock);
  detail::ShutdownSendingForTesting(*client_);
  ASSERT_TRUE(EventWithin(kEventDeadlineMs, &event));
  EXPECT_TRUE(event.readable);
  EXPECT_EQ(detail::ReceiveNow(*server_, buffer, sizeof buffer), 0);
}

// A server's socket (one with a token) is watched by a receive that takes its first bytes:
// whatever their number, whenever they came, and however they are read, the bytes read are
// those sent, in order, and the socket is readable exactly until they are all taken.
TEST_F(ReadinessTest, BytesTheWatchTakesAheadComeFirstWholeAndInOrder) {
  struct Row {
    const char* name;
    std::size_t bytes;
    bool before_watch;    // sent before the socket is watched
    std::size_t piece;    // what each receive asks for
    bool then_unwatched;  // read by receives that wait, once unwatched after the first event
  };
  const Row rows[] = {
      {"a short request, sent before the watch", 25, true, 4096, false},
      {"a short request, read a few bytes at a time", 25, false, 3, false},
      {"exactly what the watch takes", 128, false, 4096, false},
      {"more than the watch takes, sent before it", 70000, true, 4096, false},
      {"more than the watch takes, read in small pieces", 1000, false, 10, false},
      {"read by waiting receives once unwatched", 1000, false, 64, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!server_) NewPair();
    server_->token = "token";  // as the server's accepted sockets have
    std::vector<char> sent(row.bytes);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
    if (row.before_watch) ClientSends(sent);
    ASSERT_TRUE(detail::WatchSocket(*set_, *server_, kKey, detail::kWatchRead));
    if (!row.before_watch) ClientSends(sent);
    detail::ReadyEvent event;
    ASSERT_TRUE(EventWithin(kEventDeadlineMs, &event));
    ASSERT_TRUE(event.readable);
    if (row.then_unwatched) detail::Unwatch(*set_, *server_);
    std::vector<char> received;
    std::vector<char> buffer(row.piece);
    while (received.size() < sent.size()) {
      const long got = row.then_unwatched
                           ? detail::ReceiveSome(*server_, buffer.data(), buffer.size())
                           : detail::ReceiveNow(*server_, buffer.data(), buffer.size());
      if (got == detail::kWouldBlock) {
        ASSERT_TRUE(EventWithin(kEventDeadlineMs, &event)) << "bytes left unreported";
        continue;
      }
      ASSERT_GT(got, 0) << detail::LastErrorText();
      received.insert(received.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_TRUE(received == sent) << "the bytes read changed or out of order";
    if (!row.then_unwatched) {
      EXPECT_EQ(detail::ReceiveNow(*server_, buffer.data(), buffer.size()), detail::kWouldBlock);
      EXPECT_FALSE(ReportedNow(&event)) << "readable with every byte taken";
      // The next byte is reported and read as the first was.
      ClientSends({42});
      ASSERT_TRUE(EventWithin(kEventDeadlineMs, &event));
      EXPECT_TRUE(event.readable);
      ASSERT_EQ(detail::ReceiveNow(*server_, buffer.data(), buffer.size()), 1);
      EXPECT_EQ(buffer[0], 42);
      detail::Unwatch(*set_, *server_);
    }
    server_.reset();
    client_.reset();
  }
}

TEST_F(ReadinessTest, WhatTheKernelDoesNotTakeAtOnceArrivesWholeAndInOrder) {
  ASSERT_TRUE(detail::WatchSocket(*set_, *server_, kKey, detail::kWatchWrite));
  detail::ReadyEvent event;
  ASSERT_TRUE(ReportedNow(&event));
  EXPECT_TRUE(event.writable);
  // The client reads nothing yet: send until the socket takes no more.
  std::vector<char> chunk(64 * 1024);
  std::vector<char> sent;
  long taken = 1;
  for (int i = 0; i < 4096 && taken > 0; ++i) {
    for (std::size_t j = 0; j < chunk.size(); ++j) {
      chunk[j] = static_cast<char>((sent.size() + j) * 7 % 251);
    }
    // Two parts, as a frame's header and payload go.
    taken = detail::SendNow(*server_, chunk.data(), 16, chunk.data() + 16, chunk.size() - 16);
    ASSERT_GE(taken, 0) << detail::LastErrorText();
    sent.insert(sent.end(), chunk.begin(), chunk.begin() + taken);
  }
  ASSERT_EQ(taken, 0) << "the socket took everything";
  EXPECT_FALSE(ReportedNow(&event)) << "writable while the peer reads nothing";
  // The peer reads everything: the socket becomes writable, and the bytes are those sent.
  std::vector<char> received(sent.size());
  std::thread reader([&] {
    std::size_t at = 0;
    while (at < received.size()) {
      const long got = detail::ReceiveSome(*client_, received.data() + at, received.size() - at);
      if (got <= 0) return;
      at += static_cast<std::size_t>(got);
    }
  });
  ASSERT_TRUE(EventWithin(kEventDeadlineMs, &event));
  EXPECT_TRUE(event.writable);
  EXPECT_FALSE(event.hungUp);
  reader.join();
  EXPECT_TRUE(received == sent) << "the bytes arrived changed or out of order";
}

TEST_F(ReadinessTest, AResetIsReportedOnceWhileWatchedForNeither) {
  struct Row {
    const char* name;
    const char* token;  // a server's socket has one: its watch takes bytes
  };
  const Row rows[] = {{"a zero-byte watch", ""}, {"a server's socket", "token"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!server_) NewPair();
    server_->token = row.token;
    ASSERT_TRUE(detail::WatchSocket(*set_, *server_, kKey, detail::kWatchNone));
    detail::ReadyEvent event;
    EXPECT_FALSE(ReportedNow(&event));
    // Closing with unread bytes of ours resets the connection.
    const char byte = 1;
    ASSERT_EQ(detail::SendNow(*server_, &byte, 1, nullptr, 0), 1);
    linger abort{1, 0};
    ::setsockopt(client_->handle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof abort);
    client_.reset();
    ASSERT_TRUE(EventWithin(kEventDeadlineMs, &event));
    EXPECT_TRUE(event.hungUp);
    EXPECT_FALSE(event.readable);
    EXPECT_FALSE(ReportedNow(&event)) << "a hang-up reported again while watched for neither";
    // Watched for reading, it is reported at every wait until the socket goes.
    ASSERT_TRUE(detail::WatchSocket(*set_, *server_, kKey, detail::kWatchRead));
    ASSERT_TRUE(ReportedNow(&event));
    EXPECT_TRUE(event.hungUp);
    EXPECT_TRUE(event.readable);
    detail::Unwatch(*set_, *server_);
    server_.reset();
  }
}

TEST_F(ReadinessTest, AnUnwatchedSocketIsNotReportedHoweverItsOperationsEnd) {
  struct Row {
    const char* name;
    bool close_at_once;  // closed right after Unwatch, while its receive may still be in flight
  };
  const Row rows[] = {{"unwatched, still open", false}, {"unwatched and closed", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!server_) {
      ASSERT_TRUE(detail::MakeSocketPair(&server_, &client_));
    }
    ASSERT_TRUE(detail::WatchSocket(*set_, *server_, kKey, detail::kWatchRead));
    detail::Unwatch(*set_, *server_);
    if (row.close_at_once) server_.reset();
    ClientSends({1, 2, 3});
    detail::ReadyEvent event;
    EXPECT_FALSE(EventWithin(200, &event)) << "an unwatched socket was reported";
    server_.reset();
    client_.reset();
  }
}

TEST_F(ReadinessTest, AWakeUpFromAnotherThreadEndsAWaitWithoutEvents) {
  ASSERT_TRUE(detail::WatchSocket(*set_, *server_, kKey, detail::kWatchRead));
  std::thread waker([&] { EXPECT_TRUE(detail::WakeWaiter(*set_)); });
  detail::ReadyEvent events[4];
  EXPECT_EQ(detail::WaitForEvents(*set_, -1, events, 4), 0);
  waker.join();
}

}  // namespace
}  // namespace tavk_test
