// Both ends of the local socket transport in one process, over real sockets: a small fake
// server registered through the registry and made reachable with StartListening, clients made
// with ConnectOverSocket, and raw sockets that misbehave on purpose.
#include "socket/socket_runtime.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/server_registry.h"
#include "core/spin_places.h"
#include "os/socket_os.h"
#include "report_capture.h"
#include "socket/client/socket_channel.h"
#include "socket/client/socket_transport.h"
#include "socket/frame/frame_codec.h"
#include "socket_test_server.h"
#include "zolv2/connect_error.h"

namespace tavk_test {
namespace {

namespace detail = qel::proglibs::zolv2::detail;
using qel::proglibs::zolv2::ConnectError;

// A raw client socket at `path`, as a channel (frames) with the bytes under it at hand.
std::unique_ptr<detail::SocketChannel> RawConnect(const std::string& path) {
  std::string error;
  detail::SocketPtr socket = detail::ConnectToEndpoint(path, &error);
  EXPECT_NE(socket, nullptr) << error;
  if (!socket) return nullptr;
  detail::SetReceiveTimeoutForTesting(*socket, 5000);
  return std::make_unique<detail::SocketChannel>(std::move(socket));
}

Bytes HelloBytes(const std::string& tag, std::uint32_t version = detail::kWireProtocolVersion) {
  detail::Hello hello;
  hello.protocolVersion = version;
  hello.logTag = tag;
  hello.modules = {"first", "second"};
  return detail::EncodeHello(hello);
}

Bytes HeaderBytes(std::uint32_t kind, std::uint32_t tag, std::uint32_t length) {
  detail::FrameHeader header;
  header.kind = static_cast<detail::FrameKind>(kind);
  header.tag = tag;
  header.length = length;
  Bytes bytes(detail::kFrameHeaderSize);
  detail::EncodeFrameHeader(header, bytes.data());
  return bytes;
}

void SendRaw(detail::SocketChannel& channel, const Bytes& bytes) {
  ASSERT_TRUE(detail::SendAll(channel.socket(), bytes.data(), bytes.size(), nullptr, 0));
}

// The server has closed the raw connection (the receive sees the end, not the timeout).
bool ServerClosed(detail::SocketChannel& channel) {
  unsigned char byte;
  for (;;) {
    long got = detail::ReceiveSome(channel.socket(), &byte, 1);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

// While one lives, every channel of the process fails to allocate frames of `kind` with at
// least kHugeFrame payload bytes (std::bad_alloc), as a process short of memory would.
constexpr std::uint32_t kHugeFrame = 4096;
std::atomic<detail::FrameKind> failing_kind{detail::FrameKind::kHello};

class FailingFrameAllocation {
 public:
  explicit FailingFrameAllocation(detail::FrameKind kind) {
    failing_kind = kind;
    detail::SetBeforeFrameAllocationHookForTesting(&ThrowOnHugeFrame);
  }
  FailingFrameAllocation(const FailingFrameAllocation&) = delete;
  FailingFrameAllocation& operator=(const FailingFrameAllocation&) = delete;
  ~FailingFrameAllocation() { detail::SetBeforeFrameAllocationHookForTesting(nullptr); }

 private:
  static void ThrowOnHugeFrame(const detail::FrameHeader& header) {
    if (header.kind == failing_kind && header.length >= kHugeFrame) throw std::bad_alloc();
  }
};

class SocketRuntimeTest : public tavk_test::SocketTestServer {
 protected:
  SocketRuntimeTest() : SocketTestServer("SOCKTEST_") {}
};

TEST_F(SocketRuntimeTest, RoundTripCarriesBytesAndModuleIdsArePerConnection) {
  // The stub answers with the id its connection gives "second", then the request's bytes.
  Serve([](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler> handler) {
    Bytes body = UnreadBytes(*request);
    body.insert(body.begin(), handler->GetModuleId("second"));
    return StreamOf(body);
  });
  std::shared_ptr<ConnectionHandler> one = Connect({"first", "second"});
  std::shared_ptr<ConnectionHandler> other = Connect({"second", "first"});
  EXPECT_FALSE(one->IsServer());
  Bytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  std::shared_ptr<ByteStream> reply = one->Send(RootRequest(big), true);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Unread(), big.size() + 1);
  EXPECT_EQ(reply->UnreadData()[0], 1);
  EXPECT_EQ(Bytes(reply->UnreadData() + 1, reply->UnreadData() + reply->Unread()), big);
  reply = other->Send(RootRequest({9}), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(UnreadBytes(*reply), (Bytes{0, 9}));
}

TEST_F(SocketRuntimeTest, NothingToAnswerComesBackEmptyAndTheConnectionGoesOn) {
  Serve([](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
    return request->Unread() == 0 ? nullptr : StreamOf(UnreadBytes(*request));
  });
  std::shared_ptr<ConnectionHandler> handler = Connect();
  EXPECT_FALSE(handler->Send(RootRequest({}), true));
  // Without waiting: sent, nothing returned; the next call is still answered.
  EXPECT_FALSE(handler->Send(RootRequest({5}), false));
  ExpectEchoWorks(handler);
}

TEST_F(SocketRuntimeTest, EightThreadsOnOneConnectionRunAtOnceAndGetTheirOwnReplies) {
  ExpectCallsOfManyThreadsRunAtOnce(8);
}

// Each caller of a connection has a socket of its own, up to the most a connection may have:
// that many calls run at once, and the callers beyond them wait for a free one.
TEST_F(SocketRuntimeTest, CallersBeyondTheLanesWaitForAFreeOneAndAllAreAnswered) {
  constexpr int kCallers = detail::kMaxLanesPerConnection + 2;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;              // guarded by mutex
  int most_inside = 0;         // guarded by mutex
  bool all_lanes_met = false;  // guarded by mutex
  Serve([&](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
    std::unique_lock<std::mutex> lock(mutex);
    most_inside = std::max(most_inside, ++inside);
    changed.notify_all();
    // The first calls stay until every lane has one.
    changed.wait_for(lock, kDeadline,
                     [&] { return all_lanes_met || inside == detail::kMaxLanesPerConnection; });
    all_lanes_met = true;
    --inside;
    return StreamOf(UnreadBytes(*request));
  });
  std::unique_ptr<detail::SocketTransport> transport =
      detail::SocketTransport::Connect(tag_, "", Endpoint(), {"first"});
  std::vector<std::thread> callers;
  std::vector<int> answered(kCallers, 0);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        const Bytes body = {static_cast<unsigned char>(i), static_cast<unsigned char>(round)};
        std::shared_ptr<ByteStream> reply = transport->Call(*RootRequest(body), true);
        if (reply && UnreadBytes(*reply) == body) ++answered[i];
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  ServeEcho();  // stubs made after this returns must not use its locals
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    EXPECT_EQ(answered[i], 3);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(most_inside, detail::kMaxLanesPerConnection);
  EXPECT_EQ(transport->LaneCountForTesting(), detail::kMaxLanesPerConnection);
}

TEST_F(SocketRuntimeTest, StopRightAfterASessionEndsReturns) {
  ExpectStopRightAfterASessionEndsReturns(500);
}

TEST_F(SocketRuntimeTest, MalformedInputClosesOnlyThatConnection) {
  ServeEcho();
  std::shared_ptr<ConnectionHandler> bystander = Connect();
  const Bytes hello = HelloBytes(tag_);
  const Bytes hello_frame = [&] {
    Bytes frame = HeaderBytes(1, 0, static_cast<std::uint32_t>(hello.size()));
    frame.insert(frame.end(), hello.begin(), hello.end());
    return frame;
  }();
  struct Row {
    const char* name;
    bool after_hello;
    Bytes bytes;
    bool end_writing;  // the client then stops sending
    const char* report;
  };
  const Bytes request_header = HeaderBytes(4, 1, 20);
  const Row rows[] = {
      {"truncated header", true, Bytes(request_header.begin(), request_header.begin() + 7), true,
       "inside a frame header"},
      {"truncated payload", true,
       [&] {
         Bytes b = request_header;
         b.insert(b.end(), 5, 0);
         return b;
       }(),
       true, "inside a frame"},
      {"oversized length", true, HeaderBytes(4, 1, detail::kMaxFramePayload + 1), false,
       "length above the limit"},
      {"bad magic", true, Bytes{'X', 'O', 'L', '2', 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false,
       "bad frame magic"},
      {"garbage", true, Bytes(64, 0xEE), false, "bad frame magic"},
      {"reply frame from a client", true, HeaderBytes(6, 1, 0), false, "unexpected frame kind"},
      {"second hello", true, hello_frame, false, "unexpected frame kind"},
      {"garbage instead of hello", false, Bytes(32, 0x11), false, "handshake"},
      {"request before hello", false, HeaderBytes(4, 1, 0), false, "not a hello"},
      {"oversized hello", false, HeaderBytes(1, 0, detail::kMaxHandshakePayload + 1), false,
       "length above the limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportCapture reports;
    std::unique_ptr<detail::SocketChannel> raw = RawConnect(Endpoint());
    ASSERT_TRUE(raw);
    if (row.after_hello) {
      SendRaw(*raw, hello_frame);
      detail::FrameHeader header;
      std::shared_ptr<ByteStream> payload;
      std::string problem;
      ASSERT_EQ(raw->ReadFrame(&header, &payload, &problem),
                detail::SocketChannel::ReadStatus::kFrame)
          << problem;
      ASSERT_EQ(header.kind, detail::FrameKind::kWelcome);
    }
    SendRaw(*raw, row.bytes);
    if (row.end_writing) detail::ShutdownSendingForTesting(raw->socket());
    EXPECT_TRUE(ServerClosed(*raw));
    EXPECT_TRUE(reports.WaitFor(row.report));
    ExpectEchoWorks(bystander);
    ExpectEchoWorks(Connect());
  }
}

TEST_F(SocketRuntimeTest, HandshakeOfAnotherProtocolIsRefused) {
  ReportCapture reports;
  std::unique_ptr<detail::SocketChannel> raw = RawConnect(Endpoint());
  ASSERT_TRUE(raw);
  const Bytes hello = HelloBytes(tag_, 99);
  ASSERT_TRUE(raw->WriteFrame(detail::FrameKind::kHello, 0, hello.data(), hello.size()));
  detail::FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  ASSERT_EQ(raw->ReadFrame(&header, &payload, &problem), detail::SocketChannel::ReadStatus::kFrame)
      << problem;
  EXPECT_EQ(header.kind, detail::FrameKind::kRefusal);
  EXPECT_NE(detail::DecodeRefusal(payload->Data(), payload->Size()).find("protocol version 99"),
            std::string::npos);
  EXPECT_TRUE(ServerClosed(*raw));
  EXPECT_TRUE(reports.WaitFor("refused"));
}

TEST_F(SocketRuntimeTest, ConnectTurnsARefusalIntoAConnectError) {
  // Our endpoint, asked for by another tag: the server refuses, Connect names both.
  ReportCapture reports;
  ExpectConnectErrorNaming([&] { detail::ConnectOverSocket("OTHER_TAG", Endpoint(), {"first"}); },
                           {"refused", "not OTHER_TAG", Endpoint()});
  // The registration withdrawn while the endpoint stays: refused as well.
  detail::GetServerRegistry().Unregister(connector_);
  EXPECT_THROW(Connect(), ConnectError);
}

TEST_F(SocketRuntimeTest, UnreachableAddressesAreConnectErrorsNamingThem) {
  const std::string nobody = Endpoint() + ".nobody";
  const std::string too_long = "/tmp/" + std::string(200, 'x') + ".sock";
  for (const std::string& address : {nobody, too_long}) {
    SCOPED_TRACE(address);
    ExpectConnectErrorNaming([&] { detail::ConnectOverSocket(tag_, address, {"first"}); },
                             {address});
  }
  EXPECT_THROW(detail::ConnectOverSocket("NOT_LISTENING", "", {"first"}), ConnectError);
}

TEST_F(SocketRuntimeTest, EndpointIsOwnerOnlyAndALiveOneIsNotStolen) {
  struct stat info;
  ASSERT_EQ(::stat(Endpoint().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string dir = Endpoint().substr(0, Endpoint().rfind('/'));
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ExpectTheLiveEndpointIsNotTaken();
  ServeEcho();
  ExpectEchoWorks(Connect());
}

TEST_F(SocketRuntimeTest, StaleEndpointIsReplacedAndAForeignFileIsNot) {
  detail::StopListening(tag_);
  // A dead server's endpoint: bound, never unlinked, nobody listening.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, Endpoint().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  detail::StartListening(tag_);
  ServeEcho();
  ExpectEchoWorks(Connect());
  detail::StopListening(tag_);
  struct stat info;
  EXPECT_NE(::lstat(Endpoint().c_str(), &info), 0) << "endpoint left behind";

  // Something that is not a socket stays, and listening fails naming it.
  {
    FILE* file = std::fopen(Endpoint().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  ExpectConnectErrorNaming([&] { detail::StartListening(tag_); }, {Endpoint()},
                           "a plain file was replaced");
  EXPECT_EQ(::lstat(Endpoint().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  ::unlink(Endpoint().c_str());
}

// The default endpoint's directory, with XDG_RUNTIME_DIR pointed elsewhere for a while.
class RuntimeDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    saved_ = saved ? saved : "";
    std::string pattern = "/tmp/zolv2-dir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  }
  void TearDown() override {
    ::rmdir((base_ + "/zolv2").c_str());
    ::rmdir(base_.c_str());
    ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
  }
  std::string saved_;
  std::string base_;
};

TEST_F(RuntimeDirectoryTest, IsMadeOwnerOnlyAndRefusedWhenOpenToOthers) {
  EXPECT_EQ(detail::DefaultEndpoint("TAG", true), base_ + "/zolv2/TAG.sock");
  struct stat info;
  ASSERT_EQ(::stat((base_ + "/zolv2").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (mode_t mode : {0750, 0705, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((base_ + "/zolv2").c_str(), mode), 0);
    EXPECT_THROW(detail::DefaultEndpoint("TAG", true), ConnectError);
    EXPECT_THROW(detail::StartListening("DIRTEST"), ConnectError);
    EXPECT_THROW(detail::ConnectOverSocket("DIRTEST", "", {"first"}), ConnectError);
  }
  for (const char* tag : {"", "a/b", ".."}) {
    SCOPED_TRACE(tag);
    EXPECT_THROW(detail::DefaultEndpoint(tag, false), ConnectError);
  }
}

TEST_F(SocketRuntimeTest, ServerLostWhileACallWaitsGivesEmptyAtOnce) {
  // A server that takes the hello and one request, then dies.
  const std::string path = Endpoint() + ".dying";
  OneRequestServer server(path, OneRequestServer::Then::kHangUp);
  std::shared_ptr<ConnectionHandler> handler = detail::ConnectOverSocket(tag_, path, {"first"});
  const auto start = Clock::now();
  EXPECT_FALSE(handler->Send(RootRequest({1}), true));
  EXPECT_FALSE(handler->Send(RootRequest({2}), true));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SocketRuntimeTest, ClosedTransportReleasesEveryWaitingCall) {
  auto release = std::make_shared<Event>();
  auto entered = std::make_shared<Event>();
  Serve([=](std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
    entered->Set();
    release->Wait();
    return StreamOf({1});
  });
  std::unique_ptr<detail::SocketTransport> transport =
      detail::SocketTransport::Connect(tag_, "", Endpoint(), {"first"});
  std::vector<std::thread> callers;
  std::atomic<int> empty{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      if (!transport->Call(*RootRequest({1}), true)) ++empty;
    });
  }
  ASSERT_TRUE(entered->Wait());
  transport->Close();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(empty.load(), 3);
  EXPECT_FALSE(transport->Call(*RootRequest({1}), true));
  release->Set();
}

// A reply the client cannot allocate ends the connection like a broken one: the caller that
// read it and those waiting for it all return empty at once, and so does every later call.
TEST_F(SocketRuntimeTest, ReplyThatCannotBeAllocatedReleasesEveryWaitingCall) {
  // Small requests are held in the server until the end; a huge one is answered at once.
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;  // guarded by mutex
  };
  auto held = std::make_shared<Held>();
  auto release = std::make_shared<Event>();
  Serve([=](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
    if (request->Unread() >= kHugeFrame) return StreamOf(UnreadBytes(*request));
    {
      std::lock_guard<std::mutex> lock(held->mutex);
      ++held->count;
      held->changed.notify_all();
    }
    release->Wait();
    return StreamOf({1});
  });
  // A reply read from the socket; through a ring the kernel holds no rest of it.
  const SocketPathOnly socket_path;
  ReportCapture reports;
  FailingFrameAllocation failing(detail::FrameKind::kReply);
  std::unique_ptr<detail::SocketTransport> transport =
      detail::SocketTransport::Connect(tag_, "", Endpoint(), {"first"});
  std::mutex mutex;
  std::condition_variable returned;
  int empty = 0;     // guarded by mutex
  int finished = 0;  // guarded by mutex
  auto call = [&](const Bytes& body) {
    bool got_empty = false;
    try {
      got_empty = !transport->Call(*RootRequest(body), true);
    } catch (const std::bad_alloc&) {
      // counted as finished, not as empty
    }
    std::lock_guard<std::mutex> lock(mutex);
    empty += got_empty ? 1 : 0;
    ++finished;
    returned.notify_all();
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) callers.emplace_back(call, Bytes{1});
  {
    std::unique_lock<std::mutex> lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, kDeadline, [&] { return held->count == 2; }));
  }
  const auto start = Clock::now();
  callers.emplace_back(call, Bytes(kHugeFrame));
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!returned.wait_for(lock, kDeadline, [&] { return finished == 3; })) {
      std::fprintf(stderr, "calls still waiting after a reply failed to be read\n");
      std::abort();  // the callers still use this frame
    }
    EXPECT_EQ(empty, 3);
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(reports.WaitFor("reading a reply failed: std::bad_alloc"));
  const auto later = Clock::now();
  EXPECT_FALSE(transport->Call(*RootRequest({1}), true));
  EXPECT_LT(Clock::now() - later, std::chrono::seconds(1));
  release->Set();
}

// A frame the server cannot allocate, in the handshake or after it, ends that client's session
// with a report; the server and its other clients go on.
TEST_F(SocketRuntimeTest, FrameThatCannotBeAllocatedEndsOnlyItsSession) {
  // Frames the server reads from the socket; a ring's frames are never allocated there.
  const SocketPathOnly socket_path;
  ServeEcho();
  std::shared_ptr<ConnectionHandler> bystander = Connect();
  struct Row {
    const char* name;
    detail::FrameKind kind;
  };
  // A client of this server sends its requests as serial ones (the welcome offers lanes).
  const Row rows[] = {{"hello", detail::FrameKind::kHello},
                      {"request", detail::FrameKind::kSerialRequest}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportCapture reports;
    {
      FailingFrameAllocation failing(row.kind);
      if (row.kind == detail::FrameKind::kHello) {
        EXPECT_THROW(Connect({std::string(kHugeFrame, 'm')}), ConnectError);
      } else {
        std::shared_ptr<ConnectionHandler> victim = Connect();
        EXPECT_FALSE(victim->Send(RootRequest(Bytes(kHugeFrame)), true));
        EXPECT_FALSE(victim->Send(RootRequest({1}), true));
      }
      EXPECT_TRUE(reports.WaitFor("runtime thread failed: std::bad_alloc"));
    }
    ExpectEchoWorks(bystander);
    ExpectEchoWorks(Connect());
  }
}

TEST_F(SocketRuntimeTest, StopListeningClosesConnectionsAndRemovesTheEndpoint) {
  auto gone = std::make_shared<Event>();
  ServeEcho(gone);
  std::shared_ptr<ConnectionHandler> handler = Connect();
  ExpectEchoWorks(handler);
  detail::StopListening(tag_);
  EXPECT_TRUE(gone->Wait());
  EXPECT_FALSE(handler->Send(RootRequest({1}), true));
  struct stat info;
  EXPECT_NE(::lstat(Endpoint().c_str(), &info), 0);
  EXPECT_THROW(Connect(), ConnectError);
}

TEST_F(SocketRuntimeTest, ClientDisconnectDropsTheServersStubs) {
  auto gone = std::make_shared<Event>();
  ServeEcho(gone);
  std::shared_ptr<ConnectionHandler> handler = Connect();
  ExpectEchoWorks(handler);
  handler.reset();
  EXPECT_TRUE(gone->Wait());
  ExpectEchoWorks(Connect());
}

TEST_F(SocketRuntimeTest, ConnectionsOfAnotherUserAreClosedAndReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ServeEcho();
  ReportCapture reports;
  const std::string path = Endpoint();
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string base = dir.substr(0, dir.rfind('/'));
  // Let the other user reach the socket, so that only the credential check stands between.
  ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls here (no allocation after fork): 0 when the server closed
    // without a word, else 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    unsigned char byte;
    ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.c_str(), 0700);
  ::chmod(base.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(reports.WaitFor("only this user's processes may connect"));
  ExpectEchoWorks(Connect());
}

TEST_F(SocketRuntimeTest, AStubMayStopItsOwnListener) {
  Serve([this](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
    detail::StopListening(tag_);
    return StreamOf(UnreadBytes(*request));
  });
  std::shared_ptr<ConnectionHandler> handler = Connect();
  // The reply may or may not make it out before the connection closes; the call returns.
  handler->Send(RootRequest({1}), true);
  EXPECT_FALSE(handler->Send(RootRequest({1}), true));
  struct stat info;
  EXPECT_NE(::lstat(Endpoint().c_str(), &info), 0);
}

// What /proc says of thread `tid` of this process: `name` ("wchan": where in the kernel it
// sleeps, "0" when it runs; "status": its counts), or "" when it cannot be read.
std::string ThreadFile(pid_t tid, const char* name) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return std::string();
  std::string text;
  char buffer[512];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  std::fclose(file);
  return text;
}

// How often thread `tid` went to sleep so far.
long SleepsOf(pid_t tid) {
  const std::string status = ThreadFile(tid, "status");
  const std::size_t at = status.find("voluntary_ctxt_switches:");
  if (at == std::string::npos || (at > 0 && status[at - 1] != '\n')) return -1;
  return std::strtol(status.c_str() + at + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
}

// Waits until thread `tid` sleeps in the kernel waiting for a socket (a receive or a poll),
// not merely somewhere else on its way there.
bool WaitUntilAsleepOnTheSocket(pid_t tid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::string where = ThreadFile(tid, "wchan");
    if (where.find("poll") != std::string::npos || where.find("unix_stream") != std::string::npos) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A client waiting for its reply without a deadline sleeps until the reply comes: the server
// reading the request (which gives the client's socket room again) does not wake it, which would
// cost the server a wake-up of the client's CPU on every call.
TEST(ReceiveWaitingTest, ThePeerReadingWhatWasSentDoesNotWakeTheWaiter) {
  detail::SocketPtr client;
  detail::SocketPtr server;
  ASSERT_TRUE(detail::MakeSocketPair(&client, &server));
  const unsigned char request = 7;
  ASSERT_TRUE(detail::SendAll(*client, &request, 1, nullptr, 0));
  std::atomic<pid_t> waiter{0};
  std::atomic<long> sleeps_after{-1};
  long got = -1;
  unsigned char reply = 0;
  std::thread thread([&] {
    waiter = static_cast<pid_t>(::syscall(SYS_gettid));
    got = detail::ReceiveWaiting(*client, &reply, 1);
    sleeps_after = SleepsOf(static_cast<pid_t>(::syscall(SYS_gettid)));
  });
  while (waiter.load() == 0) std::this_thread::yield();
  const pid_t tid = waiter.load();
  ASSERT_TRUE(WaitUntilAsleepOnTheSocket(tid));
  const long sleeps_before = SleepsOf(tid);
  unsigned char taken = 0;
  EXPECT_EQ(detail::ReceiveSome(*server, &taken, 1), 1);
  // Time for a wake-up to show, had the read caused one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(WaitUntilAsleepOnTheSocket(tid));
  const unsigned char answer = 9;
  EXPECT_TRUE(detail::SendAll(*server, &answer, 1, nullptr, 0));
  thread.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(reply, answer);
  ASSERT_GE(sleeps_before, 0);
  EXPECT_EQ(sleeps_after.load(), sleeps_before)
      << "the waiting thread was woken, and went to sleep again, before its reply came";
}

// A caller that waits for its reply looks at its socket for a while before it sleeps, when a
// place to spin is free: a reply that comes within the spin costs no wake-up of its thread. The
// spin never outlasts the read's deadline.
class WaitSpinTest : public ::testing::Test {
 protected:
  ~WaitSpinTest() override {
    detail::SetWaitSpin(detail::kDefaultWaitSpin);
    detail::SetMaxSpinningWaiters(detail::kDefaultMaxSpinningWaiters);
  }
};

TEST_F(WaitSpinTest, AReplyWithinTheSpinIsTakenWithoutSleeping) {
  struct Row {
    const char* name;
    std::chrono::milliseconds spin;
    int places;
    bool spins;  // the wait spins, and the reply (5 ms later) comes within the spin
  };
  const Row rows[] = {
      {"a long spin, a place free", std::chrono::milliseconds(3000), 1, true},
      {"no spin", std::chrono::milliseconds(0), 1, false},
      {"no place to spin", std::chrono::milliseconds(3000), 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    detail::SetWaitSpin(row.spin);
    detail::SetMaxSpinningWaiters(row.places);
    detail::SocketPtr client;
    detail::SocketPtr server;
    ASSERT_TRUE(detail::MakeSocketPair(&client, &server));
    detail::SocketChannel caller(std::move(client));
    detail::SocketChannel peer(std::move(server));
    std::atomic<bool> waiting{false};
    long sleeps_before = -1;
    long sleeps_after = -1;
    detail::SocketChannel::ReadStatus status{};
    detail::FrameHeader header{};
    std::thread thread([&] {
      const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
      sleeps_before = SleepsOf(tid);
      waiting = true;
      std::shared_ptr<qel::proglibs::zolv2::ByteStream> payload;
      std::string problem;
      status = caller.ReadFrame(&header, &payload, &problem);
      sleeps_after = SleepsOf(tid);
    });
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const unsigned char answer[3] = {1, 2, 3};
    ASSERT_TRUE(peer.WriteFrame(detail::FrameKind::kReply, 7, answer, sizeof answer));
    thread.join();
    ASSERT_EQ(status, detail::SocketChannel::ReadStatus::kFrame);
    EXPECT_EQ(header.tag, 7u);
    ASSERT_GE(sleeps_before, 0);
    EXPECT_EQ(caller.SpinsForTesting(), row.spins ? 1u : 0u);
    if (row.spins) {
      EXPECT_EQ(sleeps_after, sleeps_before)
          << "the caller slept though its reply came in the spin";
    } else {
      EXPECT_GT(sleeps_after, sleeps_before) << "the caller took its reply without a wait";
    }
  }
}

TEST(WaitSpinSettingTest, TheEnvironmentSetsTheSpinWithinItsBound) {
  struct Row {
    const char* text;
    std::chrono::nanoseconds spin;
  };
  const Row rows[] = {
      {nullptr, detail::kDefaultWaitSpin},
      {"", detail::kDefaultWaitSpin},
      {"0", std::chrono::nanoseconds(0)},
      {"50", std::chrono::microseconds(50)},
      {"1000", std::chrono::microseconds(1000)},
      {"1001", detail::kDefaultWaitSpin},
      {"99999999999999999999", detail::kDefaultWaitSpin},
      {"-5", detail::kDefaultWaitSpin},
      {"20us", detail::kDefaultWaitSpin},
      {" 20", detail::kDefaultWaitSpin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text == nullptr ? "unset" : row.text);
    EXPECT_EQ(detail::WaitSpinFromText(row.text), row.spin);
  }
}

TEST_F(WaitSpinTest, TheSpinEndsByTheReadsDeadline) {
  detail::SetWaitSpin(std::chrono::seconds(5));
  detail::SocketPtr client;
  detail::SocketPtr server;
  ASSERT_TRUE(detail::MakeSocketPair(&client, &server));
  detail::SocketChannel caller(std::move(client));
  const auto start = std::chrono::steady_clock::now();
  caller.SetReadDeadline(start + std::chrono::milliseconds(30));
  detail::FrameHeader header{};
  std::shared_ptr<qel::proglibs::zolv2::ByteStream> payload;
  std::string problem;
  EXPECT_EQ(caller.ReadFrame(&header, &payload, &problem),
            detail::SocketChannel::ReadStatus::kTimedOut);
  EXPECT_EQ(caller.SpinsForTesting(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
      << "the caller spun past its deadline";
}

}  // namespace
}  // namespace tavk_test
