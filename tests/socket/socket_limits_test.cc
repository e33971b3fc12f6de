// The server end of the local socket transport against peers that use up what it has (the
// descriptors of the process, its time, its memory, its report lines) or leave in odd ways.
// Real sockets, both ends in one process; on Windows as well, but for the cases that need
// POSIX (descriptor limits, a raw Unix domain listener).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/report.h"
#include "core/report_limiter.h"
#include "core/report_queue.h"
#include "os/socket_os.h"
#include "socket/frame/frame_codec.h"
#include "socket/frame/runtime_frames.h"
#include "socket/server/socket_listener.h"
#include "socket/server/socket_session.h"
#include "socket/server/thread_pool.h"
#include "socket/socket_runtime.h"
#include "socket_test_server.h"
#include "wib/sink.h"
#include "zolv2/connect_error.h"

#ifndef _WIN32
#include "report_capture.h"
#include "scoped_trace_level.h"
#endif

namespace tavk_test {
namespace {

namespace detail = qel::proglibs::zolv2::detail;

// Reports of the runtime while the object lives, to be counted.
class ReportLog {
 public:
  ReportLog() {
    wib::SetReportSink([this](const wib::Record& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(record.text);
      added_.notify_all();
    });
  }
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;
  ~ReportLog() {
    detail::ReportQueue::Get().DrainForTesting();  // none of them goes to the next test
    wib::SetReportSink(nullptr);
  }

  // How many reports made so far contain `part`.
  int Count(const std::string& part) {
    detail::ReportQueue::Get().DrainForTesting();
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(part);
  }
  // The reports made so far that contain `part`.
  std::vector<std::string> Matching(const std::string& part) {
    detail::ReportQueue::Get().DrainForTesting();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& text : texts_) {
      if (text.find(part) != std::string::npos) found.push_back(text);
    }
    return found;
  }
  // How many reports contain `part` once there are `least` of them, or the deadline passed.
  int CountOnceAtLeast(const std::string& part, int least) {
    detail::ReportQueue::Get().DrainForTesting();
    std::unique_lock<std::mutex> lock(mutex_);
    added_.wait_for(lock, kDeadline, [&] { return CountLocked(part) >= least; });
    return CountLocked(part);
  }

