// A server process and clients in other processes over the local socket runtime: the example
// server (and its twin built with another interface version) is started as a child process;
// this test process is a client, or starts client programs of its own. Windows runs every case
// but the two that need POSIX alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "child_process.h"
#include "module_reports.h"
#include "report_capture.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/connect_error.h"
#include "zolv2/default_endpoint.h"
#include "zolv2/endpoint.h"

namespace {

using namespace std::chrono_literals;
using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
using tavk_test::AskToStop;
using tavk_test::ChildProcess;
using tavk_test::ExitCode;
using tavk_test::IsFatalReport;
using tavk_test::LostConnectionDuringGet;
using testing::ElementsAre;

// Generous, for the sanitizer builds; a passing test never waits this long.
constexpr std::chrono::milliseconds kDeadline = 10s;

// What the example server is asked by signals, or on Windows by lines on its stdin.
bool AskForRefs(ChildProcess& server) {
#ifdef _WIN32
  return server.WriteLine("refs");
#else
  return server.Signal(SIGUSR1);
#endif
}

struct RefCounts {
  long server = -1;       // owners of the server's implementation
  long errorServer = -1;  // owners of its error server
  int reports = -1;       // reports its error server has taken
  bool operator==(const RefCounts& o) const {
    return server == o.server && errorServer == o.errorServer;
  }
};

std::string ToString(const RefCounts& refs) {
  return "server=" + std::to_string(refs.server) +
         " error_server=" + std::to_string(refs.errorServer);
}

class CrossProcessTest : public testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      // A server still running must stop cleanly on SIGTERM, whatever the test did to it.
      ASSERT_TRUE(AskToStop(*server_));
      EXPECT_EQ(ExitCode(server_->Wait(kDeadline)), 0) << "the server did not stop cleanly";
      server_.reset();
    }
  }

  // Starts a server program and waits until it is ready; returns its owners with no client.
  RefCounts StartServer(const char* program, const std::vector<std::string>& args = {}) {
    server_ = ChildProcess::Start(program, args);
    std::optional<std::string> ready = server_->WaitForLine(kReady, kDeadline);
    EXPECT_TRUE(ready) << program << " did not get ready";
    if (ready) address_ = ready->substr(std::string(kReady).size());
    return QueryRefs();
  }

  static constexpr char kReady[] = "ready: listening at ";

  RefCounts QueryRefs() {
    RefCounts refs;
    if (!AskForRefs(*server_)) return refs;
    std::optional<std::string> line = server_->WaitForLine("refs ", kDeadline);
    if (!line) return refs;
    std::sscanf(line->c_str(), "refs server=%ld error_server=%ld reports=%d", &refs.server,
                &refs.errorServer, &refs.reports);
    return refs;
  }

  // Asks the server for its owners until they are `expected`, or the deadline passes.
  ::testing::AssertionResult RefsBecome(const RefCounts& expected) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    RefCounts refs;
    do {
      refs = QueryRefs();
      if (refs == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(5ms);  // poll interval, bounded by the deadline
    } while (std::chrono::steady_clock::now() < deadline);
    return ::testing::AssertionFailure()
           << "owners stayed " << ToString(refs) << ", expected " << ToString(expected);
  }

  // The server was killed or stopped by the test: nothing is left to stop in TearDown.
  void ForgetServer() {
    EXPECT_NE(server_->Wait(kDeadline), std::nullopt) << "the server did not end";
    server_.reset();
  }

  void ExpectLostConnectionReport() {
    EXPECT_THAT(reports_.Fatals(), ElementsAre(IsFatalReport(LostConnectionDuringGet())));
  }

  std::unique_ptr<ChildProcess> server_;
  std::string address_;  // where the server said it listens

  // The reports of this (client) process; they still go to standard error as well.
  tavk_test::ReportCapture reports_{tavk_test::ReportCapture::Echo::kToStderr};
};

