// A real client and server end joined by the in-process transport, reached through a
// connector registered with the default runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "connection/server_connection.h"
#include "core/report.h"
#include "core/report_queue.h"
#include "runtime_fakes.h"
#include "zolv2/call_error.h"
#include "zolv2/marshallers.h"

namespace zolv2_test {
namespace {

using qel::proglibs::zolv2::IntMarshaller;
using qel::proglibs::zolv2::detail::ReportQueue;
using qel::proglibs::zolv2::detail::ServerConnection;
using testing::ElementsAre;
using testing::EndsWith;

// Joins a client end and a server end in one process and checks what crosses between them. The
// fixture registers a connector whose factory makes a FakeStub for the root object, and a test
// steers that stub by assigning root_receive_. A request sent on the client end reaches the server
// end's Dispatch, which finds the stub by object id and carries its reply back. Failures come out
// as queued reports, so tests drain the queue before they read captured records. Some tests build
// a ServerConnection directly, to call Dispatch and Close without a client.
const char kTag[] = "RUNTIMETEST";
const std::vector<std::string> kModules = {"first", "second"};

class ConnectionPairTest : public testing::Test {
 protected:
  // The factory and the stubs it makes capture `this`, so neither may be called once the fixture
  // is gone.
  void SetUp() override {
    connector_ = std::make_shared<TestConnector>();
    connector_->RegisterServerImpl(
        kTag, false, "Root", &identity_,
        [this](void* identity, int id, std::shared_ptr<ConnectionHandler> handler) {
          ++roots_made_;
          root_identity_ = identity;
          root_id_ = id;
          // The stub looks up root_receive_ at each call and holds no copy of it, so a test can
          // replace the behaviour after SetUp, even between two requests on one connection.
          auto stub = std::make_shared<FakeStub>(identity, id, std::move(handler),
                                                 [this](FakeStub& self, auto request, auto h) {
                                                   return root_receive_(self, request, h);
                                                 });
          // Kept in a weak pointer: a strong one would keep the stub alive and defeat the check
          // that dropping the client releases it.
          root_ = stub;
          return stub;
        },
        kModules);
  }
  // Takes the factory, which points into this fixture, out of use before the members die. A test
  // may already have unregistered, so the call must also work a second time.
  void TearDown() override { connector_->UnregisterServerImpl(); }

  // Each call opens a new connection with its own root stub. The empty address selects the
  // in-process road to the server registered under kTag.
  std::shared_ptr<ConnectionHandler> Connect() {
    return connector_->ConnectImpl(kTag, "", kModules);
  }

  int identity_ = 0;
  std::shared_ptr<TestConnector> connector_;
  // By default the stub answers with no reply at all, which is not the same as a reply of zero
  // length.
  FakeStub::ReceiveFunction root_receive_ = [](FakeStub&, auto, auto) { return nullptr; };
  std::atomic<int> roots_made_{0};
  void* root_identity_ = nullptr;
  // Starts at -1 because 0 is the id expected of the root; a factory that never ran cannot pass
  // the check.
  int root_id_ = -1;
  std::weak_ptr<FakeStub> root_;
};

// Follows one request through both ends. The streams must differ by address on the two sides while
// their bytes agree, so neither side can see the other's read position.
TEST_F(ConnectionPairTest, RequestBytesReachTheStubAsAFreshStreamAndTheReplyComesBack) {
  std::shared_ptr<ByteStream> seen;
  std::shared_ptr<ByteStream> sent_reply;
  std::shared_ptr<ConnectionHandler> server;
  root_receive_ = [&](FakeStub&, std::shared_ptr<ByteStream> request,
                      std::shared_ptr<ConnectionHandler> handler) {
    seen = request;
    server = handler;
    sent_reply = handler->Allocate(3);
    const unsigned char bytes[] = {7, 8, 9};
    sent_reply->Write(bytes, 3);
    return sent_reply;
  };
  std::shared_ptr<ConnectionHandler> client = Connect();
  // Ten bytes: object id 0 in four, module byte 5, the method number in four with the low byte
  // first (4, 3, 2, 1), then the payload 0xAA. The stub sees the last six.
  std::shared_ptr<ByteStream> request = MakeRequest(client, 0, 5, 0x01020304, {0xAA});

  std::shared_ptr<ByteStream> reply = client->Send(request, true);

  ASSERT_TRUE(seen);
  EXPECT_NE(seen.get(), request.get());
  EXPECT_EQ(seen->ReadPosition(), 4u) << "the object id is taken off before the stub runs";
  EXPECT_THAT(UnreadBytes(*seen), ElementsAre(5, 4, 3, 2, 1, 0xAA));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply.get(), sent_reply.get());
  EXPECT_THAT(UnreadBytes(*reply), ElementsAre(7, 8, 9));
  EXPECT_FALSE(client->IsServer());
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->IsServer());
  EXPECT_NE(server.get(), client.get());
  // Locals die in reverse order, so without this the client end would go first while `server`
  // still owned the other end.
  server.reset();
}