 private:
  int CountLocked(const std::string& part) const {
    return static_cast<int>(std::count_if(texts_.begin(), texts_.end(), [&](const std::string& t) {
      return t.find(part) != std::string::npos;
    }));
  }

  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

#ifndef _WIN32
// A raw client socket, not yet connected, whose receives give up after the test deadline.
int NewClientSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count();
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool ConnectRaw(int fd, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The server closed the connection of `fd` (the receive sees the end, not the timeout).
bool ClosedByServer(int fd) {
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// While one lives, the process has no free descriptor: the soft limit is lowered to just above
// the highest one open and the rest is filled.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    full_ = errno == EMFILE;
  }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
  ~FullDescriptorTable() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool full_ = false;
};

#endif  // _WIN32

using std::chrono::milliseconds;

// A frame header claiming `claimed` payload bytes, then `payload`.
Bytes FrameBytes(detail::FrameKind kind, const Bytes& payload, std::uint32_t claimed) {
  detail::FrameHeader header;
  header.kind = kind;
  header.tag = 1;
  header.length = claimed;
  Bytes bytes(detail::kFrameHeaderSize);
  detail::EncodeFrameHeader(header, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

bool ReceiveExactly(detail::Socket& socket, unsigned char* data, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const long n = detail::ReceiveSome(socket, data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one whole frame; false when the socket ends or fails first.
bool ReceiveFrame(detail::Socket& socket, detail::FrameHeader* header, Bytes* payload) {
  unsigned char bytes[detail::kFrameHeaderSize];
  if (!ReceiveExactly(socket, bytes, sizeof bytes) ||
      detail::DecodeFrameHeader(bytes, sizeof bytes, header) != detail::HeaderStatus::kComplete) {
    return false;
  }
  payload->assign(header->length, 0);
  return ReceiveExactly(socket, payload->data(), payload->size());
}

class SocketLimitsTest : public SocketTestServer {
 protected:
  SocketLimitsTest() : SocketTestServer("SOCKLIMITS_") {}

  void TearDown() override {
    if (listener_) listener_->Stop();
    SocketTestServer::TearDown();
  }

  // A listener of the test's server at an endpoint of its own, with `limits`.
  void Listen(const detail::SocketListener::Limits& limits) {
    path_ = Endpoint() + "-limits";
    listener_ = detail::SocketListener::Start(tag_, path_, limits);
  }
  std::shared_ptr<ConnectionHandler> ConnectToListener() {
    return detail::ConnectOverSocket(tag_, path_, {"first"});
  }

  // A raw connection to the listener, after a hello and its welcome when `hello` is set; the
  // welcome's ticket goes to `ticket` when given. A `marked` hello says the client knows the
  // runtime frames (pings).
  detail::SocketPtr RawClient(bool hello, detail::LaneTicket* ticket = nullptr,
                              bool marked = false) {
    std::string error;
    detail::SocketPtr socket = detail::ConnectToEndpoint(path_, &error);
    EXPECT_TRUE(socket) << error;
    if (socket && hello) {
      const Bytes frame = HelloFrame(marked);
      EXPECT_TRUE(detail::SendAll(*socket, frame.data(), frame.size(), nullptr, 0));
      detail::FrameHeader header;
      Bytes payload;
      if (!ReceiveFrame(*socket, &header, &payload) || header.kind != detail::FrameKind::kWelcome) {
        ADD_FAILURE() << "no welcome";
        return nullptr;
      }
      bool offered = false;
      bool runtime_frames = false;
      detail::LaneTicket received;
      EXPECT_TRUE(detail::DecodeAnyWelcome(payload.data(), payload.size(), &offered, &received,
                                           &runtime_frames));
      EXPECT_TRUE(offered);
      EXPECT_EQ(runtime_frames, marked);
      if (ticket != nullptr) *ticket = received;
    }
    return socket;
  }

  // A raw connection that sends `join` as its first frame; the kind of the server's answer
  // (a welcome or a refusal, whose text goes to `reason`), or zero when it closed first.
  std::uint32_t RawJoin(const detail::Join& join, detail::SocketPtr* socket,
                        std::string* reason = nullptr) {
    std::string error;
    *socket = detail::ConnectToEndpoint(path_, &error);
    EXPECT_TRUE(*socket) << error;
    if (!*socket) return 0;
    const Bytes payload = detail::EncodeJoin(join);
    const Bytes frame =
        FrameBytes(detail::FrameKind::kJoin, payload, static_cast<std::uint32_t>(payload.size()));
    detail::FrameHeader header;
    Bytes answer;
    if (!detail::SendAll(**socket, frame.data(), frame.size(), nullptr, 0) ||
        !ReceiveFrame(**socket, &header, &answer)) {
      return 0;
    }
    if (reason != nullptr && header.kind == detail::FrameKind::kRefusal) {
      *reason = detail::DecodeRefusal(answer.data(), answer.size());
    }
    return static_cast<std::uint32_t>(header.kind);
  }

  Bytes HelloFrame(bool marked = false) {
    detail::Hello hello;
    hello.logTag = tag_;
    hello.modules = {"first"};
    if (marked) detail::MarkHello(&hello);
    const Bytes payload = detail::EncodeHello(hello);
    return FrameBytes(detail::FrameKind::kHello, payload,
                      static_cast<std::uint32_t>(payload.size()));
  }

  std::string path_;
  std::shared_ptr<detail::SocketListener> listener_;
};

// Whether the server has closed `socket`, waiting up to `limit` for it.
bool Closes(detail::Socket& socket, milliseconds limit = kDeadline) {
  for (;;) {
    if (detail::WaitReadable(socket, static_cast<int>(limit.count())) != 1) return false;
    // What the server sent before it closed is read at a go (loopback TCP under Wine may hold
    // megabytes of it).
    unsigned char bytes[64 * 1024];
    const long got = detail::ReceiveSome(socket, bytes, sizeof bytes);
    if (got <= 0) return true;  // the end, or a reset
  }
}

#ifndef _WIN32
// Out of descriptors, the acceptor takes each waiting client with its spare descriptor and
// closes it (rather than leave it hanging and the listening socket readable), waits between
// tries instead of spinning, and reports the burst once as it starts and once as it ends.
TEST_F(SocketLimitsTest, OutOfDescriptorsWaitingClientsAreClosedAndTheBurstReportedOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check needs a free descriptor, which this test leaves none of";
#endif
  ServeEcho();
  ReportLog reports;
  constexpr int kClients = 3;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(NewClientSocket());
  ASSERT_TRUE(std::all_of(clients.begin(), clients.end(), [](int fd) { return fd >= 0; }));
  {
    FullDescriptorTable full;
    ASSERT_TRUE(full.full());
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(ConnectRaw(clients[i], Endpoint())) << std::strerror(errno);
      EXPECT_TRUE(ClosedByServer(clients[i]));
    }
  }
  for (int fd : clients) ::close(fd);
  ExpectEchoWorks(Connect());  // the acceptor serves again once descriptors are free
  EXPECT_EQ(reports.CountOnceAtLeast("accepting again in", 1), 1);
  EXPECT_EQ(
      reports.CountOnceAtLeast("accepting again after " + std::to_string(kClients) + " failed", 1),
      1);
}
#endif  // _WIN32

// A peer that stalls, or sends a byte at a time, is dropped at the deadline of what it sends:
// the hello's (from accept to its end, not per receive) or a frame's (from its first byte).
TEST_F(SocketLimitsTest, StalledPeersAreDroppedAtTheirDeadline) {
  ServeEcho();
  ReportLog reports;
  detail::SocketListener::Limits limits;
  limits.helloDeadline = milliseconds(300);
  limits.frameDeadline = milliseconds(300);
  Listen(limits);
  const Bytes hello = HelloFrame();
  const Bytes request = FrameBytes(detail::FrameKind::kRequest, Bytes(20, 0), 20);
  struct Row {
    const char* name;
    bool after_hello;
    Bytes bytes;
    bool dribble;  // a byte every 50 ms, else all at once and then nothing
    const char* report;
  };
  const Row rows[] = {
      {"nothing at all", false, Bytes(), false, "handshake did not come in time"},
      {"half a hello", false, Bytes(hello.begin(), hello.begin() + 20), false,
       "handshake did not come in time"},
      {"a hello a byte at a time", false, hello, true, "handshake did not come in time"},
      {"half a request header", true, Bytes(request.begin(), request.begin() + 7), false,
       "did not come whole within 300 ms"},
      {"half a request", true, Bytes(request.begin(), request.begin() + 25), false,
       "did not come whole within 300 ms"},
      {"a request a byte at a time", true, request, true, "did not come whole within 300 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = reports.Count(row.report);
    detail::SocketPtr raw = RawClient(row.after_hello);
    ASSERT_TRUE(raw);
    std::size_t sent = 0;
    bool closed = false;
    if (row.dribble) {
      for (; sent < row.bytes.size() && !closed; ++sent) {
        // The server may close it between the look below and this send: the send then fails,
        // which is the same news.
        if (!detail::SendAll(*raw, &row.bytes[sent], 1, nullptr, 0)) {
          closed = true;
          break;
        }
        closed = Closes(*raw, milliseconds(50));
      }
      EXPECT_LT(sent, row.bytes.size()) << "the peer got to send all of it";
    } else {
      ASSERT_TRUE(row.bytes.empty() ||
                  detail::SendAll(*raw, row.bytes.data(), row.bytes.size(), nullptr, 0));
    }
    EXPECT_TRUE(closed || Closes(*raw));
    ExpectEchoWorks(ConnectToListener());
    EXPECT_EQ(reports.CountOnceAtLeast(row.report, before + 1), before + 1);
  }
}

// Nothing is reserved on a header's claim: connections that claim the largest frames and
// send little hold what they sent. What all frames still arriving hold together is bounded;
// the connection that would go over is closed, the others are kept.
TEST_F(SocketLimitsTest, FramesInProgressHoldWhatArrivedWithinTheBudget) {
  ServeEcho();
  ReportLog reports;
  detail::SocketListener::Limits limits;
  limits.bufferedBytes = 64 * 1024;
  Listen(limits);
  std::vector<detail::SocketPtr> claimers;
  for (int i = 0; i < 3; ++i) {
    claimers.push_back(RawClient(true));
    ASSERT_TRUE(claimers.back());
    const Bytes start =
        FrameBytes(detail::FrameKind::kRequest, Bytes(1024, 7), detail::kMaxFramePayload);
    ASSERT_TRUE(detail::SendAll(*claimers.back(), start.data(), start.size(), nullptr, 0));
  }
  ExpectEchoWorks(ConnectToListener());  // the claims are read by now
  detail::SocketPtr flooder = RawClient(true);
  ASSERT_TRUE(flooder);
  const Bytes flood =
      FrameBytes(detail::FrameKind::kRequest, Bytes(128 * 1024, 7), detail::kMaxFramePayload);
  detail::SendAll(*flooder, flood.data(), flood.size(), nullptr, 0);  // may break midway
  EXPECT_TRUE(Closes(*flooder));
  EXPECT_EQ(reports.CountOnceAtLeast("would take more than the 65536 bytes", 1), 1);
  ExpectEchoWorks(ConnectToListener());
  for (detail::SocketPtr& claimer : claimers) {
    EXPECT_FALSE(Closes(*claimer, milliseconds(0))) << "a claimer was closed";
  }
}

// Beyond the most clients there may be, new ones are closed at once and the burst is
// reported once; the connected ones go on, and a client is taken again once one has left.
TEST_F(SocketLimitsTest, ClientsBeyondTheMostAreClosedAndReportedOnce) {
  ServeEcho();
  ReportLog reports;
  detail::SocketListener::Limits limits;
  limits.maxConnections = 2;
  Listen(limits);
  std::shared_ptr<ConnectionHandler> first = ConnectToListener();
  std::shared_ptr<ConnectionHandler> second = ConnectToListener();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    detail::SocketPtr refused = RawClient(false);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(Closes(*refused));
  }
  EXPECT_EQ(reports.CountOnceAtLeast("the most there may be", 1), 1);
  ExpectEchoWorks(first);
  ExpectEchoWorks(second);
  first.reset();  // its transport closes with it
  // The session of the first ends on its own time: try until it has made room.
  std::shared_ptr<ConnectionHandler> third;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!third && std::chrono::steady_clock::now() < deadline) {
    try {
      third = ConnectToListener();
    } catch (const qel::proglibs::zolv2::ConnectError&) {
      std::this_thread::sleep_for(milliseconds(10));  // poll interval, bounded by the deadline
    }
  }
  ASSERT_TRUE(third) << "no room after a client left";
  ExpectEchoWorks(third);
  EXPECT_EQ(reports.CountOnceAtLeast("accepting clients again after", 1), 1);
}

// Reports a flood of bad connections triggers are held back after the first few, and the
// count of those held back goes out on a report of its own before the next one let through:
// every report is either written or counted in a later one.
TEST_F(SocketLimitsTest, AFloodOfBadPeersWritesAFewReportsAndCountsTheRest) {
  ServeEcho();
  ReportLog reports;
  Listen(detail::SocketListener::Limits());
  constexpr int kFlood = 100;
  const Bytes garbage(32, 0xEE);
  auto flood = [&](int count) {
    std::vector<detail::SocketPtr> peers;
    for (int i = 0; i < count; ++i) {
      peers.push_back(RawClient(false));
      ASSERT_TRUE(peers.back());
      ASSERT_TRUE(detail::SendAll(*peers.back(), garbage.data(), garbage.size(), nullptr, 0));
    }
    for (detail::SocketPtr& peer : peers) EXPECT_TRUE(Closes(*peer));
  };
  flood(kFlood);
  const std::string report = "closed: handshake: bad frame magic";
  EXPECT_LT(reports.CountOnceAtLeast(report, 1), kFlood);
  // A window later, the count of those held back since the last one written goes out before
  // the next report.
  std::this_thread::sleep_for(milliseconds(detail::ReportLimiter::kReportWindowMs + 100));
  flood(1);
  const int written = reports.CountOnceAtLeast(report, 2);
  int held_back = 0;
  for (const std::string& text : reports.Matching(" like reports held back")) {
    held_back += std::atoi(text.c_str());
  }
  EXPECT_EQ(written + held_back, kFlood + 1);
}

// Text a peer sends goes into reports with its control characters escaped and cut short, so
// that it cannot forge report lines.
TEST_F(SocketLimitsTest, PeerTextInReportsIsEscapedAndCut) {
  ServeEcho();
  ReportLog reports;
  Listen(detail::SocketListener::Limits());
  struct Row {
    const char* name;
    std::string tag;
    const char* shown;
  };
  const Row rows[] = {
      {"a forged line", "X\nFATAL 11102 forged\r\x01", "not X\\nFATAL 11102 forged\\r\\x01"},
      {"a long tag", std::string(1000, 'A'), "AAAA... (800 more bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    detail::SocketPtr raw = detail::ConnectToEndpoint(path_, &error);
    ASSERT_TRUE(raw) << error;
    detail::Hello hello;
    hello.logTag = row.tag;
    const Bytes payload = detail::EncodeHello(hello);
    const Bytes frame =
        FrameBytes(detail::FrameKind::kHello, payload, static_cast<std::uint32_t>(payload.size()));
    ASSERT_TRUE(detail::SendAll(*raw, frame.data(), frame.size(), nullptr, 0));
    EXPECT_TRUE(Closes(*raw));
    EXPECT_EQ(reports.CountOnceAtLeast(row.shown, 1), 1);
    EXPECT_EQ(reports.Count("\n"), 0);
  }
}

// A client that leaves between frames, however it leaves, is no news; one that only ends its
// sending still gets the reply to the request it sent.
TEST_F(SocketLimitsTest, ClientsLeavingBetweenFramesAreNoNewsAndGetTheirReplies) {
  ReportLog reports;
  Listen(detail::SocketListener::Limits());
  const Bytes body = {4, 5, 6};
  Bytes request_payload(4, 0);  // the root object
  request_payload.insert(request_payload.end(), body.begin(), body.end());
  const Bytes request = FrameBytes(detail::FrameKind::kRequest, request_payload,
                                   static_cast<std::uint32_t>(request_payload.size()));
  enum class Leave { kReplyUnread, kAfterTheReply, kEndingItsSendingFirst };
  const Leave rows[] = {Leave::kReplyUnread, Leave::kAfterTheReply, Leave::kEndingItsSendingFirst};
  for (Leave leave : rows) {
    SCOPED_TRACE(static_cast<int>(leave));
    auto gone = std::make_shared<Event>();
    ServeEcho(gone);
    detail::SocketPtr raw = RawClient(true);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(detail::SendAll(*raw, request.data(), request.size(), nullptr, 0));
    if (leave == Leave::kEndingItsSendingFirst) detail::ShutdownSendingForTesting(*raw);
    if (leave != Leave::kReplyUnread) {
      // The reply: a header and the echoed body.
      Bytes reply(detail::kFrameHeaderSize + body.size());
      std::size_t got = 0;
      while (got < reply.size()) {
        const long n = detail::ReceiveSome(*raw, reply.data() + got, reply.size() - got);
        ASSERT_GT(n, 0) << "the reply did not come";
        got += static_cast<std::size_t>(n);
      }
      EXPECT_EQ(Bytes(reply.begin() + detail::kFrameHeaderSize, reply.end()), body);
    } else {
      // The reply has come (the connection's stub exists) before the client leaves.
      ASSERT_EQ(detail::WaitReadable(*raw, static_cast<int>(kDeadline.count() * 1000)), 1);
    }
    raw.reset();
    ASSERT_TRUE(gone->Wait()) << "the connection's stub was not dropped";
    EXPECT_EQ(reports.Count("closed"), 0);
  }
}

// A request for the root object carrying `body`, and whether `socket` gets `body` echoed back.
Bytes EchoRequest(const Bytes& body) {
  Bytes payload(4, 0);  // the root object
  payload.insert(payload.end(), body.begin(), body.end());
  return FrameBytes(detail::FrameKind::kRequest, payload,
                    static_cast<std::uint32_t>(payload.size()));
}

bool Echoes(detail::Socket& socket, const Bytes& body) {
  const Bytes request = EchoRequest(body);
  detail::FrameHeader header;
  Bytes reply;
  return detail::SendAll(socket, request.data(), request.size(), nullptr, 0) &&
         ReceiveFrame(socket, &header, &reply) && header.kind == detail::FrameKind::kReply &&
         reply == body;
}

// A further socket joins a connection only with that connection's ticket, and then serves it;
// every other join is refused with the one answer, which tells nothing of what was wrong.
TEST_F(SocketLimitsTest, ALaneJoinsOnlyWithTheTicketOfItsConnection) {
  ServeEcho();
  ReportLog reports;
  Listen(detail::SocketListener::Limits());
  detail::LaneTicket ticket;
  detail::SocketPtr first = RawClient(true, &ticket);
  ASSERT_TRUE(first);
  struct Row {
    const char* name;
    std::function<void(detail::Join&)> change;
    const char* refusal;  // null: welcomed
  };
  const Row rows[] = {
      {"its ticket", [](detail::Join&) {}, nullptr},
      {"another secret", [](detail::Join& join) { join.ticket.secret[5] ^= 1; }, "has that ticket"},
      {"an unknown connection", [](detail::Join& join) { join.ticket.connectionId += 1000; },
       "has that ticket"},
      // The lane welcomed in the first row was accepted next, so it has the next key: a lane
      // is no connection to join.
      {"the id of a lane", [](detail::Join& join) { join.ticket.connectionId += 1; },
       "has that ticket"},
      {"another protocol", [](detail::Join& join) { join.protocolVersion = 2; },
       "protocol version 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    detail::Join join;
    join.ticket = ticket;
    row.change(join);
    detail::SocketPtr lane;
    std::string reason;
    const std::uint32_t answer = RawJoin(join, &lane, &reason);
    if (row.refusal == nullptr) {
      ASSERT_EQ(answer, static_cast<std::uint32_t>(detail::FrameKind::kWelcome));
      EXPECT_TRUE(Echoes(*lane, {1, 2, 3}));
    } else {
      EXPECT_EQ(answer, static_cast<std::uint32_t>(detail::FrameKind::kRefusal));
      EXPECT_NE(reason.find(row.refusal), std::string::npos) << reason;
      EXPECT_TRUE(Closes(*lane));
    }
  }
  EXPECT_TRUE(Echoes(*first, {4}));
  EXPECT_GE(reports.CountOnceAtLeast("handshake refused", 4), 4);
}

// A connection takes at most its number of lanes; a lane that leaves takes nothing else with it,
// and the lanes end with the first socket of their connection, which a join can no longer name.
TEST_F(SocketLimitsTest, LanesAreCappedAndEndWithTheirConnection) {
  ServeEcho();
  ReportLog reports;
  Listen(detail::SocketListener::Limits());
  detail::Join join;
  detail::SocketPtr first = RawClient(true, &join.ticket);
  ASSERT_TRUE(first);
  std::vector<detail::SocketPtr> lanes(detail::kMaxLanesPerConnection - 1);
  for (detail::SocketPtr& lane : lanes) {
    ASSERT_EQ(RawJoin(join, &lane), static_cast<std::uint32_t>(detail::FrameKind::kWelcome));
  }
  detail::SocketPtr extra;
  std::string reason;
  EXPECT_EQ(RawJoin(join, &extra, &reason),
            static_cast<std::uint32_t>(detail::FrameKind::kRefusal));
  EXPECT_NE(reason.find("the most there may be"), std::string::npos) << reason;

  lanes.back().reset();  // one lane leaves
  EXPECT_TRUE(Echoes(*first, {1}));
  EXPECT_TRUE(Echoes(*lanes.front(), {2}));

  first.reset();
  for (std::size_t i = 0; i + 1 < lanes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Closes(*lanes[i])) << "a lane outlived its connection";
  }
  detail::SocketPtr late;
  EXPECT_NE(RawJoin(join, &late), static_cast<std::uint32_t>(detail::FrameKind::kWelcome));
}

// When the server takes no further socket (here at its most connections), the callers of a
// connection share the lanes it has: those that find none free wait for one, and all are
// answered.
TEST_F(SocketLimitsTest, CallersShareTheLanesTheyHaveWhenNoMoreMayJoin) {
  auto release = std::make_shared<Event>();
  auto entered = std::make_shared<Event>();
  Serve([=](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
    if (UnreadBytes(*request) == Bytes{1}) {
      entered->Set();
      release->Wait();
    }
    return StreamOf(UnreadBytes(*request));
  });
  ReportLog reports;
  detail::SocketListener::Limits limits;
  limits.maxConnections = 1;
  Listen(limits);
  std::shared_ptr<ConnectionHandler> handler = ConnectToListener();
  std::shared_ptr<ByteStream> slow;
  std::thread first([&] { slow = handler->Send(RootRequest({1}), true); });
  ASSERT_TRUE(entered->Wait());
  std::shared_ptr<ByteStream> second;
  std::thread waiter([&] { second = handler->Send(RootRequest({2}), true); });
  // The second caller's join is closed at the cap (the listener says so); it waits for the one
  // lane, until the first call is answered.
  EXPECT_EQ(reports.CountOnceAtLeast("the most there may be", 1), 1);
  release->Set();
  first.join();
  waiter.join();
  ASSERT_TRUE(slow);
  ASSERT_TRUE(second);
  EXPECT_EQ(UnreadBytes(*slow), Bytes{1});
  EXPECT_EQ(UnreadBytes(*second), Bytes{2});
  ExpectEchoWorks(handler);
}

// A serial request for the root object whose body is its tag, and the check of its echo.
Bytes SerialEchoFrame(std::uint32_t tag) {
  detail::FrameHeader header;
  header.kind = detail::FrameKind::kSerialRequest;
  header.tag = tag;
  header.length = 5;
  Bytes frame(detail::kFrameHeaderSize);
  detail::EncodeFrameHeader(header, frame.data());
  return Concat({frame, Int32Bytes(0), {static_cast<unsigned char>(tag)}});
}

void ExpectEchoOf(detail::Socket& socket, std::uint32_t tag) {
  detail::FrameHeader header;
  Bytes payload;
  ASSERT_TRUE(ReceiveFrame(socket, &header, &payload));
  EXPECT_EQ(header.kind, detail::FrameKind::kReply);
  EXPECT_EQ(header.tag, tag);
  EXPECT_EQ(payload, Bytes{static_cast<unsigned char>(tag)});
}

// A peer that breaks its promise and sends serial requests back to back has them answered in
// turn, each with its own tag, by the thread that holds the socket.
TEST_F(SocketLimitsTest, SerialRequestsSentAtOnceAreAnsweredInTurn) {
  ServeEcho();
  Listen(detail::SocketListener::Limits());
  detail::SocketPtr raw = RawClient(true);
  ASSERT_TRUE(raw);
  const Bytes both = Concat({SerialEchoFrame(7), SerialEchoFrame(8)});
  ASSERT_TRUE(detail::SendAll(*raw, both.data(), both.size(), nullptr, 0));
  for (std::uint32_t tag : {7u, 8u}) {
    SCOPED_TRACE(tag);
    ExpectEchoOf(*raw, tag);
  }
}

// Many serial requests sent in one write are answered at the pace of ordinary ones: the loop
// reads them, and hands each to the thread that answered the one before, which never waits out
// its wait for a request already there. (Once, that thread read the socket itself, after a
// wait of kLaneWaitMs for every request: 500 took 4 s.)
TEST_F(SocketLimitsTest, SerialRequestsSentInOneWriteAreAnsweredAtOnce) {
  ServeEcho();
  Listen(detail::SocketListener::Limits());
  detail::SocketPtr raw = RawClient(true);
  ASSERT_TRUE(raw);
  constexpr std::uint32_t kRequests = 500;
  Bytes all;
  for (std::uint32_t tag = 1; tag <= kRequests; ++tag) {
    const Bytes frame = SerialEchoFrame(tag);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  const auto start = Clock::now();
  std::thread sender([&] { detail::SendAll(*raw, all.data(), all.size(), nullptr, 0); });
  for (std::uint32_t tag = 1; tag <= kRequests && !testing::Test::HasFailure(); ++tag) {
    SCOPED_TRACE(tag);
    ExpectEchoOf(*raw, tag);
  }
  const auto took = Clock::now() - start;
  sender.join();
  // Far above what it takes (a few milliseconds), far below the wait for each of them.
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

// A serial request that comes after the server stopped waiting for it, even one whose bytes come
// in two parts, is read and answered as any other: what the wait leaves on the socket holds up
// no later read.
TEST_F(SocketLimitsTest, ASerialRequestAfterTheWaitEndedIsAnswered) {
  ServeEcho();
  detail::SocketListener::Limits limits;
  limits.pool.laneWait = milliseconds(1);
  // No frame deadline: the rest of a frame begun is waited for by a plain receive, the one that
  // the timeout of the wait must not cut short.
  limits.frameDeadline = milliseconds(0);
  Listen(limits);
  detail::SocketPtr raw = RawClient(true);
  ASSERT_TRUE(raw);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) {
    SCOPED_TRACE(tag);
    const Bytes frame = SerialEchoFrame(tag);
    // Well after the wait for this request gave up; the last one in two parts.
    std::this_thread::sleep_for(milliseconds(20));
    const std::size_t first = tag == 3 ? 7 : frame.size();
    ASSERT_TRUE(detail::SendAll(*raw, frame.data(), first, nullptr, 0));
    if (first < frame.size()) {
      std::this_thread::sleep_for(milliseconds(20));
      ASSERT_TRUE(detail::SendAll(*raw, frame.data() + first, frame.size() - first, nullptr, 0));
    }
    ExpectEchoOf(*raw, tag);
  }
}

// The thread that answered a serial request may wait on that socket for the caller's next one,
// but never as the last thread free to read: with two threads, one waits on a client's socket
// (for as long as the test lasts) and the other serves everyone else; the waiting one still
// answers its client, and a stop ends its wait.
TEST_F(SocketLimitsTest, AThreadWaitingForASocketsNextRequestHoldsUpNoOtherClient) {
  ServeEcho();
  detail::SocketListener::Limits limits;
  limits.pool.idleThreads = 2;
  limits.pool.maxThreads = 2;
  limits.pool.laneWait = std::chrono::minutes(1);
  Listen(limits);
  auto answered_in_time = [&](const std::shared_ptr<ConnectionHandler>& handler) {
    std::future<std::shared_ptr<ByteStream>> reply = std::async(std::launch::async, [&] {
      return handler->Send(RootRequest({1, 2, 3}), true);
    });
    if (reply.wait_for(kDeadline) != std::future_status::ready) {
      listener_->Stop();  // releases the call, so that the future can be dropped
      return false;
    }
    std::shared_ptr<ByteStream> got = reply.get();
    return got && UnreadBytes(*got) == (Bytes{1, 2, 3});
  };
  std::shared_ptr<ConnectionHandler> waited_on = ConnectToListener();
  ASSERT_TRUE(answered_in_time(waited_on));                // its thread now waits on its socket
  std::vector<std::shared_ptr<ConnectionHandler>> others;  // kept open: a closed socket ends a wait
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    others.push_back(ConnectToListener());
    ASSERT_TRUE(answered_in_time(others.back())) << "a client waited for another's socket";
  }
  EXPECT_TRUE(answered_in_time(waited_on));
}

#ifndef _WIN32
// A server that stopped accepting, its backlog full: connecting to it, and a second server's
// probe of whether it lives, give up in time; the probe takes it for a live one.
TEST_F(SocketLimitsTest, ConnectAndProbeGiveUpOnAStuckServer) {
  const std::string path = Endpoint() + "-stuck";
  const int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stuck, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stuck, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(stuck, 0), 0);
  std::vector<int> waiting;  // fill the backlog
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
    ASSERT_LT(waiting.size(), 64u) << "the backlog does not fill";
  }
  std::string error;
  EXPECT_FALSE(detail::ConnectToEndpoint(path, &error, 200));
  EXPECT_NE(error.find(std::strerror(ETIMEDOUT)), std::string::npos) << error;
  ExpectConnectErrorNaming([&] { detail::ListenAtEndpoint(path, 200); },
                           {path, "did not answer in time"});
  for (int fd : waiting) ::close(fd);
  ::close(stuck);
  ::unlink(path.c_str());
}
#endif  // _WIN32

// Two servers starting at one path at once: the second waits for the first to have taken it
// and finds it live, however long the first takes between binding and listening (once the
// second thought the bound, not yet listening endpoint stale and took it over).
Event* in_gap = nullptr;
Event* second_done = nullptr;
void WaitInTheGap() {
  in_gap->Set();
  second_done->Wait(milliseconds(300));  // the second cannot finish before we listen
}

TEST_F(SocketLimitsTest, TwoServersStartingAtOnceOneGetsTheEndpoint) {
  const std::string path = Endpoint() + "-race";
  Event gap;
  Event done;
  in_gap = &gap;
  second_done = &done;
  detail::SetEndpointGapHookForTesting(&WaitInTheGap);
  std::future<detail::ListeningEndpoint> first =
      std::async(std::launch::async, [&] { return detail::ListenAtEndpoint(path); });
  ASSERT_TRUE(gap.Wait());
  detail::SetEndpointGapHookForTesting(nullptr);
  std::string second_error;
  try {
    detail::ListeningEndpoint second = detail::ListenAtEndpoint(path);
    detail::RemoveEndpoint(path, second.fileId);
  } catch (const qel::proglibs::zolv2::ConnectError& failure) {
    second_error = failure.what();
  }
  done.Set();
  detail::ListeningEndpoint winner = first.get();
  EXPECT_NE(second_error.find("a live server holds it"), std::string::npos)
      << "the second server took the endpoint: " << second_error;
  // Clients reach the first, and its endpoint is still there for it to remove.
  std::string error;
  detail::SocketPtr client = detail::ConnectToEndpoint(path, &error);
  ASSERT_TRUE(client) << error;
  detail::SocketPtr wake_reader;
  detail::SocketPtr wake_writer;
  ASSERT_TRUE(detail::MakeSocketPair(&wake_reader, &wake_writer));
  detail::AcceptStatus status;
  EXPECT_TRUE(detail::AcceptOrWake(*winner.socket, *wake_reader, &status, &error)) << error;
  detail::RemoveEndpoint(path, winner.fileId);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Holds the lock beside the endpoint at `path` as another process would (here an open file of
// its own: a flock, or a Windows open without sharing, belongs to its open file) until Release.
class HeldEndpointLock {
 public:
  explicit HeldEndpointLock(const std::string& path) {
    const std::string lock = path + ".lock";
#ifdef _WIN32
    handle_ = ::CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    held_ = handle_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
#endif
  }
  HeldEndpointLock(const HeldEndpointLock&) = delete;
  HeldEndpointLock& operator=(const HeldEndpointLock&) = delete;
  ~HeldEndpointLock() { Release(); }

  bool held() const { return held_; }
  void Release() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
};

// Another process holding the lock beside an endpoint holds up starts at that path alone, and
// those for a bounded time: they fail with a clear error then. Once, the start waited for the
// lock without a bound (on Linux), and under the process's mutex of listeners, so that no other
// log tag could start meanwhile.
TEST_F(SocketLimitsTest, AHeldEndpointLockStallsNoOtherTagAndFailsWithinItsBound) {
  const std::string held_tag = tag_ + "-held";
  const std::string held_path = detail::DefaultEndpoint(held_tag, true);
  HeldEndpointLock holder(held_path);
  ASSERT_TRUE(holder.held());
  const auto began = Clock::now();
  ExpectConnectErrorNaming(
      [&] { detail::ListenAtEndpoint(held_path, detail::kConnectTimeoutMs, 200); },
      {held_path + ".lock", "for 200 ms"});
  EXPECT_LT(Clock::now() - began, kDeadline);
  std::future<std::string> held_start = std::async(std::launch::async, [&]() -> std::string {
    try {
      detail::StartListening(held_tag);
      return std::string();
    } catch (const qel::proglibs::zolv2::ConnectError& error) {
      return error.what();
    }
  });
  // (Time for it to reach the lock; had it not, this would pass all the same.)
  std::this_thread::sleep_for(milliseconds(100));
  const std::string other_tag = tag_ + "-other";
  std::future<void> other_start =
      std::async(std::launch::async, [&] { detail::StartListening(other_tag); });
  EXPECT_EQ(other_start.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(held_start.wait_for(milliseconds(0)), std::future_status::timeout);
  holder.Release();  // lets go: the waiting start takes the endpoint
  EXPECT_EQ(held_start.get(), "");
  other_start.get();
  detail::StopListening(held_tag);
  detail::StopListening(other_tag);
}

// A stop that cannot have the lock in time leaves its endpoint, which is stale from then on: the
// next server at the path takes it over.
TEST_F(SocketLimitsTest, AStopAgainstAHeldLockLeavesItsEndpoint) {
  const std::string path = Endpoint() + "-left";
  detail::ListeningEndpoint first = detail::ListenAtEndpoint(path);
  first.socket.reset();  // its server is gone
  {
    HeldEndpointLock holder(path);
    ASSERT_TRUE(holder.held());
    const auto began = Clock::now();
    detail::RemoveEndpoint(path, first.fileId, 200);
    EXPECT_LT(Clock::now() - began, kDeadline);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  detail::ListeningEndpoint next = detail::ListenAtEndpoint(path);
  std::string error;
  EXPECT_TRUE(detail::ConnectToEndpoint(path, &error)) << error;
  detail::RemoveEndpoint(path, next.fileId);
  EXPECT_FALSE(std::filesystem::exists(path));
}

#ifndef _WIN32
// A client that sends requests and reads no replies is no longer read once its replies pass its
// socket's budget, and is closed when its oldest reply byte has waited the reply deadline;
// other clients are served meanwhile. (Not under Wine, whose loopback TCP buffers take more
// replies than this test sends.)
TEST_F(SocketLimitsTest, AClientThatReadsNoRepliesIsClosedAtTheReplyDeadline) {
  ServeEcho();
  ReportLog reports;
  detail::SocketListener::Limits limits;
  limits.replyDeadline = milliseconds(300);
  Listen(limits);
  detail::SocketPtr raw = RawClient(true);
  ASSERT_TRUE(raw);
  detail::SetSendTimeout(*raw, static_cast<int>(milliseconds(kDeadline).count()));
  Bytes payload(4, 0);  // the root object, then a body the echo sends back
  payload.resize(128 * 1024, 7);
  const Bytes request =
      FrameBytes(detail::FrameKind::kRequest, payload, static_cast<std::uint32_t>(payload.size()));
  // More replies than the socket buffers hold; sending stops once the server closes.
  for (int i = 0; i < 16; ++i) {
    if (!detail::SendAll(*raw, request.data(), request.size(), nullptr, 0)) break;
  }
  EXPECT_EQ(reports.CountOnceAtLeast("it took no reply within 300 ms", 1), 1);
  ExpectEchoWorks(ConnectToListener());
}
#endif  // _WIN32

// An implementation that blocks in a request holds up only that request: the other requests
// of its connection, and the clients on other connections, are served meanwhile.
TEST_F(SocketLimitsTest, ABlockingRequestStallsNoOtherRequest) {
  Event released;
  Event blocked;
  Serve([&](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
    Bytes body = UnreadBytes(*request);
    if (body == Bytes{9}) {
      blocked.Set();
      released.Wait();
    }
    return StreamOf(body);
  });
  Listen(detail::SocketListener::Limits());
  std::shared_ptr<ConnectionHandler> blocking = ConnectToListener();
  std::future<std::shared_ptr<ByteStream>> stuck =
      std::async(std::launch::async, [&] { return blocking->Send(RootRequest({9}), true); });
  ASSERT_TRUE(blocked.Wait());
  ExpectEchoWorks(blocking);
  ExpectEchoWorks(ConnectToListener());
  released.Set();
  std::shared_ptr<ByteStream> reply = stuck.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(UnreadBytes(*reply), Bytes{9});
}

// Requests that block take the pool's threads one each: with every thread it keeps blocked
// (and a few more), the pool grows, so that another client and the other requests of a
// blocked connection are still served; each blocked request gets its reply once let go.
TEST_F(SocketLimitsTest, AllPoolThreadsBlockedInRequestsStallNoOtherClient) {
  constexpr int kBlocked = detail::ThreadPool::kIdleThreads + 2;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;         // guarded by mutex
  bool released = false;  // guarded by mutex
  Serve([&](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
    Bytes body = UnreadBytes(*request);
    if (body.size() == 2 && body[0] == 9) {
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait_for(lock, kDeadline * 2, [&] { return released; });
    }
    return StreamOf(body);
  });
  Listen(detail::SocketListener::Limits());
  std::vector<std::shared_ptr<ConnectionHandler>> blocking;
  std::vector<std::future<std::shared_ptr<ByteStream>>> stuck;
  for (int i = 0; i < kBlocked; ++i) {
    blocking.push_back(ConnectToListener());
    std::shared_ptr<ConnectionHandler> handler = blocking.back();
    const Bytes body{9, static_cast<unsigned char>(i)};
    stuck.push_back(std::async(std::launch::async,
                               [handler, body] { return handler->Send(RootRequest(body), true); }));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return inside == kBlocked; }))
        << inside << " of " << kBlocked << " requests got a thread";
  }
  ExpectEchoWorks(ConnectToListener());
  ExpectEchoWorks(blocking.front());
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  for (int i = 0; i < kBlocked; ++i) {
    std::shared_ptr<ByteStream> reply = stuck[i].get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(UnreadBytes(*reply), (Bytes{9, static_cast<unsigned char>(i)}));
  }
}

// Peers that stall inside a frame hold their bytes so far until their frame deadline, and no
// thread: more of them than the pool has threads keep no other client waiting.
TEST_F(SocketLimitsTest, PeersStalledInsideFramesHoldUpNoOtherClient) {
  constexpr int kStalled = detail::ThreadPool::kIdleThreads + 2;
  ServeEcho();
  detail::SocketListener::Limits limits;
  limits.frameDeadline = kDeadline * 4;  // longer than the test waits for the echo below
  Listen(limits);
  const Bytes request = FrameBytes(detail::FrameKind::kRequest, Bytes(20, 0), 20);
  std::vector<detail::SocketPtr> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(RawClient(true));
    ASSERT_TRUE(stalled.back());
    ASSERT_TRUE(detail::SendAll(*stalled.back(), request.data(), 7, nullptr, 0));
  }
  std::future<void> echo =
      std::async(std::launch::async, [this] { ExpectEchoWorks(ConnectToListener()); });
  EXPECT_EQ(echo.wait_for(kDeadline), std::future_status::ready)
      << "stalled peers held up another client";
  stalled.clear();
  echo.wait();
}

#ifndef _WIN32
// Entries of a directory of /proc/self: the process's threads or descriptors.
int CountEntries(const char* directory) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Connections, silent or idle after their hello, hold a descriptor each on the server (the
// socket) and no thread: the listener's readiness loop watches them all.
TEST_F(SocketLimitsTest, ManyConnectionsHoldADescriptorEachAndNoThreadOfTheirOwn) {
  constexpr int kEach = 100;
  ServeEcho();
  Listen(detail::SocketListener::Limits());
  ExpectEchoWorks(ConnectToListener());  // the pool has started
  const int threads_before = CountEntries("/proc/self/task");
  const int descriptors_before = CountEntries("/proc/self/fd");
  std::vector<detail::SocketPtr> idle;
  for (int i = 0; i < kEach; ++i) {
    idle.push_back(RawClient(true));
    ASSERT_TRUE(idle.back());
  }
  // Both ends are in this process: the client's socket and the server's.
  EXPECT_LE(CountEntries("/proc/self/fd") - descriptors_before, 2 * kEach + 2);
  std::vector<detail::SocketPtr> silent;
  for (int i = 0; i < kEach; ++i) {
    silent.push_back(RawClient(false));
    ASSERT_TRUE(silent.back());
  }
  ExpectEchoWorks(ConnectToListener());
  EXPECT_LE(CountEntries("/proc/self/fd") - descriptors_before, 4 * kEach + 4);
  const int threads_added = CountEntries("/proc/self/task") - threads_before;
  EXPECT_LE(threads_added, detail::ThreadPool::kMaxThreads);
  EXPECT_LT(threads_added, kEach) << "threads follow the connections";
}
#endif  // _WIN32

// A standard error that takes no more (a pipe nobody reads, here a capture that blocks) holds
// up neither the requests of other clients nor a stop, however many reports peers trigger.
TEST_F(SocketLimitsTest, AStuckStandardErrorHoldsUpNeitherRequestsNorAStop) {
  ServeEcho();
  Event released;
  wib::SetReportSink([&](const wib::Record&) { released.Wait(kDeadline * 2); });
  Listen(detail::SocketListener::Limits());
  const Bytes garbage(32, 0xEE);
  for (int i = 0; i < 3; ++i) {
    detail::SocketPtr peer = RawClient(true);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(detail::SendAll(*peer, garbage.data(), garbage.size(), nullptr, 0));
    EXPECT_TRUE(Closes(*peer));
  }
  ExpectEchoWorks(ConnectToListener());
  std::future<void> stopped = std::async(std::launch::async, [&] { listener_->Stop(); });
  EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready) << "the stop waited";
  released.Set();
  stopped.wait();
  detail::ReportQueue::Get().DrainForTesting();
  wib::SetReportSink(nullptr);
}

// Hostile peers, each against a listener with short deadlines: while the peer does its worst,
// a fresh client connects and gets its welcome and its root reply at once (and, where no
// implementation holds the pool, an echo), and the peer is closed at its deadline. No thread
// of the server waits on any of them.
class HostilePeerTest : public SocketLimitsTest, public testing::WithParamInterface<int> {
 protected:
  static constexpr int kDeadlineMs = 200;
  static constexpr int kPoolThreads = 3;

  void SetUp() override {
    SocketLimitsTest::SetUp();
    Serve([this](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
      Bytes body = UnreadBytes(*request);
      if (!body.empty() && body[0] == kBlockMe) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++blocked_;
        changed_.notify_all();
        changed_.wait_for(lock, kDeadline, [&] { return released_; });
      }
      return StreamOf(body);
    });
    Listen(HostileLimits());
    ASSERT_EQ(listener_->LoopCountForTesting(), GetParam());
  }
  detail::SocketListener::Limits HostileLimits() const {
    detail::SocketListener::Limits limits;
    limits.helloDeadline = milliseconds(kDeadlineMs);
    limits.frameDeadline = milliseconds(kDeadlineMs);
    limits.replyDeadline = milliseconds(kDeadlineMs);
    limits.queuedBytesPerSocket = 64 * 1024;
    limits.bufferedBytes = 256 * 1024;
    limits.pool.idleThreads = kPoolThreads;
    limits.pool.maxThreads = kPoolThreads;
    limits.loops = GetParam();
    return limits;
  }
  // Listens again, with `limits`.
  void Relisten(const detail::SocketListener::Limits& limits) {
    listener_->Stop();
    Listen(limits);
  }
  void TearDown() override {
    Release();
    SocketLimitsTest::TearDown();
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `count` requests are inside the implementation.
  bool Blocked(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return blocked_ >= count; });
  }

