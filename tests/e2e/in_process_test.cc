// A server and a client in one process, through the module's public entry points only, over
// the runtime's in-process connection pair (real request and reply bytes on every call).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "registering_server.h"
#include "report_capture.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/interface_broker.h"
#include "tavkscannererror/interface_brokers.h"
#include "tavkscannererror/iserver.h"

namespace {

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::InterfaceBroker;
using qel::iface::tavkscannererror::InterfaceBrokers;
using qel::iface::tavkscannererror::IServer;
using qel::iface::tavkscannererror::MakeInterfaceBrokers;
using tavk_test::RegisteringServer;

// Registers a fresh server before each test and unregisters it after. Server and client share one
// process, so a test can call through a proxy and then look straight at the implementation: what
// it recorded, and how many shared references the runtime still holds to it. Those use counts are
// how the tests see stubs come and go. Tests that must see the implementation destroyed, or that
// register in their own way, do not use this fixture, since its member would keep the server
// alive.
class InProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<RegisteringServer>();
    server_->Register();
  }
  // Runs even when a fatal assertion ends the test early, so the registration does not reach a
  // later test that needs none.
  void TearDown() override { RegisteringServer::Unregister(); }

  // References to the implementation held by the runtime's stubs (and the connector), i.e.
  // all but the fixture's own.
  long ServerRefsHeldElsewhere() const { return server_.use_count() - 1; }
  // Exact only while the test keeps no shared pointer of its own to the error server, as each such
  // copy would count as a stub. Read it once other threads are joined, because a use count is only
  // a snapshot.
  long ErrorServerRefsInStubs() const {
    return server_->errors().use_count() - 1;  // the implementation's own member
  }

  std::shared_ptr<RegisteringServer> server_;
};

TEST_F(InProcessTest, GetReturnsAUsableErrorServer) {
  std::shared_ptr<IServer> client = IServer::Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_NE(client.get(), static_cast<IServer*>(server_.get())) << "a proxy, not the object";

  std::shared_ptr<IErrorServer> errors = client->get();
  ASSERT_NE(errors, nullptr);
  EXPECT_NE(errors.get(), static_cast<IErrorServer*>(server_->errors().get()));
  EXPECT_EQ(errors->Report(17, "paper jam"), 1);
  // The explicit length of 8 (4 + 1 + 3) keeps the zero byte and what follows it; from the bare
  // literal the string would end after "with".
  EXPECT_EQ(errors->Report(-3, std::string("with\0nul", 8)), 2);

  auto reports = server_->errors()->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(17, std::string("paper jam")));
  EXPECT_EQ(reports[1], std::make_pair(-3, std::string("with\0nul", 8)));
  // One call of get() reached the server; the two reports went through the error server's own
  // proxy.
  EXPECT_EQ(server_->GetCalls(), 1);
}

TEST_F(InProcessTest, ReferenceHandedOutSeveralTimesIsOneProxyAndReleasedOnce) {
  std::shared_ptr<IServer> client = IServer::Connect();
  ASSERT_NE(client, nullptr);

  std::vector<std::shared_ptr<IErrorServer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(client->get());
  ASSERT_NE(held[0], nullptr);
  // The same remote id arrives three times: one proxy, counted three times, and one stub on
  // the server.
  EXPECT_EQ(held[0], held[1]);
  EXPECT_EQ(held[1], held[2]);
  EXPECT_EQ(ErrorServerRefsInStubs(), 1);

  held.clear();  // the proxy releases its whole count at once: the stub goes
  // Checked with no wait, so the release must have reached the server by the time clear() returns.
  EXPECT_EQ(ErrorServerRefsInStubs(), 0);

  // A new reference after the release is a fresh proxy on a fresh stub, and it works.
  std::shared_ptr<IErrorServer> again = client->get();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Report(1, "again"), 1);
  EXPECT_EQ(ErrorServerRefsInStubs(), 1);
}