TEST_F(CrossProcessTest, ConnectGetAndReportReachTheServerAndReleaseItsReferences) {
  RefCounts idle = StartServer(TAVK_SERVER_PROGRAM);
  ASSERT_EQ(idle.server, 2) << "the program and the connector own the implementation";
  {
    std::shared_ptr<IServer> proxy = IServer::Connect();
    ASSERT_NE(proxy, nullptr);
    std::shared_ptr<IErrorServer> errorServer = proxy->get();
    ASSERT_NE(errorServer, nullptr);
    EXPECT_EQ(proxy->get(), errorServer) << "the same remote object gives the same proxy";
    EXPECT_EQ(errorServer->Report(7, "paper jam"), 1);
    EXPECT_EQ(errorServer->Report(8, "lamp failure"), 2);
    EXPECT_TRUE(
        server_->WaitForLine("error server: report 2: code 8, \"lamp failure\"", kDeadline));

    RefCounts held = QueryRefs();
    EXPECT_GT(held.server, idle.server) << "stubs on the server own the implementation";
    EXPECT_GT(held.errorServer, idle.errorServer) << "a stub owns the error server";
    EXPECT_EQ(held.reports, 2);
  }
  EXPECT_TRUE(RefsBecome(idle)) << "the released proxies left stubs behind";
  EXPECT_TRUE(reports_.Fatals().empty()) << "equal versions make no report";
}

// POSIX only: a Unix socket path for an address, and a server built with another version (the
// DLL is built once).
#ifndef _WIN32
TEST_F(CrossProcessTest, ClientReachesTheServerAtAnExplicitAddress) {
  StartServer(TAVK_SERVER_PROGRAM);
  ASSERT_TRUE(std::filesystem::is_socket(address_)) << address_;
  // The client's own default endpoint lies elsewhere: only the address leads to the server.
  std::string elsewhere = (std::filesystem::temp_directory_path() / "tavk-other-XXXXXX").string();
  ASSERT_NE(mkdtemp(elsewhere.data()), nullptr);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {{{"--address", address_}, 0}, {{}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default endpoint" : "explicit address");
    std::unique_ptr<ChildProcess> client =
        ChildProcess::Start(TAVK_CLIENT_PROGRAM, c.args, {"XDG_RUNTIME_DIR=" + elsewhere});
    EXPECT_EQ(ExitCode(client->Wait(kDeadline)), c.exitCode);
    if (c.exitCode == 0) {
      EXPECT_TRUE(client->WaitForLine("client: Report(3000) answered 1", 0s));
    }
  }
  std::filesystem::remove_all(elsewhere);
}

// Two servers of the tag side by side, each at the endpoint its environment names; a client
// reaches each one by choosing its endpoint, and its report lands there only.
TEST_F(CrossProcessTest, TwoServersOfTheTagServeAtTwoEndpoints) {
  std::string dir = (std::filesystem::temp_directory_path() / "tavk-endpoints-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);  // made owner-only, as an endpoint's directory must be
  const std::string endpoints[] = {dir + "/first.sock", dir + "/second.sock"};
  std::unique_ptr<ChildProcess> servers[2];
  for (int i = 0; i < 2; ++i) {
    servers[i] = ChildProcess::Start(TAVK_SERVER_PROGRAM, {}, {"ZOLV2_ENDPOINT=" + endpoints[i]});
    ASSERT_TRUE(servers[i]->WaitForLine(kReady + endpoints[i], kDeadline));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(endpoints[i]);
    qel::proglibs::zolv2::SetEndpoint(endpoints[i]);
    std::shared_ptr<IServer> proxy = IServer::Connect();
    ASSERT_NE(proxy, nullptr);
    std::shared_ptr<IErrorServer> errorServer = proxy->get();
    ASSERT_NE(errorServer, nullptr);
    EXPECT_EQ(errorServer->Report(40 + i, "at endpoint " + std::to_string(i)), 1);
    EXPECT_TRUE(servers[i]->WaitForLine("error server: report 1: code " + std::to_string(40 + i),
                                        kDeadline));
  }
  qel::proglibs::zolv2::SetEndpoint("");
  for (auto& server : servers) {
    ASSERT_TRUE(AskToStop(*server));
    EXPECT_EQ(ExitCode(server->Wait(kDeadline)), 0);
  }
  std::filesystem::remove_all(dir);
}

// A client whose threads cannot all be started (an address-space limit far below what their
// stacks take) says so and exits 5 once the started ones are done, rather than abort.
TEST_F(CrossProcessTest, AClientThatCannotStartItsThreadsExitsWithAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  StartServer(TAVK_SERVER_PROGRAM, {"--quiet"});
  std::unique_ptr<ChildProcess> client = ChildProcess::Start(
      "/bin/sh", {"-c", "ulimit -v 2000000 && exec \"$0\" --threads 100000", TAVK_CLIENT_PROGRAM});
  EXPECT_EQ(ExitCode(client->Wait(4 * kDeadline)), 5);
}

TEST_F(CrossProcessTest, VersionMismatchIsReportedAndTheProxyStillWorks) {
  StartServer(TAVK_SERVER_MISMATCH_PROGRAM);
  std::shared_ptr<IServer> proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr) << "Connect returns the proxy after a mismatch as well";

  EXPECT_THAT(reports_.Fatals(),
              ElementsAre(IsFatalReport(
                  {11504, "TAVKSCANNERERROR", "tavkscannererrorconnector", 105,
                   "qel::iface::tavkscannererror::IServerConnector::Connect",
                   "Server version differs from client version (18.0.1 != 18.0.0)"})));

  std::shared_ptr<IErrorServer> errorServer = proxy->get();
  ASSERT_NE(errorServer, nullptr);
  EXPECT_EQ(errorServer->Report(1, "after the mismatch"), 1);
}

#endif  // _WIN32

TEST_F(CrossProcessTest, SeveralClientProcessesAtOnce) {
  RefCounts idle = StartServer(TAVK_SERVER_PROGRAM, {"--quiet"});
  constexpr int kClients = 4, kThreads = 2, kCalls = 10;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ChildProcess::Start(
        TAVK_CLIENT_PROGRAM,
        {"--threads", std::to_string(kThreads), "--calls", std::to_string(kCalls)}));
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(ExitCode(clients[i]->Wait(kDeadline)), 0);
    std::optional<std::string> done = clients[i]->WaitForLine("done ", kDeadline);
    ASSERT_TRUE(done);
    EXPECT_NE(done->find("failures=0"), std::string::npos) << *done;
  }
  RefCounts after = QueryRefs();
  EXPECT_EQ(after.reports, kClients * kThreads * kCalls) << "every report arrived once";
  EXPECT_TRUE(RefsBecome(idle)) << "ended clients left stubs behind";
}

