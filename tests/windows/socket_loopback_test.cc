// The Windows form of the local socket transport, both ends in one process over real loopback
// TCP: a small server registered through the registry and made reachable with StartListening,
// clients made with ConnectOverSocket, raw Winsock clients that do not know the token, and
// endpoint files left behind by servers that died.
#include <gtest/gtest.h>
// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/socket_os.h"
#include "report_capture.h"
#include "socket/client/socket_transport.h"
#include "socket/server/socket_listener.h"
#include "socket/socket_runtime.h"
#include "socket_test_server.h"
#include "zolv2/connect_error.h"

namespace tavk_test {
namespace {

namespace detail = qel::proglibs::zolv2::detail;
using qel::proglibs::zolv2::ConnectError;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool FileExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The port of an endpoint file ("<port> <token>"), 0 when there is none.
unsigned short PortIn(const std::string& text) {
  return static_cast<unsigned short>(std::atoi(text.c_str()));
}

// A loopback port nobody listens at: bound once, then let go.
unsigned short DeadPort() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::closesocket(s);
  return ntohs(address.sin_port);
}

// A plain TCP connection to 127.0.0.1:`port`, knowing nothing of tokens.
SOCKET RawConnect(unsigned short port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "raw connect failed: " << ::WSAGetLastError();
  }
  DWORD limit = 5000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  return s;
}

// The server has closed the raw connection (not merely the receive timed out).
bool ServerClosed(SOCKET s) {
  char byte;
  const int got = ::recv(s, &byte, 1, 0);
  return got == 0 || (got < 0 && ::WSAGetLastError() == WSAECONNRESET);
}

class SocketLoopbackTest : public tavk_test::SocketTestServer {
 protected:
  SocketLoopbackTest() : SocketTestServer("WINSOCK_") {}
};