  // A raw client that sends up to `count` echo requests of `size` bytes, stopping when the
  // server no longer reads them (its sends then time out). Enough to fill loopback TCP's
  // buffers under Wine, which take far more than a Unix domain socket's.
  detail::SocketPtr Pipeliner(int count, std::size_t size) {
    detail::SocketPtr raw = RawClient(true);
    if (!raw) return nullptr;
    // Far longer than the server's deadlines: a send blocks only once the server stopped
    // reading, and then the server closes the socket under it first.
    detail::SetSendTimeout(*raw, static_cast<int>(milliseconds(kDeadline).count()));
    const Bytes request = EchoRequest(Bytes(size, 7));
    for (int i = 0; i < count; ++i) {
      if (!detail::SendAll(*raw, request.data(), request.size(), nullptr, 0)) break;
    }
    return raw;
  }

  // The server closes `socket` while its peer reads `each` bytes at a time (none: reads
  // nothing) with `pause` between reads, until `closing` says the server is at it; what is left
  // then is read at once, up to the end of the stream.
  static bool ClosesWhileReading(detail::Socket& socket, std::size_t each, milliseconds pause,
                                 const std::function<bool()>& closing) {
    const auto until = Clock::now() + kDeadline;
    unsigned char bytes[64 * 1024];
    while (each > 0 && !closing() && Clock::now() < until) {
      if (detail::WaitReadable(socket, static_cast<int>(pause.count())) == 1 &&
          detail::ReceiveSome(socket, bytes, std::min(each, sizeof bytes)) <= 0) {
        return true;
      }
      std::this_thread::sleep_for(pause);  // the peer's pace, not a wait for the server
    }
    return Closes(socket);
  }