TEST_F(CrossProcessTest, EightThreadsCallGetOnOneProxy) {
  RefCounts idle = StartServer(TAVK_SERVER_PROGRAM, {"--quiet"});
  constexpr int kThreads = 8, kCalls = 50;
  std::vector<std::vector<int>> answers(kThreads);
  {
    std::shared_ptr<IServer> proxy = IServer::Connect();
    ASSERT_NE(proxy, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int c = 0; c < kCalls; ++c) {
          // Each error server is dropped at once: proxies for the same remote object are
          // made and released concurrently on one connection.
          std::shared_ptr<IErrorServer> errorServer = proxy->get();
          answers[t].push_back(errorServer ? errorServer->Report(t, "thread") : -1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<int> all;
  for (const std::vector<int>& some : answers) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kThreads * kCalls);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected) << "each call reached the server once, and got its own answer";
  EXPECT_TRUE(RefsBecome(idle));
  EXPECT_TRUE(reports_.Fatals().empty());
}

TEST_F(CrossProcessTest, ServerKilledWhileAClientWaitsInGet) {
  StartServer(TAVK_SERVER_PROGRAM, {"--delay-get-ms", "60000"});
  std::shared_ptr<IServer> proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);

  std::future<std::shared_ptr<IErrorServer>> pending =
      std::async(std::launch::async, [&] { return proxy->get(); });
  ASSERT_TRUE(server_->WaitForLine("server: get() started", kDeadline));
  ASSERT_TRUE(server_->Kill());
  ForgetServer();

  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready)
      << "get() still waits for a server that is gone";
  EXPECT_EQ(pending.get(), nullptr);
  ExpectLostConnectionReport();

  auto start = std::chrono::steady_clock::now();
  proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s)
      << "releasing a proxy of a lost connection blocked";

  EXPECT_THROW(IServer::Connect(), qel::proglibs::zolv2::ConnectError)
      << "a dead server's endpoint must refuse";
}