// The stub does make a reply here, yet Send returns null because the caller did not wait for one.
// The count is read straight after Send, so the stub must have run by the time Send returns.
TEST_F(ConnectionPairTest, ARequestSentWithoutWaitIsDeliveredButAnsweredWithNothing) {
  int received = 0;
  root_receive_ = [&](FakeStub&, auto, std::shared_ptr<ConnectionHandler> handler) {
    ++received;
    return handler->Allocate(0);
  };
  std::shared_ptr<ConnectionHandler> client = Connect();
  EXPECT_FALSE(client->Send(MakeRequest(client, 0, 0, 0), false));
  EXPECT_EQ(received, 1);
}

TEST_F(ConnectionPairTest, ReplyShapesCrossAsTheyAre) {
  struct Case {
    const char* name;
    // Builds the reply on the server end that received the request, as a stub would.
    std::function<std::shared_ptr<ByteStream>(ConnectionHandler&)> make;
    bool present;
    Bytes bytes;
  };
  const Case cases[] = {
      {"zero-length reply stays a stream",
       [](ConnectionHandler& h) { return h.Allocate(0); },
       true,
       {}},
      {"no reply stays none", [](ConnectionHandler&) { return nullptr; }, false, {}},
      {"a reply partly read by the stub crosses whole",
       [](ConnectionHandler& h) {
         auto reply = h.Allocate(4);
         const unsigned char bytes[] = {1, 2, 3, 4};
         reply->Write(bytes, 4);
         // Moves the read position to 2. The client must still get all four bytes and start at 0:
         // what crosses is what was written, not what is unread.
         reply->Read(2);
         return reply;
       },
       true,
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_receive_ = [&](FakeStub&, auto, std::shared_ptr<ConnectionHandler> handler) {
      return c.make(*handler);
    };
    std::shared_ptr<ConnectionHandler> client = Connect();
    std::shared_ptr<ByteStream> reply = client->Send(MakeRequest(client, 0, 0, 0), true);
    // An assertion, so that a missing reply ends the test; `if (reply)` alone would skip the
    // checks and pass.
    ASSERT_EQ(static_cast<bool>(reply), c.present);
    if (reply) {
      EXPECT_EQ(reply->ReadPosition(), 0u);
      EXPECT_EQ(UnreadBytes(*reply), c.bytes);
    }
  }
}

// Two requests on one connection share a root stub, while a second connection gets its own, so the
// count goes 1, then 2. The identity pointer given at registration must reach the factory
// unchanged.
TEST_F(ConnectionPairTest, TheRootStubIsMadeOncePerConnectionThroughTheRegisteredFactory) {
  std::shared_ptr<ConnectionHandler> first = Connect();
  first->Send(MakeRequest(first, 0, 0, 0), true);
  first->Send(MakeRequest(first, 0, 0, 0), true);
  EXPECT_EQ(roots_made_, 1);
  EXPECT_EQ(root_identity_, &identity_);
  EXPECT_EQ(root_id_, 0);

  std::shared_ptr<ConnectionHandler> second = Connect();
  second->Send(MakeRequest(second, 0, 0, 0), true);
  EXPECT_EQ(roots_made_, 2);
}

// True when `a` and `b` count their owners in different control blocks.
bool OwnedApart(const std::shared_ptr<ConnectionHandler>& a,
                const std::shared_ptr<ConnectionHandler>& b) {
  // Equality of shared pointers compares only the addresses they point to. owner_before orders
  // them by control block, and when neither comes before the other they share one.
  return a.owner_before(b) || b.owner_before(a);
}

TEST_F(ConnectionPairTest, TheStubIsGivenTheServerEndThroughAnOwnerOfTheCallingThread) {
  // A fresh copy of the server end's own pointer for each request would write the count that
  // every caller of the connection shares.
  std::vector<bool> same_end;
  std::vector<bool> own_count;
  root_receive_ = [&](FakeStub& self, auto, std::shared_ptr<ConnectionHandler> handler) {
    // Compares addresses: it must be the same server end the stub already holds, while the next
    // line demands a separate owner count for it.
    same_end.push_back(handler == self.handler());
    own_count.push_back(OwnedApart(handler, self.handler()));
    return handler->Allocate(0);
  };
  std::shared_ptr<ConnectionHandler> client = Connect();
  ASSERT_TRUE(client->Send(MakeRequest(client, 0, 0, 0), true));
  ASSERT_TRUE(client->Send(MakeRequest(client, 0, 0, 0), true));
  EXPECT_THAT(same_end, ElementsAre(true, true));
  EXPECT_THAT(own_count, ElementsAre(true, true));
}

// Calls Dispatch directly, once with a pointer and once without, and uses the control block to
// tell which pointer reached the stub. The address alone could not, as both point to the same end.
TEST_F(ConnectionPairTest, DispatchGivesTheStubTheCallersPointerOrElseTheEndsOwn) {
  struct Case {
    const char* name;
    bool caller_gives_one;
  };
  const Case cases[] = {{"the caller's pointer", true}, {"none given: the end's own", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created with the fixture's tag and modules, so the root stub comes from the factory
    // registered in SetUp.
    std::shared_ptr<ServerConnection> server = ServerConnection::Create(kTag, kModules);
    std::shared_ptr<ConnectionHandler> own = server;
    // An owner of the end with a control block of its own, as a thread's owner is.
    std::shared_ptr<ConnectionHandler> given(
        std::make_shared<std::shared_ptr<ConnectionHandler>>(own), own.get());
    std::shared_ptr<ConnectionHandler> seen;
    root_receive_ = [&](FakeStub&, auto, std::shared_ptr<ConnectionHandler> handler) {
      seen = handler;
      return handler->Allocate(0);
    };
    std::shared_ptr<ByteStream> request = MakeRequest(server, 0, 0, 0);
    ASSERT_TRUE(c.caller_gives_one ? server->Dispatch(request, given) : server->Dispatch(request));
    ASSERT_EQ(seen, own);
    EXPECT_FALSE(OwnedApart(seen, c.caller_gives_one ? given : own));
    seen.reset();
    // No client end exists here whose release would close the connection, so the test closes it
    // and empties its stub table.
    server->Close();
  }
}

// The connection opens while the server is registered, but the root stub is made only when a
// request needs it. By then the registration is gone, so the request gets no reply, one report is
// made and the factory never runs.
TEST_F(ConnectionPairTest, NoRootStubIsMadeAfterTheServerUnregistered) {
  std::shared_ptr<ConnectionHandler> client = Connect();
  connector_->UnregisterServerImpl();
  ReportCapture reports;

  EXPECT_FALSE(client->Send(MakeRequest(client, 0, 0, 0), true));

  EXPECT_EQ(roots_made_, 0);
  // Reports pass through a queue, so without this the record might not have reached the capture
  // yet.
  ReportQueue::Get().DrainForTesting();
  ASSERT_EQ(reports.Records().size(), 1u);
  EXPECT_EQ(reports.Records()[0].module, "ZOLV2");
}

// Each case must end in a null reply and exactly one fatal report from Dispatch; no exception may
// reach the caller.
TEST_F(ConnectionPairTest, MalformedRequestsGetNoReplyAndAReport) {
  struct Case {
    const char* name;
    Bytes request;
    FakeStub::ReceiveFunction receive;
  };
  const FakeStub::ReceiveFunction reads_past_end = [](FakeStub&, std::shared_ptr<ByteStream> r,
                                                      auto) {
    // The fourth case sends only the four bytes of the object id, so nothing is left for the stub
    // and this read of 5 throws before the return is reached.
    r->Read(5);
    return std::make_shared<ByteStream>(0);
  };
  const Case cases[] = {
      {"no bytes", {}, nullptr},
      {"object id cut short", {0, 0}, nullptr},
      {"unknown object", {42, 0, 0, 0, 0, 2, 0, 0, 0}, nullptr},
      {"stub reads past the end", {0, 0, 0, 0}, reads_past_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first three cases bring no behaviour of their own, as their fault lies in the object id:
    // absent, two bytes of four, or 42, which names no object.
    if (c.receive) root_receive_ = c.receive;
    std::shared_ptr<ConnectionHandler> client = Connect();
    auto request = std::make_shared<ByteStream>(static_cast<int>(c.request.size()));
    // data() of an empty vector may be null, so the case without bytes skips the write.
    if (!c.request.empty())
      request->Write(c.request.data(), static_cast<unsigned>(c.request.size()));
    ReportCapture reports;

    EXPECT_FALSE(client->Send(request, true));

    ReportQueue::Get().DrainForTesting();
    std::vector<wib::Record> records = reports.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, wib::Record::Kind::kFatal);
    EXPECT_EQ(records[0].module, "ZOLV2");
    EXPECT_THAT(records[0].file, EndsWith("server_connection.cc"));
    EXPECT_THAT(records[0].function, EndsWith("ServerConnection::Dispatch"));
  }
}

// An implementation that throws: the caller in the same process gets the runtime's own type,
// as a caller in another process does, with the text made safe for a report line; the
// connection is fine, and the thread's last call did not lose it.
TEST_F(ConnectionPairTest, AStubThatThrowsRaisesRemoteCallErrorWithItsSafeText) {
  struct Case {
    const char* name;
    // Run inside the stub. The expected text shows the treatment: a newline becomes the four
    // characters \x0a, and of 5000 characters the first 1024 stay, with the other 3976 only
    // counted.
    std::function<void()> throws;
    std::string expected;
  };
  const std::string long_text(5000, 'x');
  const Case cases[] = {
      {"a runtime error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"a text with a forged line", [] { throw std::runtime_error("a\nFATAL(1) fake"); },
       "a\\x0aFATAL(1) fake"},
      {"a long text", [&] { throw std::runtime_error(long_text); },
       std::string(1024, 'x') + "... (3976 more bytes)"},
      {"not a std::exception", [] { throw 42; }, "an exception of unknown type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_receive_ = [&](FakeStub&, auto, auto) -> std::shared_ptr<ByteStream> {
      c.throws();
      // Never reached, as each case throws; it gives the lambda a return on every path.
      return nullptr;
    };
    std::shared_ptr<ConnectionHandler> client = Connect();
    // Object id 0 in four bytes, module byte 0, then method number 2 in four.
    const unsigned char root[] = {0, 0, 0, 0, 0, 2, 0, 0, 0};
    try {
      client->Send(std::make_shared<ByteStream>(root, sizeof root), true);
      // Records the failure without leaving the test, so the queue below is still drained.
      ADD_FAILURE() << "no RemoteCallError";
    } catch (const qel::proglibs::zolv2::RemoteCallError& error) {
      EXPECT_EQ(error.what(), c.expected);
    }
    EXPECT_FALSE(qel::proglibs::zolv2::LastCallLostConnection());
    // Empties the queue so that reports from this case do not turn up in a later capture.
    ReportQueue::Get().DrainForTesting();
  }
}

// A stub frees its request once it has read what it takes; bytes left then were sent beyond
// the request. The request is still served, and the connection stays.
TEST_F(ConnectionPairTest, TrailingBytesAfterARequestAreReportedAndTheRequestServed) {
  struct Case {
    const char* name;
    Bytes request;
    std::size_t reports;
  };
  const Case cases[] = {
      {"read to the end", {0, 0, 0, 0, 0, 2, 0, 0, 0}, 0},
      {"three bytes more", {0, 0, 0, 0, 0, 2, 0, 0, 0, 7, 7, 7}, 1},
  };
  root_receive_ = [](FakeStub&, std::shared_ptr<ByteStream> request,
                     std::shared_ptr<ConnectionHandler> handler) {
    request->Read(5);  // module byte and method number, as a stub of the family reads them
    // Hands the stream back through the server end, whose Free compares what was read with what
    // was sent; the report must name that function.
    handler->Free(std::move(request));
    // A zero-length stream, not null, so that the client can tell a served request from a failed
    // one.
    return std::make_shared<ByteStream>(0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ConnectionHandler> client = Connect();
    auto request = std::make_shared<ByteStream>(c.request.data(), c.request.size());
    ReportCapture reports;

    EXPECT_TRUE(client->Send(request, true));

    ReportQueue::Get().DrainForTesting();
    std::vector<wib::Record> records = reports.Records();
    ASSERT_EQ(records.size(), c.reports);
    // With no record expected, records[0] below would be out of range.
    if (c.reports == 0) continue;
    EXPECT_EQ(records[0].code, qel::proglibs::zolv2::detail::kBadRequest);
    EXPECT_THAT(records[0].text, testing::StartsWith("3 bytes after the end of a request of 12"));
    EXPECT_THAT(records[0].function, EndsWith("ServerConnection::Free"));
  }
}

TEST_F(ConnectionPairTest, DroppingTheClientEndReleasesTheServerEndAndItsStubs) {
  // Weak, so that the test itself does not keep the server end alive past client.reset().
  std::weak_ptr<ConnectionHandler> server;
  std::vector<bool> tables_answered_in_destructor;
  root_receive_ = [&](FakeStub&, auto, std::shared_ptr<ConnectionHandler> handler) {
    server = handler;
    // A stub of an object handed out on the connection, whose destructor calls back.
    int object = 0;
    // Puts a second stub on the connection whose destructor hook calls back into the same
    // connection. This shows that teardown can be re-entered: the hook must return, and must no
    // longer find the root under id 0.
    handler->GetOrCreateStub(&object, "Object", [&](void* identity, int id, auto h) {
      return std::make_shared<FakeStub>(identity, id, h, nullptr, [&](FakeStub& self) {
        tables_answered_in_destructor.push_back(self.handler()->GetStub(0) == nullptr);
      });
    });
    return handler->Allocate(0);
  };
  std::shared_ptr<ConnectionHandler> client = Connect();
  ASSERT_TRUE(client->Send(MakeRequest(client, 0, 0, 0), true));
  // Shows that the stub was alive until now; otherwise the expiry checks below would pass without
  // proving anything.
  ASSERT_FALSE(root_.expired());

  client.reset();

  EXPECT_TRUE(root_.expired());
  EXPECT_TRUE(server.expired());
  // A single entry also proves that the second stub's destructor ran exactly once.
  EXPECT_THAT(tables_answered_in_destructor, ElementsAre(true));
}

// Needs no fixture: it drives the server end alone through Dispatch and Close. The same nine bytes
// are answered before Close and refused after it.
TEST(ServerConnectionTest, ClosedConnectionAnswersNothing) {
  int identity = 0;
  auto connector = std::make_shared<TestConnector>();
  connector->RegisterServerImpl(
      kTag, false, "Root", &identity,
      [](void* i, int id, std::shared_ptr<ConnectionHandler> h) {
        return std::make_shared<FakeStub>(i, id, std::move(h),
                                          [](FakeStub&, auto, auto h2) { return h2->Allocate(0); });
      },
      kModules);
  std::shared_ptr<ServerConnection> server = ServerConnection::Create(kTag, kModules);
  const unsigned char root[] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(server->Dispatch(std::make_shared<ByteStream>(root, 9)));
  // The root stub exists only since the Dispatch above, which made it on first use.
  EXPECT_EQ(server->StubCountForTesting(), 1);

  server->Close();

  EXPECT_EQ(server->StubCountForTesting(), 0);
  EXPECT_FALSE(server->Dispatch(std::make_shared<ByteStream>(root, 9)));
  // A refused request must not make the root stub anew, or the closed connection would hold a stub
  // again.
  EXPECT_EQ(server->StubCountForTesting(), 0);
  // The registration points to the local `identity`, so it has to go before the function returns.
  connector->UnregisterServerImpl();
}

}  // namespace
}  // namespace zolv2_test