TEST_F(InProcessTest, DroppingTheProxiesReleasesEveryStub) {
  const long before = ServerRefsHeldElsewhere();  // the connector's
  {
    std::shared_ptr<IServer> client = IServer::Connect();
    ASSERT_NE(client, nullptr);
    std::shared_ptr<IErrorServer> errors = client->get();
    ASSERT_NE(errors, nullptr);
    // Only a rise is asked for here, while the error server's count next to it is exact: one
    // reference handed out, one stub.
    EXPECT_GT(ServerRefsHeldElsewhere(), before);
    EXPECT_EQ(ErrorServerRefsInStubs(), 1);
  }
  // Leaving the block destroys the locals in reverse order, so the error server's proxy goes
  // before the server's. The next test covers the opposite order.
  EXPECT_EQ(ServerRefsHeldElsewhere(), before);
  EXPECT_EQ(ErrorServerRefsInStubs(), 0);
}

TEST_F(InProcessTest, ErrorServerProxyOutlivesTheServerProxy) {
  std::shared_ptr<IErrorServer> errors;
  {
    std::shared_ptr<IServer> client = IServer::Connect();
    ASSERT_NE(client, nullptr);
    // The block's end drops the server's proxy, so from here the error server's proxy alone must
    // keep the connection usable.
    errors = client->get();
  }
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->Report(5, "still connected"), 1);
  errors.reset();
  EXPECT_EQ(ErrorServerRefsInStubs(), 0);
}

TEST_F(InProcessTest, SeveralConnectionsAreIndependent) {
  std::shared_ptr<IServer> first = IServer::Connect();
  std::shared_ptr<IServer> second = IServer::Connect();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  std::shared_ptr<IErrorServer> a = first->get();
  std::shared_ptr<IErrorServer> b = second->get();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b) << "proxies belong to their connection";
  // Both connections reach the same error server object, yet each has its own stub for it, hence
  // 2. Dropping the first connection's proxies must take away just one.
  EXPECT_EQ(ErrorServerRefsInStubs(), 2);
  first.reset();
  a.reset();
  EXPECT_EQ(ErrorServerRefsInStubs(), 1);
  EXPECT_EQ(b->Report(2, "second"), 1);
}

TEST(InProcessLifetimeTest, ImplementationIsDestroyedAfterUnregisterAndLastReference) {
  // A weak pointer watches the server without adding to the count that the test is about.
  std::weak_ptr<RegisteringServer> watch;
  std::shared_ptr<IServer> client;
  {
    auto server = std::make_shared<RegisteringServer>();
    watch = server;
    server->Register();
    client = IServer::Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(client->get(), nullptr);
    // With the registration gone and the local pointer ending with this block, only what the open
    // connection holds can keep the server alive.
    RegisteringServer::Unregister();
  }
  // The open connection's stubs still share the implementation: clients keep working.
  ASSERT_FALSE(watch.expired());
  std::shared_ptr<IErrorServer> errors = client->get();
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->Report(9, "after unregister"), 1);
  errors.reset();
  client.reset();
  EXPECT_TRUE(watch.expired());
}

// Depends on every earlier test in the process having unregistered its server.
TEST(InProcessLifetimeTest, ConnectWithNoRegisteredServerThrows) {
  EXPECT_ANY_THROW(IServer::Connect());
}

TEST(InProcessLifetimeTest, ReRegistrationServesTheNewImplementation) {
  auto first = std::make_shared<RegisteringServer>();
  auto second = std::make_shared<RegisteringServer>();
  first->Register();
  std::shared_ptr<IServer> oldClient = IServer::Connect();
  ASSERT_NE(oldClient, nullptr);

  // Registers over the first server with no Unregister between: new connections go to the second,
  // while the old one stays with the first.
  second->Register();
  EXPECT_GT(first.use_count(), 1) << "the old connection's stubs still hold the first";

  std::shared_ptr<IServer> newClient = IServer::Connect();
  ASSERT_NE(newClient, nullptr);
  ASSERT_NE(newClient->get(), nullptr);
  EXPECT_EQ(second->GetCalls(), 1);
  EXPECT_EQ(first->GetCalls(), 0);

  oldClient.reset();
  // Only the local pointer is left: neither the replaced registration nor the closed connection
  // may still hold the first server.
  EXPECT_EQ(first.use_count(), 1);
  RegisteringServer::Unregister();
  newClient.reset();
  EXPECT_EQ(second.use_count(), 1);
}