TEST_F(CrossProcessTest, ServerStoppedWhileAClientHoldsReferences) {
  StartServer(TAVK_SERVER_PROGRAM);
  std::shared_ptr<IServer> proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  std::shared_ptr<IErrorServer> errorServer = proxy->get();
  ASSERT_NE(errorServer, nullptr);

  ASSERT_TRUE(AskToStop(*server_));
  EXPECT_EQ(ExitCode(server_->Wait(kDeadline)), 0)
      << "a connected client kept the server from stopping";
  EXPECT_TRUE(server_->WaitForLine("server: implementation destroyed", kDeadline))
      << "closing the connections must release the implementation";
  server_.reset();

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy->get(), nullptr);
  ExpectLostConnectionReport();
  errorServer.reset();
  proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(CrossProcessTest, ClientKilledWhileHoldingReferences) {
  RefCounts idle = StartServer(TAVK_SERVER_PROGRAM);
  std::unique_ptr<ChildProcess> client =
      ChildProcess::Start(TAVK_CLIENT_PROGRAM, {"--threads", "2", "--calls", "3", "--hold"});
  ASSERT_TRUE(client->WaitForLine("holding", kDeadline));

  RefCounts held = QueryRefs();
  EXPECT_GT(held.server, idle.server);
  EXPECT_GT(held.errorServer, idle.errorServer);

  ASSERT_TRUE(client->Kill());
  EXPECT_NE(client->Wait(kDeadline), std::nullopt);
  EXPECT_TRUE(RefsBecome(idle)) << "the dead client's stubs still own the server's objects";
}

// A server of this test process, registered beside the child's.
class LocalServer : public IServer, public std::enable_shared_from_this<LocalServer> {
 public:
  std::shared_ptr<IErrorServer> get() override { return nullptr; }
  void Register() { RegisterServer(shared_from_this()); }
};

TEST_F(CrossProcessTest, RegisteringWhereALiveServerListensLetsGoOfTheImplementation) {
  RefCounts idle = StartServer(TAVK_SERVER_PROGRAM);
  auto local = std::make_shared<LocalServer>();
  std::weak_ptr<LocalServer> watch = local;
  EXPECT_THROW(local->Register(), qel::proglibs::zolv2::ConnectError)
      << "the other process's server holds the endpoint";
  local.reset();
  EXPECT_TRUE(watch.expired()) << "the failed registration kept the implementation";

  // Nothing of it stays in force: Connect reaches the other process, not this one.
  std::shared_ptr<IServer> proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  std::shared_ptr<IErrorServer> errorServer = proxy->get();
  ASSERT_NE(errorServer, nullptr) << "reached a server that hands out no error server";
  EXPECT_EQ(errorServer->Report(5, "from beside"), 1);
  errorServer.reset();
  proxy.reset();
  EXPECT_TRUE(RefsBecome(idle));
}

// Bytes of the runtime's wire, written by hand: a 16-byte header (magic, kind, tag, length,
// each u32 little-endian) and a payload.
using tavk_test::Bytes;
using tavk_test::Concat;
using tavk_test::Uint32Bytes;

Bytes Frame(std::uint32_t magic, std::uint32_t kind, std::uint32_t length, const Bytes& payload) {
  return Concat({Uint32Bytes(magic), Uint32Bytes(kind), Uint32Bytes(/*tag=*/1), Uint32Bytes(length),
                 payload});
}

constexpr std::uint32_t kMagic = 0x324C4F5A;
constexpr std::uint32_t kHello = 1;
constexpr std::uint32_t kRequest = 4;

Bytes Hello() {
  Bytes payload = Concat({Uint32Bytes(1),  // protocol version
                          tavk_test::TextBytes("TAVKSCANNERERROR"), Uint32Bytes(3)});
  for (const char* module : {"tavkscannererror", "tavk", "quenvalistrom"}) {
    payload = Concat({payload, tavk_test::TextBytes(module)});
  }
  return Frame(kMagic, kHello, static_cast<std::uint32_t>(payload.size()), payload);
}