TEST_F(SocketLoopbackTest, EndpointFileInTheProfileNamesPortAndTokenAndCallsGoThrough) {
  const std::string path = Endpoint();
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(path, std::string(local) + "\\zolv2\\" + tag_ + ".endpoint");
  const std::string text = ReadFile(path);
  const std::size_t space = text.find(' ');
  ASSERT_NE(space, std::string::npos) << text;
  EXPECT_GT(PortIn(text), 0) << text;
  const std::string token = text.substr(space + 1, text.find('\n') - space - 1);
  EXPECT_EQ(token.size(), 32u) << text;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << text;

  std::shared_ptr<ConnectionHandler> handler = Connect();
  Bytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  std::shared_ptr<ByteStream> reply = handler->Send(RootRequest(big), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(UnreadBytes(*reply), big);

  // Every listener draws a token of its own.
  detail::StopListening(tag_);
  EXPECT_FALSE(FileExists(path)) << "endpoint left behind";
  detail::StartListening(tag_);
  EXPECT_NE(ReadFile(path), text);
}

TEST_F(SocketLoopbackTest, EightThreadsOnOneConnectionRunAtOnce) {
  ExpectCallsOfManyThreadsRunAtOnce(8);
}

TEST_F(SocketLoopbackTest, StopRightAfterASessionEndsReturns) {
  ExpectStopRightAfterASessionEndsReturns(60);
}

// Four thousand clients at once, four times what select() could wait for: each is held
// with its hello done, a fresh client is served beside them, and the held ones still answer.
TEST_F(SocketLoopbackTest, FourThousandClientsAreHeldAndServed) {
  constexpr int kClients = 4096;
  constexpr int kConnectors = 8;
  std::vector<std::shared_ptr<ConnectionHandler>> clients(kClients);
  std::vector<std::thread> connectors;
  std::atomic<int> failed{0};
  for (int t = 0; t < kConnectors; ++t) {
    connectors.emplace_back([&, t] {
      for (int i = t; i < kClients; i += kConnectors) {
        try {
          clients[i] = Connect();
        } catch (const ConnectError&) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& connector : connectors) connector.join();
  ASSERT_EQ(failed.load(), 0);
  ExpectEchoWorks(Connect());
  for (int i = 0; i < kClients; i += kClients / 16) {
    SCOPED_TRACE("client " + std::to_string(i));
    ExpectEchoWorks(clients[i]);
  }
  ExpectEchoWorks(clients.back());
}

// Raw connections that do not present the token are closed as their bytes come, or at the
// deadline of the peer check when no more come (a listener of its own with a short one), and
// each is reported; the clients that know the token are served all along.
TEST_F(SocketLoopbackTest, ConnectionsWithoutTheTokenAreClosedAndReported) {
  std::shared_ptr<ConnectionHandler> bystander = Connect();
  detail::SocketListener::Limits limits;
  limits.peerCheckDeadline = std::chrono::milliseconds(300);
  const std::string path = Endpoint() + "-short";
  std::shared_ptr<detail::SocketListener> listener =
      detail::SocketListener::Start(tag_, path, limits);
  const std::string text = ReadFile(path);
  const std::string token = text.substr(text.find(' ') + 1, 32);
  std::string wrong = token;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  struct Row {
    const char* name;
    std::string bytes;
    bool end_writing;  // the client then stops sending
    const char* report;
  };
  const Row rows[] = {
      {"garbage", std::string(64, '\xEE'), false, "wrong token"},
      {"a frame instead of the token", std::string("ZOL2\x01\0\0\0", 8) + std::string(24, '\0'),
       false, "wrong token"},
      {"a token one digit off", wrong, false, "wrong token"},
      {"half a token", token.substr(0, 16), true, "inside the token"},
      {"half a token, then silence", token.substr(0, 16), false,
       "16 bytes of its token only within 300 ms"},
      {"nothing at all", std::string(), false, "no token within 300 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportCapture reports;
    SOCKET raw = RawConnect(PortIn(text));
    if (!row.bytes.empty()) {
      ASSERT_EQ(::send(raw, row.bytes.data(), static_cast<int>(row.bytes.size()), 0),
                static_cast<int>(row.bytes.size()));
    }
    if (row.end_writing) ::shutdown(raw, SD_SEND);
    EXPECT_TRUE(ServerClosed(raw));
    EXPECT_TRUE(reports.WaitFor(std::string("refused a connection from 127.0.0.1:")));
    EXPECT_TRUE(reports.WaitFor(row.report));
    ::closesocket(raw);
    ExpectEchoWorks(bystander);
    ExpectEchoWorks(Connect());
  }
  listener->Stop();
}

TEST_F(SocketLoopbackTest, ALiveEndpointIsNotStolen) {
  const std::string before = ReadFile(Endpoint());
  ExpectTheLiveEndpointIsNotTaken();
  EXPECT_EQ(ReadFile(Endpoint()), before);
  ExpectEchoWorks(Connect());
}

TEST_F(SocketLoopbackTest, StaleAndGarbledEndpointFilesAreReplaced) {
  detail::StopListening(tag_);
  const std::string dead = std::to_string(DeadPort()) + " 0123456789abcdef0123456789abcdef\n";
  const std::string rows[] = {dead, "not an endpoint at all", std::string(500, '7'), ""};
  for (const std::string& left : rows) {
    SCOPED_TRACE(left.substr(0, 40));
    WriteFile(Endpoint(), left);
    ExpectConnectErrorNaming([&] { detail::ConnectOverSocket(tag_, "", {"first"}); }, {Endpoint()},
                             "connected through a dead endpoint");
    detail::StartListening(tag_);
    EXPECT_NE(ReadFile(Endpoint()), left);
    ExpectEchoWorks(Connect());
    detail::StopListening(tag_);
    EXPECT_FALSE(FileExists(Endpoint())) << "endpoint left behind";
  }
}

TEST_F(SocketLoopbackTest, AnEndpointFileAnotherServerWroteIsNotRemoved) {
  const std::string path = Endpoint() + ".other";
  detail::ListeningEndpoint endpoint = detail::ListenAtEndpoint(path);
  const std::string later = std::to_string(DeadPort()) + " fedcba9876543210fedcba9876543210\n";
  WriteFile(path, later);
  detail::RemoveEndpoint(path, endpoint.fileId);
  EXPECT_EQ(ReadFile(path), later);
  ::DeleteFileA(path.c_str());
}

TEST_F(SocketLoopbackTest, StopListeningWhileACallWaitsGivesEmptyAtOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Serve([&](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
    entered.set_value();
    released.wait_for(kDeadline);
    return StreamOf(UnreadBytes(*request));
  });
  std::shared_ptr<ConnectionHandler> handler = Connect();
  std::future<std::shared_ptr<ByteStream>> reply =
      std::async(std::launch::async, [&] { return handler->Send(RootRequest({1}), true); });
  ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
  // The stop waits for the running request; the client must not.
  std::thread stopper([this] { detail::StopListening(tag_); });
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(reply.get());
  release.set_value();
  stopper.join();
  const auto start = Clock::now();
  EXPECT_FALSE(handler->Send(RootRequest({2}), true));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_THROW(Connect(), ConnectError);
}

TEST_F(SocketLoopbackTest, StopListeningWithIdleClientsReturnsAndTheirCallsComeBackEmpty) {
  // No client reads while idle: the server's own shutdown must wake its waiting threads.
  std::vector<std::shared_ptr<ConnectionHandler>> clients = {Connect(), Connect()};
  for (const auto& client : clients) ExpectEchoWorks(client);
  std::future<void> stopped =
      std::async(std::launch::async, [this] { detail::StopListening(tag_); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  for (const auto& client : clients) {
    const auto start = Clock::now();
    EXPECT_FALSE(client->Send(RootRequest({1}), true));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  }
}

TEST_F(SocketLoopbackTest, ClosedTransportReleasesEveryWaitingCallOfAMuteServer) {
  // A server that welcomes the client, then neither answers nor closes: only the client's
  // own Close can wake the caller blocked in its receive.
  const std::string path = Endpoint() + ".mute";
  OneRequestServer server(path, OneRequestServer::Then::kStayMute);
  std::unique_ptr<detail::SocketTransport> transport =
      detail::SocketTransport::Connect(tag_, path, path, {"first"});
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(
        std::launch::async, [&] { return transport->Call(*RootRequest({1}), true) == nullptr; }));
  }
  // A request arrived: its caller waits for the reply, in its receive or for its turn.
  ASSERT_TRUE(server.WaitForRequest());
  transport->Close();
  for (auto& caller : callers) {
    EXPECT_EQ(caller.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  }
  server.Release();
  for (auto& caller : callers) EXPECT_TRUE(caller.get());
  EXPECT_FALSE(transport->Call(*RootRequest({1}), true));
}

}  // namespace
}  // namespace tavk_test