// A broker of the caller's own, wrapping the module's: both sides make their proxies and
// stubs through it.
class CountingBroker : public InterfaceBroker {
 public:
  std::shared_ptr<qel::proglibs::zolv2::IProxy> makeServerProxy(
      int id, std::shared_ptr<qel::proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers) override {
    proxies.fetch_add(1);
    // Counts, then leaves the work to the base class, so proxies and stubs behave as with the
    // module's own broker.
    return InterfaceBroker::makeServerProxy(id, std::move(handler), std::move(brokers));
  }
  std::shared_ptr<qel::proglibs::zolv2::IStub> makeServerStub(
      void* identity, int id, std::shared_ptr<qel::proglibs::zolv2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServer> server) override {
    stubs.fetch_add(1);
    return InterfaceBroker::makeServerStub(identity, id, std::move(handler), std::move(brokers),
                                           std::move(server));
  }
  std::atomic<int> proxies{0};
  std::atomic<int> stubs{0};
};

std::pair<std::shared_ptr<InterfaceBrokers>, CountingBroker*> MakeCountingBrokers() {
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  auto broker = std::make_unique<CountingBroker>();
  // Taken before the move, since the unique pointer is empty afterwards. The brokers own the
  // object, so the raw pointer is good only while they live and keep this broker; callers hold on
  // to both halves of the pair.
  CountingBroker* raw = broker.get();
  brokers->broker = std::move(broker);
  return {brokers, raw};
}

TEST(InProcessBrokersTest, DerivedBrokerServesBothSides) {
  auto [serverBrokers, serverBroker] = MakeCountingBrokers();
  auto [clientBrokers, clientBroker] = MakeCountingBrokers();
  auto server = std::make_shared<RegisteringServer>();
  server->RegisterUsing(serverBrokers);

  std::shared_ptr<IServer> client = IServer::ConnectUsingBrokers(clientBrokers);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(client->get(), nullptr);
  EXPECT_GE(serverBroker->stubs.load(), 1) << "root stub and the reference's stub";
  EXPECT_EQ(serverBroker->proxies.load(), 0);
  // Exactly one: connecting makes the server's proxy, and the error server that get() returns does
  // not pass through this method.
  EXPECT_EQ(clientBroker->proxies.load(), 1);
  EXPECT_EQ(clientBroker->stubs.load(), 0);
  client.reset();
  RegisteringServer::Unregister();
}

TEST_F(InProcessTest, ConcurrentGetOnOneProxy) {
  std::shared_ptr<IServer> client = IServer::Connect();
  ASSERT_NE(client, nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::shared_ptr<IErrorServer> errors = client->get();
        // The reference is dropped at the end of each turn, so releases on one thread run against
        // hand-outs of the same object on others. Failures are counted here and asserted after the
        // join.
        if (errors == nullptr) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_->GetCalls(), kThreads * kCalls);
  EXPECT_EQ(ErrorServerRefsInStubs(), 0) << "every reference released";
}

TEST_F(InProcessTest, RaisesFromManyThreadsOfOneLiveErrorServerAreReleasedTogether) {
  // Each thread's hand-outs of the live proxy raise its count on that thread; the release
  // must carry all of them at once: fewer would leave the stub behind, more would be reported.
  tavk_test::ReportCapture reports;
  std::shared_ptr<IServer> client = IServer::Connect();
  ASSERT_NE(client, nullptr);
  std::shared_ptr<IErrorServer> first = client->get();
  ASSERT_NE(first, nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 100;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<std::shared_ptr<IErrorServer>>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) held[t].push_back(client->get());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& got : held) {
    for (const auto& errors : got) ASSERT_EQ(errors, first) << "one live proxy for the id";
  }
  EXPECT_EQ(ErrorServerRefsInStubs(), 1);

  // The proxy now stands for 801 hand-outs: 8 threads times 100, and the first. Clearing these
  // leaves it alive through `first`, so the release happens at the reset that follows.
  held.clear();
  first.reset();
  EXPECT_EQ(ErrorServerRefsInStubs(), 0) << "the release carried every reference";
  EXPECT_TRUE(reports.Fatals().empty());
}

}  // namespace