  static constexpr unsigned char kBlockMe = 0xB1;
  std::mutex mutex_;
  std::condition_variable changed_;
  int blocked_ = 0;        // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

TEST_P(HostilePeerTest, FreshClientsAreServedAndPeersClosedAtTheirDeadline) {
  ReportLog reports;
  const Bytes request_header = FrameBytes(detail::FrameKind::kRequest, Bytes(), 20);
  struct Peer {
    std::vector<detail::SocketPtr> sockets;
    std::vector<std::future<std::shared_ptr<ByteStream>>> calls;
    std::vector<std::shared_ptr<ConnectionHandler>> handlers;
  };
  struct Row {
    const char* name;
    std::function<void(Peer&)> start;
    // Reads of the peer while it waits to be closed: bytes each, and the pause between them.
    std::size_t read_each;
    milliseconds read_pause;
    const char* report;  // null: a legitimate peer, not closed
  };
  const Row rows[] = {
      {"not reading", [&](Peer& peer) { peer.sockets.push_back(Pipeliner(1024, 16 * 1024)); }, 0,
       milliseconds(0), "it took no reply within 200 ms"},
      {"reading slowly", [&](Peer& peer) { peer.sockets.push_back(Pipeliner(1024, 16 * 1024)); },
       64, milliseconds(20), "it took no reply within 200 ms"},
      {"stalled inside a frame",
       [&](Peer& peer) {
         peer.sockets.push_back(RawClient(true));
         ASSERT_TRUE(detail::SendAll(*peer.sockets.back(), request_header.data(), 7, nullptr, 0));
       },
       0, milliseconds(0), "did not come whole within 200 ms"},
      {"stalled lanes",
       [&](Peer& peer) {
         detail::Join join;
         peer.sockets.push_back(RawClient(true, &join.ticket));
         for (int i = 1; i < detail::kMaxLanesPerConnection; ++i) {
           detail::SocketPtr lane;
           ASSERT_EQ(RawJoin(join, &lane), static_cast<std::uint32_t>(detail::FrameKind::kWelcome));
           peer.sockets.push_back(std::move(lane));
         }
         for (detail::SocketPtr& socket : peer.sockets) {
           ASSERT_TRUE(detail::SendAll(*socket, request_header.data(), 7, nullptr, 0));
         }
       },
       0, milliseconds(0), "did not come whole within 200 ms"},
      {"silent", [&](Peer& peer) { peer.sockets.push_back(RawClient(false)); }, 0, milliseconds(0),
       "handshake did not come in time (200 ms)"},
      {"a blocked implementation",
       [&](Peer& peer) {
         for (int i = 0; i < kPoolThreads + 1; ++i) {
           std::shared_ptr<ConnectionHandler> handler = ConnectToListener();
           peer.handlers.push_back(handler);
           peer.calls.push_back(std::async(std::launch::async, [handler] {
             return handler->Send(RootRequest({kBlockMe}), true);
           }));
         }
         ASSERT_TRUE(Blocked(kPoolThreads));
       },
       0, milliseconds(0), nullptr},
      {"a claimed frame",
       [&](Peer& peer) {
         peer.sockets.push_back(RawClient(true));
         const Bytes start =
             FrameBytes(detail::FrameKind::kRequest, Bytes(64 * 1024, 7), detail::kMaxFramePayload);
         ASSERT_TRUE(detail::SendAll(*peer.sockets.back(), start.data(), start.size(), nullptr, 0));
       },
       0, milliseconds(0), "did not come whole within 200 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = row.report != nullptr ? reports.Count(row.report) : 0;
    Peer peer;
    row.start(peer);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // The welcome and the root reply are the runtime's own work: they never wait for a thread.
    std::shared_ptr<ConnectionHandler> fresh = ConnectToListener();
    std::shared_ptr<ByteStream> root = fresh->Send(RootRequest({0, 0, 0, 0, 0}), true);
    ASSERT_TRUE(root);
    EXPECT_EQ(UnreadBytes(*root), (Bytes{0, 0, 0, 0, 0}));
    if (row.report == nullptr) {
      Release();
      for (auto& call : peer.calls) {
        std::shared_ptr<ByteStream> reply = call.get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(UnreadBytes(*reply), Bytes{kBlockMe});
      }
      ExpectEchoWorks(fresh);
      continue;
    }
    ExpectEchoWorks(fresh);
    for (std::size_t i = 0; i < peer.sockets.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(ClosesWhileReading(*peer.sockets[i], row.read_each, row.read_pause,
                                     [&] { return reports.Count(row.report) > before; }));
    }
    EXPECT_GE(reports.CountOnceAtLeast(row.report, before + 1), before + 1);
  }
}

// Peers that flood the loop with frames it answers itself (root requests, pings), as fast as
// they can, reading the answers or not: a fresh client is still welcomed and gets its root
// reply within 1 s, since each socket has a bounded turn of the loop. (Once, the loop read a
// socket until it was empty, which a flooder that reads its answers never let it be, and fresh
// clients waited out their handshake.)
TEST_P(HostilePeerTest, FloodingPeersLeaveTheLoopToFreshClients) {
  struct Row {
    const char* name;
    detail::FrameKind kind;
    bool reads;
  };
  const Row rows[] = {
      {"root requests, read", detail::FrameKind::kRequest, true},
      {"root requests, not read", detail::FrameKind::kRequest, false},
      {"pings, read", detail::FrameKind::kPing, true},
      {"pings, not read", detail::FrameKind::kPing, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    detail::SocketPtr flooder = RawClient(true, nullptr, true);
    ASSERT_TRUE(flooder);
    detail::SetSendTimeout(*flooder, static_cast<int>(milliseconds(kDeadline).count()));
    const Bytes payload = row.kind == detail::FrameKind::kPing ? Bytes() : Bytes(9, 0);
    const Bytes frame = FrameBytes(row.kind, payload, static_cast<std::uint32_t>(payload.size()));
    Bytes burst;
    for (int i = 0; i < 256; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
    std::atomic<bool> stop{false};
    std::atomic<int> bursts{0};
    std::thread sender([&] {
      while (!stop && detail::SendAll(*flooder, burst.data(), burst.size(), nullptr, 0)) ++bursts;
    });
    std::thread reader([&] {
      unsigned char bytes[64 * 1024];
      while (row.reads && !stop && detail::ReceiveSome(*flooder, bytes, sizeof bytes) > 0) {
      }
    });
    // The flood is under way once the server has taken a few bursts (more than the kernel's
    // buffers hold), or stopped taking them.
    const auto until = Clock::now() + milliseconds(200);
    while (bursts < 64 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
    const auto start = Clock::now();
    std::shared_ptr<ByteStream> root;
    std::string failure;
    try {
      root = ConnectToListener()->Send(RootRequest({0, 0, 0, 0, 0}), true);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    const auto took = Clock::now() - start;
    stop = true;
    detail::ShutdownSocket(*flooder);
    sender.join();
    reader.join();
    ASSERT_TRUE(root) << failure;
    EXPECT_EQ(UnreadBytes(*root), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
}

// A peer that hangs up while the loop watches its socket for neither reading nor writing (a
// serial request of it runs, or it has its most requests running) costs the loop one wake-up,
// not one per wait: the loop then waits for the server's own timers only, and the session ends
// once its requests are done. (Once, the hang-up was reported at every wait, and the loop spun
// for as long as the implementation ran.)
TEST_P(HostilePeerTest, AHangUpWhileTheSocketIsNotWatchedCostsNoSpin) {
  struct Row {
    const char* name;
    detail::FrameKind kind;
    int requests;
  };
  const Row rows[] = {
      {"a serial request running", detail::FrameKind::kSerialRequest, 1},
      {"its most requests running", detail::FrameKind::kRequest,
       detail::SocketListener::kMaxThreadsPerSession},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = false;
      before = blocked_;
    }
    detail::SocketPtr peer = RawClient(true);
    ASSERT_TRUE(peer);
    const Bytes body = Concat({Int32Bytes(0), {kBlockMe}});
    const Bytes frame = FrameBytes(row.kind, body, static_cast<std::uint32_t>(body.size()));
    for (int i = 0; i < row.requests; ++i) {
      ASSERT_TRUE(detail::SendAll(*peer, frame.data(), frame.size(), nullptr, 0));
    }
    ASSERT_TRUE(Blocked(before + std::min(row.requests, kPoolThreads)));
    peer.reset();  // gone both ways
    const long waits_before = listener_->WaitsForTesting();
    std::this_thread::sleep_for(milliseconds(300));
    const long waits = listener_->WaitsForTesting() - waits_before;
    EXPECT_LT(waits, 30) << "the loop waited " << waits << " times in 300 ms";
    Release();
    ExpectEchoWorks(ConnectToListener());
  }
}

#ifndef _WIN32
// At trace level 3 the server traces each client it accepts, welcomes or joins as a lane, and
// each it disconnects; below that level it makes none of these lines. (On Linux only: on
// Windows the test's copy of the diagnostics library is not the runtime's.)
TEST_F(SocketLimitsTest, TheServerTracesAcceptHelloJoinAndDisconnectAtLevelThree) {
  ServeEcho();
  Listen(detail::SocketListener::Limits());
  for (const int level : {2, 3}) {
    SCOPED_TRACE(level);
    ReportCapture capture;
    ScopedTraceLevel tracing(level);
    detail::Join join;
    detail::SocketPtr first = RawClient(true, &join.ticket);
    ASSERT_TRUE(first);
    detail::SocketPtr lane;
    ASSERT_EQ(RawJoin(join, &lane), static_cast<std::uint32_t>(detail::FrameKind::kWelcome));
    first.reset();
    EXPECT_TRUE(Closes(*lane));
    const int expected = level >= detail::kRuntimeTraceLevel ? 1 : 0;
    if (expected > 0) {
      EXPECT_TRUE(capture.WaitFor("connection " + std::to_string(join.ticket.connectionId + 1) +
                                  " closed"));
    }
    auto count = [&](const std::string& part) {
      int found = 0;
      for (const wib::Record& record : capture.Traces()) {
        if (record.text.find(part) != std::string::npos && record.module == "ZOLV2") ++found;
      }
      return found;
    };
    EXPECT_EQ(count(": accepted connection "), 2 * expected);
    EXPECT_EQ(count(": welcomed connection "), expected);
    EXPECT_EQ(count(" as a lane"), expected);
    EXPECT_EQ(count(" closed"), 2 * expected);
  }
}
#endif

// Memory budgets against hostile peers: a frame refused for its kind or its place is refused
// from its header, before its payload holds anything; requests waiting for a thread hold no
// more than their budget.
TEST_P(HostilePeerTest, FramesOfTheWrongKindOrPlaceAreRefusedFromTheirHeader) {
  ReportLog reports;
  struct Row {
    const char* name;
    bool hello;  // sent before the frame
    detail::FrameKind kind;
    std::uint32_t claimed;
    const char* report;
  };
  const Row rows[] = {
      {"a request before the hello", false, detail::FrameKind::kRequest, detail::kMaxFramePayload,
       "handshake: first frame is of kind 4, not a hello"},
      {"a reply-kind frame", true, detail::FrameKind::kReply, detail::kMaxFramePayload,
       "unexpected frame kind 6 after the handshake"},
      {"a second hello", true, detail::FrameKind::kHello, 60 * 1024,
       "unexpected frame kind 1 after the handshake"},
      {"a ping of a client of today's frames", true, detail::FrameKind::kPing, 0,
       "unexpected frame kind 10 after the handshake"},
      {"a segment offer with no lanes agreed", true, detail::FrameKind::kSegmentOffer,
       detail::kSegmentOfferBytes, "unexpected frame kind 13 after the handshake"},
      {"a ring with no lanes agreed", true, detail::FrameKind::kRing, 0,
       "unexpected frame kind 16 after the handshake"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = reports.Count(row.report);
    detail::SocketPtr peer = RawClient(row.hello);
    ASSERT_TRUE(peer);
    const Bytes start = FrameBytes(
        row.kind, Bytes(std::min<std::uint32_t>(row.claimed, 32 * 1024), 7), row.claimed);
    ASSERT_TRUE(detail::SendAll(*peer, start.data(), start.size(), nullptr, 0));
    EXPECT_TRUE(Closes(*peer));
    EXPECT_EQ(reports.CountOnceAtLeast(row.report, before + 1), before + 1);
    ExpectEchoWorks(ConnectToListener());
  }
  // None of them held a byte of the budget of frames still arriving, not even for a moment.
  EXPECT_EQ(listener_->ArrivingBudgetForTesting().PeakForTesting(), 0u);
}

TEST_P(HostilePeerTest, RequestsWaitingForAThreadHoldNoMoreThanTheirBudget) {
  ReportLog reports;
  detail::SocketListener::Limits limits = HostileLimits();
  limits.waitingBytes = 256 * 1024;
  Relisten(limits);
  std::vector<std::shared_ptr<ConnectionHandler>> handlers;
  std::vector<std::future<std::shared_ptr<ByteStream>>> calls;
  for (int i = 0; i < kPoolThreads; ++i) {
    handlers.push_back(ConnectToListener());
    std::shared_ptr<ConnectionHandler> handler = handlers.back();
    calls.push_back(std::async(std::launch::async,
                               [handler] { return handler->Send(RootRequest({kBlockMe}), true); }));
  }
  ASSERT_TRUE(Blocked(kPoolThreads));
  // Every thread is inside the implementation: these wait, and the fourth passes the budget.
  detail::SocketPtr peer = RawClient(true);
  ASSERT_TRUE(peer);
  const Bytes request = EchoRequest(Bytes(64 * 1024, 7));
  for (int i = 0; i < detail::SocketListener::kMaxThreadsPerSession; ++i) {
    if (!detail::SendAll(*peer, request.data(), request.size(), nullptr, 0)) break;
  }
  EXPECT_TRUE(Closes(*peer));
  const char* report = "bytes all connections may have waiting for a thread";
  EXPECT_EQ(reports.CountOnceAtLeast(report, 1), 1);
  const detail::ByteBudget& waiting = listener_->WaitingBudgetForTesting();
  EXPECT_GE(waiting.PeakForTesting(), 3u * 64 * 1024);
  EXPECT_LE(waiting.PeakForTesting(), limits.waitingBytes);
  // The runtime's own work waits for no thread, and the blocked calls end as they are let go.
  std::shared_ptr<ConnectionHandler> fresh = ConnectToListener();
  ASSERT_TRUE(fresh->Send(RootRequest({0, 0, 0, 0, 0}), true));
  Release();
  for (auto& call : calls) EXPECT_TRUE(call.get());
  ExpectEchoWorks(fresh);
  // What the closed connection's requests held is given back as threads take them.
  const auto until = Clock::now() + kDeadline;
  while (waiting.HeldForTesting() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(waiting.HeldForTesting(), 0u);
}

// One loop serves every socket, as on a machine of one processor; several share them out.
INSTANTIATE_TEST_SUITE_P(Loops, HostilePeerTest, testing::Values(1, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

// A handshake step that takes longer than the peer's hello deadline (a hook widens it) is
// not cut by the deadline midway: the hello or join that came in time is answered, and the
// connection serves, its first socket and the lane alike. Once, the deadline ended the session
// in the middle of the step, which then armed a socket that was gone, or it ended a lane just
// as it took its connection, closing the first socket's connection under it.
TEST_F(SocketLimitsTest, AHandshakeStepThatOutlastsTheHelloDeadlineCompletes) {
  ServeEcho();
  detail::SocketListener::Limits limits;
  limits.helloDeadline = milliseconds(50);
  Listen(limits);
  static std::atomic<bool> widen{false};
  detail::SocketSession::SetHandshakeStepHookForTesting([] {
    if (widen.load()) std::this_thread::sleep_for(milliseconds(150));
  });
  struct Row {
    const char* name;
    bool join;
  };
  for (const Row& row : {Row{"a hello", false}, Row{"a join", true}}) {
    SCOPED_TRACE(row.name);
    detail::Join join;
    widen = !row.join;
    detail::SocketPtr first = RawClient(true, &join.ticket);
    ASSERT_TRUE(first);
    widen = true;
    detail::SocketPtr lane;
    if (row.join) {
      ASSERT_EQ(RawJoin(join, &lane), static_cast<std::uint32_t>(detail::FrameKind::kWelcome));
      EXPECT_TRUE(Echoes(*lane, {2}));
    }
    widen = false;
    EXPECT_TRUE(Echoes(*first, {1}));
  }
  detail::SocketSession::SetHandshakeStepHookForTesting(nullptr);
}

// A Stop whose wake-up of the acceptor the system does not take at first (ENOBUFS, EAGAIN)
// tries again: the acceptor once stayed in its wait for ever, and the stop with it.
TEST_F(SocketLimitsTest, AStopWhoseWakeUpFailsAtFirstEnds) {
  ServeEcho();
  Listen(detail::SocketListener::Limits());
  ExpectEchoWorks(ConnectToListener());
  detail::FailWakesForTesting(3);
  std::future<void> stopped = std::async(std::launch::async, [&] { listener_->Stop(); });
  if (stopped.wait_for(kDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "SocketListener::Stop hung after failed wake-ups\n");
    std::abort();  // the stopper still uses this frame: nothing better to do than end
  }
  detail::FailWakesForTesting(0);
}

// Waiting for readiness that keeps failing backs off, doubling its pause, and reports each
// failure through the listener's limiter; once a wait works, the count of failures is reported
// once, and clients are served. (Once, each failure wrote a line, hundreds of them.)
TEST_F(SocketLimitsTest, FailingWaitsBackOffThroughTheLimiter) {
  ServeEcho();
  ReportLog reports;
  detail::SocketListener::Limits limits;
  limits.loops = 1;  // the loop of every client
  Listen(limits);
  ExpectEchoWorks(ConnectToListener());
  listener_->LoopForTesting().FailWaitsForTesting(4);
  ExpectEchoWorks(ConnectToListener());  // wakes the loop, which fails four times first
  ASSERT_EQ(reports.CountOnceAtLeast("works again after 4 failed waits", 1), 1);
  const std::vector<std::string> failed = reports.Matching("waiting for clients failed");
  ASSERT_EQ(failed.size(), 4u);
  const char* pauses[] = {"in 10 ms", "in 20 ms", "in 40 ms", "in 80 ms"};
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_NE(failed[i].find(pauses[i]), std::string::npos) << failed[i];
  }
}

void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

// A listener runs as many loops as the process has processors, at most 8, unless its limits
// or ZOLV2_SERVER_LOOPS choose another number; a number out of range is not taken.
TEST(SocketListenerLoopsTest, TheLoopCountIsTheProcessorsUnlessChosen) {
  using Listener = detail::SocketListener;
  const int processors = std::min(detail::UsableProcessors(), Listener::kMaxLoops);
  struct Row {
    const char* name;
    int limit;
    const char* environment;
    int loops;
  };
  const Row rows[] = {
      {"the default", 0, nullptr, processors},
      {"the limits' number", 3, "5", 3},
      {"the environment's", 0, "5", 5},
      {"the environment's least", 0, "1", 1},
      {"zero in the environment", 0, "0", processors},
      {"too many in the environment", 0, "9", processors},
      {"no number in the environment", 0, "2x", processors},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetEnvironment("ZOLV2_SERVER_LOOPS", row.environment);
    Listener::Limits limits;
    limits.loops = row.limit;
    EXPECT_EQ(Listener::LoopCount(limits), row.loops);
  }
  SetEnvironment("ZOLV2_SERVER_LOOPS", nullptr);
  EXPECT_GE(processors, 1);
}

// Of the sockets one wait reports, the urgent ones (a client that has only begun) are served
// first, whatever order the readiness set gives: each step of a new client would otherwise wait
// for every busy socket reported with it.
TEST(ReadinessLoopTest, UrgentSocketsAreServedFirstOfThoseOneWaitReports) {
  class Recording final : public detail::ReadinessLoop::Handler {
   public:
    Recording(std::string name, bool urgent, std::mutex* mutex, std::vector<std::string>* order,
              Event* done, std::size_t all)
        : name_(std::move(name)),
          urgent_(urgent),
          mutex_(mutex),
          order_(order),
          done_(done),
          all_(all) {}
    void OnReady(const detail::ReadyEvent&) override {
      std::lock_guard<std::mutex> lock(*mutex_);
      if (std::find(order_->begin(), order_->end(), name_) != order_->end()) return;
      order_->push_back(name_);
      if (order_->size() == all_) done_->Set();
    }
    void OnReadyAgain() override {}
    void OnTimer(detail::ReadinessLoop::Clock::time_point) override {}
    bool Urgent() const override { return urgent_; }

   private:
    const std::string name_;
    const bool urgent_;
    std::mutex* const mutex_;
    std::vector<std::string>* const order_;
    Event* const done_;
    const std::size_t all_;
  };
  detail::ReportLimiter limiter;
  for (const bool urgent_watched_last : {true, false}) {
    SCOPED_TRACE(urgent_watched_last ? "the urgent one watched last" : "watched first");
    detail::ReadinessLoop loop(nullptr, &limiter);
    ASSERT_TRUE(loop.Start());
    constexpr int kBusy = 6;
    std::vector<detail::SocketPtr> readers(kBusy + 1);
    std::vector<detail::SocketPtr> writers(kBusy + 1);
    std::mutex mutex;
    std::vector<std::string> order;
    Event done;
    std::vector<std::unique_ptr<Recording>> handlers;
    for (int i = 0; i <= kBusy; ++i) {
      ASSERT_TRUE(detail::MakeSocketPair(&readers[i], &writers[i]));
      // Readable before it is watched, so that one wait reports them all.
      ASSERT_TRUE(detail::Wake(*writers[i]));
      const bool urgent = i == (urgent_watched_last ? kBusy : 0);
      handlers.push_back(std::make_unique<Recording>(urgent ? "urgent" : "busy" + std::to_string(i),
                                                     urgent, &mutex, &order, &done, kBusy + 1));
    }
    loop.Post([&] {
      for (int i = 0; i <= kBusy; ++i) {
        loop.Watch(*readers[i], static_cast<std::uint64_t>(i + 1), detail::kWatchRead,
                   handlers[i].get());
      }
    });
    ASSERT_TRUE(done.Wait());
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(order.front(), "urgent");
    }
    loop.Post([&] {
      for (int i = 0; i <= kBusy; ++i) loop.Forget(*readers[i], static_cast<std::uint64_t>(i + 1));
    });
    loop.Stop(nullptr);
    loop.Join();
  }
}

// A task posted for later runs on the loop's thread once its delay has passed, those due first
// first, whatever order they were posted in, and the wait of an otherwise idle loop ends for it.
TEST(ReadinessLoopTest, ATaskPostedForLaterRunsOnceDueInTheOrderDue) {
  detail::ReportLimiter limiter;
  detail::ReadinessLoop loop(nullptr, &limiter);
  ASSERT_TRUE(loop.Start());
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> ran;
  Event both;
  const auto start = std::chrono::steady_clock::now();
  auto record = [&](const char* name) {
    return [&, name] {
      EXPECT_TRUE(loop.InLoopThread());
      std::lock_guard<std::mutex> lock(mutex);
      ran.emplace_back(name, std::chrono::steady_clock::now() - start);
      if (ran.size() == 2) both.Set();
    };
  };
  loop.PostAfter(milliseconds(120), record("later"));
  loop.PostAfter(milliseconds(40), record("sooner"));
  ASSERT_TRUE(both.Wait());
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].first, "sooner");
    EXPECT_EQ(ran[1].first, "later");
    EXPECT_GE(ran[0].second, milliseconds(40));
    EXPECT_GE(ran[1].second, milliseconds(120));
  }
  loop.Stop(nullptr);
  loop.Join();
}

// An exception out of the loop's own work (an allocation that failed in a posted task, or in
// serving a socket outside a session's own guard) is reported and leaves the loop serving: the
// next task runs, and a stop still ends it. (Once, one out of serving a socket ended the
// process.)
TEST(ReadinessLoopTest, AFailureInALoopTurnIsReportedAndTheLoopGoesOn) {
  // Forgets its socket and throws as it is first served.
  class ThrowingHandler : public detail::ReadinessLoop::Handler {
   public:
    ThrowingHandler(detail::ReadinessLoop* loop, detail::Socket* socket)
        : loop_(loop), socket_(socket) {}
    void OnReady(const detail::ReadyEvent&) override {
      loop_->Forget(*socket_, 1);
      throw std::bad_alloc();
    }
    void OnReadyAgain() override {}
    void OnTimer(detail::ReadinessLoop::Clock::time_point) override {}

   private:
    detail::ReadinessLoop* const loop_;
    detail::Socket* const socket_;
  };
  ReportLog reports;
  detail::ReportLimiter limiter;
  detail::ReadinessLoop loop(nullptr, &limiter);
  ASSERT_TRUE(loop.Start());
  detail::SocketPtr reader;
  detail::SocketPtr writer;
  ASSERT_TRUE(detail::MakeSocketPair(&reader, &writer));
  ThrowingHandler handler(&loop, reader.get());
  const char* failed = "runtime thread failed: std::bad_alloc";
  struct Row {
    const char* name;
    std::function<void()> fail;
  };
  const Row rows[] = {
      {"a posted task", [&] { loop.Post([] { throw std::bad_alloc(); }); }},
      {"serving a socket",
       [&] {
         loop.Post([&] { loop.Watch(*reader, 1, detail::kWatchRead, &handler); });
         ASSERT_TRUE(detail::Wake(*writer));
       }},
  };
  int expected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.fail();
    ++expected;
    EXPECT_EQ(reports.CountOnceAtLeast(failed, expected), expected);
    Event ran;
    loop.Post([&] { ran.Set(); });
    EXPECT_TRUE(ran.Wait());
  }
  loop.Stop(nullptr);
  loop.Join();
}

// The pool that runs requests, on its own: who runs what, in which order, and that it shrinks.
class ThreadPoolTest : public testing::Test {
 protected:
  using Kind = detail::ThreadPool::Kind;

  // What tasks did, in order.
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(what);
    changed_.notify_all();
  }
  bool WaitForRecords(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return done_.size() >= count; });
  }
  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.clear();
  }
  // Counts this task in `running` and waits (kDeadline at most) until `count` tasks run at once:
  // none of them then lingers while another waits for a thread.
  static void RunTogether(std::atomic<int>& running, int count) {
    ++running;
    const auto until = Clock::now() + kDeadline;
    while (running.load() < count && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A started pool of `threads` threads whose threads linger a minute, longer than any test.
  static std::unique_ptr<detail::ThreadPool> StartPoolThatLingers(int threads) {
    detail::ThreadPool::Limits limits;
    limits.laneWait = std::chrono::minutes(1);
    return StartPool(threads, threads, limits);
  }
  // A started pool with `limits`, `idle` threads kept and `most` at most (and its runtime
  // thread).
  static std::unique_ptr<detail::ThreadPool> StartPool(int idle, int most,
                                                       detail::ThreadPool::Limits limits = {}) {
    limits.idleThreads = idle;
    limits.maxThreads = most;
    auto pool = std::make_unique<detail::ThreadPool>(limits, nullptr);
    pool->Start();
    return pool;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> done_;  // guarded by mutex_
};

// Requests are taken from their connections in turn: a burst on one connection delays the next
// request of another by one request, not by the burst. A task posted ahead (a new client's first
// root request) goes before all that wait, its connection's turn first.
TEST_F(ThreadPoolTest, RequestsAreTakenFromTheirConnectionsInTurnAndOnePostedAheadFirst) {
  struct Post {
    char connection;
    const char* name;
    bool ahead;
  };
  struct Row {
    const char* name;
    std::vector<Post> posts;
    std::vector<std::string> order;
  };
  const Row rows[] = {
      {"a burst on one connection",
       {{'a', "a1", false},
        {'a', "a2", false},
        {'a', "a3", false},
        {'a', "a4", false},
        {'b', "b1", false}},
       {"a1", "b1", "a2", "a3", "a4"}},
      {"ahead of other connections",
       {{'a', "a1", false}, {'a', "a2", false}, {'b', "b1", false}, {'c', "c1", true}},
       {"c1", "a1", "b1", "a2"}},
      {"ahead on a connection with tasks waiting",
       {{'a', "a1", false}, {'a', "a2", false}, {'b', "b1", false}, {'a', "a3", true}},
       {"a3", "b1", "a1", "a2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::unique_ptr<detail::ThreadPool> started_pool = StartPool(1, 1);
    detail::ThreadPool& pool = *started_pool;
    Event started;
    Event release;
    const char connections[] = {'a', 'b', 'c'};
    pool.Post(Kind::kRequest, &connections[0], [&] {
      started.Set();
      release.Wait();
    });
    ASSERT_TRUE(started.Wait());
    for (const Post& post : row.posts) {
      const std::string name = post.name;
      pool.Post(
          Kind::kRequest, &connections[post.connection - 'a'], [this, name] { Record(name); },
          post.ahead);
    }
    release.Set();
    ASSERT_TRUE(WaitForRecords(row.order.size()));
    EXPECT_EQ(Records(), row.order);
    ClearRecords();
  }
}

// The runtime's own work runs while every request thread is inside an implementation, on the
// runtime thread, while requests wait for a thread.
TEST_F(ThreadPoolTest, TheRuntimesWorkNeverWaitsForImplementations) {
  const std::unique_ptr<detail::ThreadPool> started_pool = StartPool(1, 1);
  detail::ThreadPool& pool = *started_pool;
  Event started;
  Event release;
  const int a = 0;
  pool.Post(Kind::kRequest, &a, [&] {
    started.Set();
    release.Wait();
  });
  // Inside the implementation before the rest comes, or a thread just starting might take the
  // runtime's work first.
  ASSERT_TRUE(started.Wait());
  pool.Post(Kind::kRequest, &a, [this] { Record("request"); });
  pool.Post(Kind::kRuntime, nullptr, [this] { Record("runtime"); });
  pool.Post(Kind::kCleanUp, nullptr, [this] { Record("clean-up"); });
  ASSERT_TRUE(WaitForRecords(2));  // the request thread is still held
  release.Set();
  ASSERT_TRUE(WaitForRecords(3));
  EXPECT_EQ(Records(), (std::vector<std::string>{"runtime", "clean-up", "request"}));
}

// A flood of the runtime's work (root requests) neither starves the requests, which the threads
// take in alternation with it, nor grows the pool: the runtime thread and the free threads take
// it, and a thread running some of it takes the next request.
TEST_F(ThreadPoolTest, AFloodOfTheRuntimesWorkStarvesNoRequestAndGrowsNoPool) {
  constexpr int kIdle = 2;
  const std::unique_ptr<detail::ThreadPool> started_pool = StartPool(kIdle, 8);
  detail::ThreadPool& pool = *started_pool;
  constexpr int kFlood = 2000;
  std::atomic<int> runtime_done{0};
  std::atomic<int> seen_by_request{-1};
  const int flooder = 0;
  const int caller = 0;
  // Every thread is held in the flood until all of it and the request wait, so the order does not
  // hang on how fast the posts go. Each task then works 50 us on the clock, not in a sleep, which
  // some systems round down to nothing.
  Event all_posted;
  for (int i = 0; i < kFlood; ++i) {
    pool.Post(Kind::kRuntime, &flooder, [&] {
      all_posted.Wait();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (std::chrono::steady_clock::now() < until) {
      }
      ++runtime_done;
    });
  }
  pool.Post(Kind::kRequest, &caller, [&] {
    seen_by_request = runtime_done.load();
    Record("request");
  });
  all_posted.Set();
  ASSERT_TRUE(WaitForRecords(1));
  EXPECT_LT(seen_by_request.load(), kFlood) << "the request waited for the whole flood";
  EXPECT_EQ(pool.ThreadCountForTesting(), kIdle + 1);
}

// A thread that lingers after its task is handed the next task of its key, and runs it itself;
// its wait ends at once when another task waits for a thread, even a wait of a minute.
TEST_F(ThreadPoolTest, ALingeringThreadTakesWhatIsHandedAndGivesWayToWaitingTasks) {
  const std::unique_ptr<detail::ThreadPool> started_pool = StartPoolThatLingers(1);
  detail::ThreadPool& pool = *started_pool;
  const int key = 0;
  std::atomic<std::thread::id> first{};
  Event lingering;
  pool.Post(Kind::kRequest, &key, [&] {
    first = std::this_thread::get_id();
    pool.LingerAfterTask(&key);
    lingering.Set();
  });
  ASSERT_TRUE(lingering.Wait());
  std::function<void()> handed = [&] {
    Record(std::this_thread::get_id() == first.load() ? "same thread" : "another thread");
    pool.LingerAfterTask(&key);
  };
  // (Until the first task has returned, the hand-off waits for the thread to take it.)
  ASSERT_TRUE(pool.HandTo(&key, handed));
  ASSERT_TRUE(WaitForRecords(1));
  const auto start = Clock::now();
  pool.Post(Kind::kRequest, &key, [this] { Record("waiting task"); });
  ASSERT_TRUE(WaitForRecords(2));
  EXPECT_LT(Clock::now() - start, kDeadline);
  EXPECT_EQ(Records(), (std::vector<std::string>{"same thread", "waiting task"}));
  std::function<void()> late = [] {};
  EXPECT_FALSE(pool.HandTo(&key, late)) << "no thread lingers any more";
  EXPECT_TRUE(late) << "a task not handed stays the caller's";
}

// Every thread that answered a serial request of a loop lingers for that loop, so that any of
// its sockets' next requests finds one: the one that began last is handed the first task, and
// only when every one holds a task is a hand-off refused.
TEST_F(ThreadPoolTest, ThreadsLingeringForOneKeyAreEachHandedATaskTheLastToBeginFirst) {
  constexpr int kThreads = 3;
  const std::unique_ptr<detail::ThreadPool> started_pool = StartPoolThatLingers(kThreads);
  detail::ThreadPool& pool = *started_pool;
  const int loop = 0;
  std::mutex order_mutex;
  std::vector<std::thread::id> began;  // in the order they began to linger
  std::atomic<int> running{0};
  const int connections[kThreads] = {};
  for (int i = 0; i < kThreads; ++i) {
    pool.Post(Kind::kRequest, &connections[i], [&, i] {
      RunTogether(running, kThreads);
      // One after the other, so that the order they began in is known.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
      std::lock_guard<std::mutex> lock(order_mutex);
      began.push_back(std::this_thread::get_id());
      pool.LingerAfterTask(&loop);
    });
  }
  {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(order_mutex);
        if (began.size() == static_cast<std::size_t>(kThreads)) break;
      }
      ASSERT_LT(Clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Event hold;
  std::vector<std::thread::id> ran(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    std::function<void()> task = [&, i] {
      ran[static_cast<std::size_t>(i)] = std::this_thread::get_id();
      Record("handed");
      hold.Wait();
    };
    ASSERT_TRUE(pool.HandTo(&loop, task));
    EXPECT_FALSE(task) << "a task handed is the pool's";
  }
  std::function<void()> more = [] {};
  EXPECT_FALSE(pool.HandTo(&loop, more)) << "every lingering thread holds a task already";
  ASSERT_TRUE(WaitForRecords(kThreads));
  hold.Set();
  EXPECT_EQ(ran[0], began[kThreads - 1]) << "the first task goes to the thread that began last";
}

// The threads lingering for different keys (loops) are kept apart: each hand-off goes to the
// thread that lingers for its own key, also where keys share a place of the pool's (there are
// more keys here than it has).
TEST_F(ThreadPoolTest, AHandOffGoesOnlyToAThreadLingeringForItsKey) {
  constexpr int kKeys = 20;
  const std::unique_ptr<detail::ThreadPool> started_pool = StartPoolThatLingers(kKeys);
  detail::ThreadPool& pool = *started_pool;
  const int keys[kKeys] = {};
  std::mutex ids_mutex;
  std::vector<std::thread::id> lingered(kKeys);  // the thread that lingers for each key
  // Each lingers once all are running: no task waits for a thread then.
  std::atomic<int> running{0};
  for (int i = 0; i < kKeys; ++i) {
    pool.Post(Kind::kRequest, &keys[i], [&, i] {
      RunTogether(running, kKeys);
      {
        std::lock_guard<std::mutex> lock(ids_mutex);
        lingered[static_cast<std::size_t>(i)] = std::this_thread::get_id();
      }
      pool.LingerAfterTask(&keys[i]);
      Record("lingers");
    });
  }
  ASSERT_TRUE(WaitForRecords(kKeys));
  std::vector<std::thread::id> ran(kKeys);
  for (int i = kKeys - 1; i >= 0; --i) {
    SCOPED_TRACE(i);
    std::function<void()> task = [&, i] {
      {
        std::lock_guard<std::mutex> lock(ids_mutex);
        ran[static_cast<std::size_t>(i)] = std::this_thread::get_id();
      }
      Record("handed");
    };
    ASSERT_TRUE(pool.HandTo(&keys[i], task)) << "the thread lingering for this key took no task";
  }
  ASSERT_TRUE(WaitForRecords(2 * kKeys));
  std::lock_guard<std::mutex> lock(ids_mutex);
  for (int i = 0; i < kKeys; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ran[static_cast<std::size_t>(i)], lingered[static_cast<std::size_t>(i)]);
  }
}

// A task that waits for a thread releases one lingering thread, not every one: of three threads
// lingering for their keys, two still take what is handed to them after it.
TEST_F(ThreadPoolTest, AWaitingTaskReleasesOneLingeringThread) {
  constexpr int kThreads = 3;
  const std::unique_ptr<detail::ThreadPool> started_pool = StartPoolThatLingers(kThreads);
  detail::ThreadPool& pool = *started_pool;
  const int keys[kThreads] = {};
  // Each lingers once all are running: no task waits for a thread then.
  std::atomic<int> running{0};
  for (const int& key : keys) {
    pool.Post(Kind::kRequest, &key, [&pool, &key, &running, this] {
      RunTogether(running, kThreads);
      pool.LingerAfterTask(&key);
      Record("lingers");
    });
  }
  ASSERT_TRUE(WaitForRecords(kThreads));
  const int other = 0;
  pool.Post(Kind::kRequest, &other, [this] { Record("waiting task"); });
  ASSERT_TRUE(WaitForRecords(kThreads + 1));
  int handed = 0;
  for (const int& key : keys) {
    std::function<void()> task = [this] { Record("handed"); };
    if (pool.HandTo(&key, task)) ++handed;
  }
  EXPECT_EQ(handed, kThreads - 1);
  ASSERT_TRUE(WaitForRecords(kThreads + 1 + static_cast<std::size_t>(handed)));
}

// Threads started beyond the pool's own leave once idle for their timeout, whatever bursts of
// work came before (once, one sometimes stayed after many short-lived connections).
TEST_F(ThreadPoolTest, ThreadsBeyondThePoolsOwnLeaveWhenIdle) {
  detail::ThreadPool::Limits limits;
  limits.idleThreadTimeout = milliseconds(50);
  const std::unique_ptr<detail::ThreadPool> started_pool = StartPool(1, 6, limits);
  detail::ThreadPool& pool = *started_pool;
  limits = pool.limits();
  const int own = 1 + 1;  // the idle thread and the runtime thread
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Event release;
    std::atomic<int> inside{0};
    const int key = 0;
    for (int i = 0; i < limits.maxThreads; ++i) {
      pool.Post(Kind::kRequest, &key, [&] {
        ++inside;
        release.Wait();
      });
    }
    // And many quick ones, as closing connections are.
    for (int i = 0; i < 200; ++i) pool.Post(Kind::kCleanUp, nullptr, [] {});
    const auto until = Clock::now() + kDeadline;
    while (inside < limits.maxThreads && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(inside, limits.maxThreads);
    EXPECT_EQ(pool.ThreadCountForTesting(), limits.maxThreads + 1);
    release.Set();
    while (pool.ThreadCountForTesting() > own && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(pool.ThreadCountForTesting(), own);
  }
}

}  // namespace
}  // namespace tavk_test