// The first `size` bytes of `bytes` (all but the last -size ones when negative).
Bytes Prefix(const Bytes& bytes, long size) {
  long keep = size >= 0 ? size : static_cast<long>(bytes.size()) + size;
  return Bytes(bytes.begin(), bytes.begin() + keep);
}

#ifdef _WIN32
// Sends `bytes` to the server of the endpoint file at `path` as a client would (its token
// first) and ends the stream, then waits (bounded) for the server to close the connection.
// True when it did.
bool SendRawAndWaitForClose(const std::string& path, const Bytes& bytes) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  unsigned port = 0;
  std::string token;
  std::ifstream(path) >> port >> token;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  bool closed = false;
  if (s != INVALID_SOCKET &&
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const Bytes sent = Concat({Bytes(token.begin(), token.end()), bytes});
    (void)::send(s, reinterpret_cast<const char*>(sent.data()), static_cast<int>(sent.size()), 0);
    ::shutdown(s, SD_SEND);
    DWORD limit = static_cast<DWORD>(kDeadline.count());
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    char buffer[256];
    int got;
    while ((got = ::recv(s, buffer, sizeof buffer, 0)) > 0) {
    }
    closed = got == 0 || ::WSAGetLastError() == WSAECONNRESET;
  }
  if (s != INVALID_SOCKET) ::closesocket(s);
  ::WSACleanup();
  return closed;
}
#else
// Sends `bytes` to the socket at `path` as a client would and ends the stream, then waits
// (bounded) for the server to close the connection. True when it did.
bool SendRawAndWaitForClose(const std::string& path, const Bytes& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The end of our stream comes right after the bytes, so a frame cut short is cut short
    // for the server at once.
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    unsigned char buffer[256];
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      closed = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
    }
  }
  ::close(fd);
  return closed;
}
#endif

TEST_F(CrossProcessTest, MalformedFramesCloseOnlyTheirConnection) {
  RefCounts idle = StartServer(TAVK_SERVER_PROGRAM);
  // A well-behaved client connected before the bad ones must be served throughout.
  std::shared_ptr<IServer> steady = IServer::Connect();
  ASSERT_NE(steady, nullptr);
  std::shared_ptr<IErrorServer> steadyErrors = steady->get();
  ASSERT_NE(steadyErrors, nullptr);

  const Bytes request = {0, 0, 0, 0, 0, 2, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"garbage", Bytes(40, 0x5A)},
      {"truncated header", Prefix(Hello(), 7)},
      {"bad magic", Frame(0xDEADBEEF, kHello, 0, {})},
      {"oversized hello", Frame(kMagic, kHello, 0xFFFFFFF0u, {})},
      {"request before hello", Frame(kMagic, kRequest, 9, request)},
      {"oversized request", Concat({Hello(), Frame(kMagic, kRequest, 0x7FFFFFFFu, {})})},
      {"unknown kind", Concat({Hello(), Frame(kMagic, 99, 9, request)})},
      {"hello cut short", Prefix(Hello(), -5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SendRawAndWaitForClose(address_, c.bytes)) << "the server kept the connection";
    EXPECT_EQ(steadyErrors->Report(1, c.name) > 0, true) << "the other connection suffered";
  }
  // A request frame cut off by the client's end of stream: the server notices the end.
  EXPECT_TRUE(SendRawAndWaitForClose(
      address_, Concat({Hello(), Prefix(Frame(kMagic, kRequest, 9, request), 20)})));

  // New clients are served too, and the bad connections left nothing behind.
  std::shared_ptr<IServer> late = IServer::Connect();
  ASSERT_NE(late, nullptr);
  std::shared_ptr<IErrorServer> lateErrors = late->get();
  ASSERT_NE(lateErrors, nullptr);
  EXPECT_EQ(lateErrors->Report(2, "after the garbage"), static_cast<int>(std::size(cases)) + 1);
  steadyErrors.reset();
  steady.reset();
  lateErrors.reset();
  late.reset();
  EXPECT_TRUE(RefsBecome(idle));
}

}  // namespace
