// IServerConnector and the static entry points against a recording ConnectorRuntime: what
// reaches the runtime, in which order, the root request and its reply, the version check,
// the registration's factory and the traces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iserver_connector.h"
#include "mock_connection_handler.h"
#include "recording_connector_runtime.h"
#include "registering_server.h"
#include "report_capture.h"
#include "server_proxy.h"
#include "server_stub.h"
#include "tavkscannererror/interface_brokers.h"
#include "unit_doubles.h"
#include "wib/wib.h"

// The trace-level hooks are not exported: they come with the diagnostics library's internal
// archive, which links here on Linux. On Windows the module's objects import the diagnostics
// library from its DLL, so an archive beside it would be a second copy the hooks cannot reach.
#ifndef _WIN32
#include "scoped_trace_level.h"
#include "wib/capture.h"

// Counts the trace messages made in this process, then makes them as usual: a message must
// not even be made when tracing is off. The program is linked with --wrap=wib_trc_msg, so the
// module's calls come here first.
namespace {
// Never reset: a test takes the value before a call and compares it with the value after. Atomic
// because the wrapper may run on any thread that makes a message.
std::atomic<long> trace_messages_made{0};
}  // namespace

// With --wrap the linker binds this name to the library's own wib_trc_msg, and calls to
// wib_trc_msg to the wrapper below. Both need C linkage, since the linker matches the plain names.
extern "C" wib_msg_handle __real_wib_trc_msg(const char* text);
extern "C" wib_msg_handle __wrap_wib_trc_msg(const char* text) {
  ++trace_messages_made;
  return __real_wib_trc_msg(text);
}
// Defined only where the wrapper exists, so the checks of the message count are compiled together
// with the counter they read.
#define TAVK_TEST_COUNTS_TRACE_MESSAGES 1
#endif

namespace {

using qel::iface::tavkscannererror::InterfaceBrokers;
using qel::iface::tavkscannererror::IServer;
using qel::iface::tavkscannererror::IServerConnector;
using qel::iface::tavkscannererror::MakeInterfaceBrokers;
using qel::iface::tavkscannererror::ServerProxy;
using qel::iface::tavkscannererror::ServerStub;
using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::ConnectError;
using qel::proglibs::zolv2::Connector;
using qel::proglibs::zolv2::IStub;
using qel::proglibs::zolv2::StubFactory;
using tavk_test::Bytes;
using tavk_test::Concat;
using tavk_test::Int32Bytes;
using tavk_test::IsFatalReport;
using tavk_test::MockConnectionHandler;
using tavk_test::RecordingBroker;
using tavk_test::RecordingConnectorRuntime;
using tavk_test::RegisteringServer;
using tavk_test::StreamOf;
using tavk_test::TextBytes;
using testing::_;
using testing::ElementsAre;
using testing::InSequence;
using testing::NiceMock;
using testing::Return;

// Compared as a whole with what the runtime gets on connecting and on registering, so the order of
// the names counts too.
const std::vector<std::string> kModuleList = {"tavkscannererror", "tavk", "quenvalistrom"};

// The layout the connector reads: the root's object id in four bytes, then the version as a
// length-prefixed text. RootReply(4, "18.0.0") is 4 + 4 + 6 = 14 bytes.
std::shared_ptr<ByteStream> RootReply(int id, const std::string& version) {
  return StreamOf(Concat({Int32Bytes(id), TextBytes(version)}));
}

// Puts a recording runtime in place of the real one and lets it hand out a mock connection, so a
// test sees both the calls made to the runtime and the messages sent to the server. Members are
// destroyed in reverse order: connector_ goes first, while the recording runtime is still
// installed to take its withdrawal.
class ConnectorTest : public testing::Test {
 protected:
  ConnectorTest() {
    runtime_->SetHandler(handler_);
    // Every request gets a fresh, well-formed root reply unless a test says otherwise; a
    // proxy's release ignores what it gets.
    ON_CALL(*handler_, Send(_, _)).WillByDefault([](std::shared_ptr<ByteStream>, bool) {
      // A new stream on every call: reading moves a stream's position, so a shared reply would
      // have nothing unread for a second Connect.
      return RootReply(4, "18.0.0");
    });
  }

  // Registers a server that only the connector holds, runs `withdraw`, and checks that the
  // runtime withdrew the registration while the server was still held, and that it is gone now.
  template <typename Withdraw>
  void ExpectWithdrawnBeforeLettingGo(Withdraw withdraw) {
    auto server = std::make_shared<RegisteringServer>();
    std::weak_ptr<RegisteringServer> watch = server;
    connector_->RegisterServer(server, false, MakeInterfaceBrokers());
    // From here on the connector is the only owner, so `watch` expires exactly when the connector
    // lets go.
    server.reset();
    // Starts as false, so a withdrawal that never reaches the runtime fails the check below as
    // well.
    bool held_while_unregistering = false;
    runtime_->OnUnregister([&] { held_while_unregistering = !watch.expired(); });

    withdraw();
    EXPECT_TRUE(held_while_unregistering);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(runtime_->Calls().back(), "UnregisterServer");
  }

  tavk_test::ReportCapture reports_;
  std::shared_ptr<RecordingConnectorRuntime> runtime_ =
      std::make_shared<RecordingConnectorRuntime>();
  tavk_test::ScopedConnectorRuntime installed_{runtime_};
  std::shared_ptr<NiceMock<MockConnectionHandler>> handler_ =
      std::make_shared<NiceMock<MockConnectionHandler>>();
  std::shared_ptr<IServerConnector> connector_ = std::make_shared<IServerConnector>();
};

TEST_F(ConnectorTest, ConnectSendsTheRootRequestAndFreesTheReplyOnceAfterReadingIt) {
  // The stream that Allocate hands out must be the very one that is sent; its 9 bytes are the size
  // of a request without arguments.
  auto request = std::make_shared<ByteStream>(9);
  auto reply = RootReply(4, "18.0.0");
  Bytes sent;
  // More than the 14 bytes of the reply, so the value can only become 0 if Free was called with a
  // reply read to its end, version included.
  unsigned unread_at_free = 99;
  {
    // Fixes the order of the four calls. The reply must be freed last, because the object id and
    // the version are both read from it.
    InSequence in_order;
    EXPECT_CALL(*handler_, Allocate(9)).WillOnce(Return(request));
    EXPECT_CALL(*handler_, Send(request, true))
        .WillOnce(tavk_test::RecordRequestAndReply(&sent, reply));
    EXPECT_CALL(*handler_, GetOrCreateProxy(4, _));
    EXPECT_CALL(*handler_, Free(reply)).WillOnce([&](std::shared_ptr<ByteStream> stream) {
      unread_at_free = stream->Unread();
    });
  }
  // Only the reply is the connector's to free; freeing the request it has sent fails the test.
  EXPECT_CALL(*handler_, Free(request)).Times(0);

  std::shared_ptr<IServer> root = connector_->Connect(MakeInterfaceBrokers());
  // Object id 0 in four bytes, module id 0 in one, and a four-byte method number 0 make up the
  // nine zeros.
  EXPECT_EQ(sent, Bytes(9, 0x00));
  EXPECT_EQ(unread_at_free, 0u);
  auto proxy = std::dynamic_pointer_cast<ServerProxy>(root);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetId(), 4);
  EXPECT_EQ(proxy->GetConnectionHandler(), handler_);

  ASSERT_EQ(runtime_->Connects().size(), 1u);
  EXPECT_EQ(runtime_->Connects()[0].logTag, "TAVKSCANNERERROR");
  EXPECT_EQ(runtime_->Connects()[0].address, "");
  EXPECT_EQ(runtime_->Connects()[0].modules, kModuleList);
  EXPECT_EQ(runtime_->Calls(), std::vector<std::string>{"Connect"});  // no checksum
  EXPECT_TRUE(reports_.Fatals().empty());
  // Has to come before `root` goes out of scope. The proxy then sends its release, and the strict
  // Allocate and Send expectations above would count that as an unexpected call; once they are
  // cleared, the default actions take it.
  testing::Mock::VerifyAndClearExpectations(handler_.get());
}

TEST_F(ConnectorTest, ConnectPassesTheAddressOn) {
  connector_->Connect("some-endpoint", MakeInterfaceBrokers());
  ASSERT_EQ(runtime_->Connects().size(), 1u);
  EXPECT_EQ(runtime_->Connects()[0].address, "some-endpoint");
}

TEST_F(ConnectorTest, VersionMismatchIsReportedAndTheProxyStillReturned) {
  const struct {
    std::string server_version;
    bool mismatch;
  } cases[] = {
      {"18.0.1", true},  {"18.0", true},    {"", true},
      {"18.0.0 ", true}, {"18.0.0", false}, {std::string("18.0.0\0", 7), true},
  };
  // Only the exact text "18.0.0" agrees: a shorter version, an empty one or a trailing blank does
  // not. The last case is built with an explicit length of 7 to keep its NUL, which a comparison
  // of C strings would overlook.
  for (const auto& c : cases) {
    SCOPED_TRACE("server version \"" + c.server_version + "\"");
    reports_.Clear();
    EXPECT_CALL(*handler_, Send(_, true)).WillOnce(Return(RootReply(4, c.server_version)));
    std::shared_ptr<IServer> root = connector_->Connect(MakeInterfaceBrokers());
    EXPECT_NE(std::dynamic_pointer_cast<ServerProxy>(root), nullptr);
    const auto fatals = reports_.Fatals();
    if (!c.mismatch) {
      EXPECT_TRUE(fatals.empty());
    } else {
      // The diagnostics library takes NUL-terminated texts: a NUL ends the report text.
      const std::string text =
          "Server version differs from client version (" + c.server_version + " != 18.0.0)";
      // Pins the source line and function of the report too, so moving the reporting statement in
      // the connector means changing the 105 here. Without a NUL, find gives npos and substr keeps
      // the whole text; with one, the expected text ends at "(18.0.0", before the NUL.
      EXPECT_THAT(
          fatals,
          ElementsAre(IsFatalReport({11504, "TAVKSCANNERERROR", "tavkscannererrorconnector", 105,
                                     "qel::iface::tavkscannererror::IServerConnector::Connect",
                                     text.substr(0, text.find('\0'))})));
    }
    // Cleared while `root` still lives: its release is sent at the end of the loop body and must
    // not count against this case's single expected Send.
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
}

TEST_F(ConnectorTest, UndecodableRootStillReadsTheVersionAndFreesTheReply) {
  // Id -1 refers to no object, so no proxy may be asked for. The differing version makes it
  // visible that the version is still read and compared after the failed decoding.
  auto reply = RootReply(-1, "18.0.1");
  unsigned unread_at_free = 99;
  EXPECT_CALL(*handler_, Send(_, true)).WillOnce(Return(reply));
  EXPECT_CALL(*handler_, GetOrCreateProxy(_, _)).Times(0);
  EXPECT_CALL(*handler_, Free(reply)).WillOnce([&](std::shared_ptr<ByteStream> stream) {
    unread_at_free = stream->Unread();
  });
  EXPECT_EQ(connector_->Connect(MakeInterfaceBrokers()), nullptr);
  EXPECT_EQ(unread_at_free, 0u);
  // Both problems are reported, each exactly once; the first must not suppress the second.
  EXPECT_EQ(reports_.FatalsWithText("Failed to decode Server").size(), 1u);
  EXPECT_EQ(reports_
                .FatalsWithText("Server version differs from client version (18.0.1 != "
                                "18.0.0)")
                .size(),
            1u);
}

TEST_F(ConnectorTest, LostRootReplyIsNotReadAndGivesNoRoot) {
  EXPECT_CALL(*handler_, Send(_, true)).WillOnce(Return(nullptr));
  EXPECT_CALL(*handler_, GetOrCreateProxy(_, _)).Times(0);
  EXPECT_CALL(*handler_, GetStub(_)).Times(0);
  EXPECT_EQ(connector_->Connect(MakeInterfaceBrokers()), nullptr);
  // No reply is a different case from a reply without a root: nothing is decoded, so no decoding
  // failure may be reported.
  EXPECT_TRUE(reports_.FatalsWithText("Failed to decode Server").empty());
  // 105 is the source line of the version report, as the mismatch test pins it. Other fatal
  // reports are allowed here, which is why the list is not required to be empty.
  for (const wib::Record& record : reports_.Fatals()) EXPECT_NE(record.line, 105);
}

TEST_F(ConnectorTest, RegisterServerGivesTheChecksumThenTheRegistration) {
  // Filled in by MakeRecordingBrokers, so that the test can look at the calls recorded by the
  // broker inside `brokers`.
  RecordingBroker* broker = nullptr;
  auto brokers = tavk_test::MakeRecordingBrokers(&broker);
  auto server = std::make_shared<RegisteringServer>();
  connector_->RegisterServer(server, false, brokers);

  // The checksum must be set before the registration is made.
  EXPECT_EQ(runtime_->Calls(), (std::vector<std::string>{"SetProtocolChecksum", "RegisterServer"}));
  ASSERT_EQ(runtime_->Checksums().size(), 1u);
  const std::string checksum = runtime_->Checksums()[0];
  // Only the form is checked, 32 digits or capital letters A to F, so a changed protocol with a
  // new checksum does not break this test.
  EXPECT_EQ(checksum.size(), 32u);
  for (char c : checksum) {
    // The cast is needed because std::isdigit is undefined for a negative char other than EOF.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << c;
  }
  ASSERT_EQ(runtime_->Registrations().size(), 1u);
  const auto registration = runtime_->Registrations()[0];
  EXPECT_EQ(registration.logTag, "TAVKSCANNERERROR");
  EXPECT_FALSE(registration.flag);
  EXPECT_EQ(registration.rootName, "Server");
  // The identity is an untyped pointer, so it must be the address of the IServer base, which need
  // not equal the address of the derived object.
  EXPECT_EQ(registration.identity, static_cast<IServer*>(server.get()));
  EXPECT_EQ(registration.modules, kModuleList);
  EXPECT_EQ(connector_->GetServerForTesting(), server);

  // The root stub factory makes its stubs with the record's (derived) broker.
  ASSERT_TRUE(registration.factory);
  // Calls the factory as a runtime would, with the registered identity and the root's id 0. The
  // broker must then see these same arguments along with the record it belongs to.
  std::shared_ptr<IStub> stub = registration.factory(registration.identity, 0, handler_);
  ASSERT_EQ(broker->stub_calls.size(), 1u);
  EXPECT_EQ(broker->stub_calls[0].identity, registration.identity);
  EXPECT_EQ(broker->stub_calls[0].id, 0);
  EXPECT_EQ(broker->stub_calls[0].handler, handler_.get());
  EXPECT_EQ(broker->stub_calls[0].brokers, brokers.get());
  auto server_stub = std::dynamic_pointer_cast<ServerStub>(stub);
  ASSERT_NE(server_stub, nullptr);
  EXPECT_EQ(server_stub->GetImplementation(), server);
  EXPECT_EQ(server_stub->GetInstancePointer(), registration.identity);
  connector_->UnregisterServer();
}

TEST_F(ConnectorTest, SecondRegistrationServesTheSecondImplementationThroughEitherFactory) {
  auto first = std::make_shared<RegisteringServer>();
  auto second = std::make_shared<RegisteringServer>();
  std::weak_ptr<RegisteringServer> first_watch = first;
  connector_->RegisterServer(first, false, MakeInterfaceBrokers());
  connector_->RegisterServer(second, false, MakeInterfaceBrokers());
  // The test gives up its own reference only after the second registration, so the check that
  // follows depends on the connector alone.
  first.reset();
  EXPECT_TRUE(first_watch.expired());  // the connector let go of the first

  // The second registration replaces the first directly, without an UnregisterServer between the
  // two.
  EXPECT_EQ(runtime_->Calls(), (std::vector<std::string>{"SetProtocolChecksum", "RegisterServer",
                                                         "SetProtocolChecksum", "RegisterServer"}));
  const auto registrations = runtime_->Registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].identity, static_cast<IServer*>(second.get()));
  for (const auto& registration : registrations) {
    // The null identity shows that the factories do not use it to find the server: both ask the
    // connector for its current implementation, so even the first registration's factory now
    // serves the second server.
    auto stub = std::dynamic_pointer_cast<ServerStub>(registration.factory(nullptr, 0, handler_));
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->GetImplementation(), second);
  }
  connector_->UnregisterServer();
}

TEST_F(ConnectorTest, UnregisterWithdrawsTheRegistrationBeforeLettingGoOfTheServer) {
  ExpectWithdrawnBeforeLettingGo([&] { connector_->UnregisterServer(); });
  EXPECT_EQ(connector_->GetServerForTesting(), nullptr);
}

// The runtime may keep the root stub factory after the connector is gone (unload): the
// connector withdraws before it lets go of the implementation, and the factory then makes no
// stub instead of reaching into a destroyed connector.
TEST_F(ConnectorTest, DestroyedConnectorWithdrawsFirstAndItsFactoryMakesNoStub) {
  // Declared outside the lambda because it must outlive the connector; it is copied from the
  // recorded registration just before the connector is destroyed.
  StubFactory factory;
  ExpectWithdrawnBeforeLettingGo([&] {
    factory = runtime_->Registrations()[0].factory;
    connector_.reset();
  });
  EXPECT_EQ(factory(nullptr, 0, handler_), nullptr);
}

// A runtime that refuses a registration at one of its two steps, as when a live server of
// another process holds the endpoint.
class RefusingRuntime : public RecordingConnectorRuntime {
 public:
  // `refused` is the name of the step that throws, spelled as in Calls(); with any other text
  // nothing is refused.
  explicit RefusingRuntime(std::string refused) : refused_(std::move(refused)) {}
  void SetProtocolChecksum(Connector& connector, const std::string& checksum) override {
    // Recorded before the throw, so Calls() lists the refused step too and a test can check what
    // the connector does after it.
    RecordingConnectorRuntime::SetProtocolChecksum(connector, checksum);
    if (refused_ == "SetProtocolChecksum") throw ConnectError("refused checksum");
  }
  void RegisterServer(Connector& connector, const std::string& logTag, bool flag,
                      const std::string& rootName, void* identity, StubFactory factory,
                      const std::vector<std::string>& modules) override {
    // The refused registration is recorded as well, which imitates a runtime that fails only after
    // it has begun the work.
    RecordingConnectorRuntime::RegisterServer(connector, logTag, flag, rootName, identity,
                                              std::move(factory), modules);
    if (refused_ == "RegisterServer") throw ConnectError("endpoint held by a live server");
  }

 private:
  const std::string refused_;
};

TEST_F(ConnectorTest, RefusedRegistrationWithdrawsAndLetsGoOfTheImplementation) {
  // The first round fails before anything is registered, the second in the registration itself.
  // The connector has to clean up in the same way after both.
  for (const char* refused : {"SetProtocolChecksum", "RegisterServer"}) {
    SCOPED_TRACE(refused);
    auto refusing = std::make_shared<RefusingRuntime>(refused);
    tavk_test::ScopedConnectorRuntime installed(refusing);
    auto server = std::make_shared<RegisteringServer>();
    std::weak_ptr<RegisteringServer> watch = server;
    // The test moves its only reference in, so once the exception is out, `watch` tells whether
    // the connector still keeps the server.
    EXPECT_THROW(connector_->RegisterServer(std::move(server), false, MakeInterfaceBrokers()),
                 ConnectError);
    EXPECT_TRUE(watch.expired()) << "a failed registration kept the implementation";
    EXPECT_EQ(connector_->GetServerForTesting(), nullptr);
    // The withdrawal is expected even when the checksum was refused and RegisterServer was never
    // reached.
    EXPECT_EQ(refusing->Calls().back(), "UnregisterServer") << "nothing of it may stay in force";
  }
}

// A server that withdraws its registration when it goes, from its own destructor.
class SelfWithdrawingServer : public RegisteringServer {
 public:
  // Runs while the connector is dropping its last reference, and so enters UnregisterServer again
  // from inside UnregisterServer. A connector that held a non-recursive lock while letting go of
  // the server would block here for ever.
  ~SelfWithdrawingServer() override { UnregisterServer(); }
};

TEST_F(ConnectorTest, AnImplementationMayCallAnEntryPointFromItsDestructor) {
  std::make_shared<SelfWithdrawingServer>()->Register();  // the connector is the only owner
  // Run on a thread of its own, so that a self-deadlock fails the test instead of hanging it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Detached, because joining a deadlocked thread would hang the test as well. The thread shares
  // ownership of the promise, as it may still be inside set_value when the test goes on.
  std::thread([done] {
    RegisteringServer::Unregister();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "UnregisterServer deadlocked in the implementation's destructor";
    std::_Exit(1);  // the stuck thread still uses the fixture's runtime: end here
  }
  // The first withdrawal comes from the thread's call, the second from the destructor that call
  // sets off.
  EXPECT_EQ(runtime_->Calls(), (std::vector<std::string>{"SetProtocolChecksum", "RegisterServer",
                                                         "UnregisterServer", "UnregisterServer"}));
}

// The static entry points, which go through the module's own connector.
TEST_F(ConnectorTest, EntryPointsRegisterAndConnectThroughTheModulesConnector) {
  // Register goes to the module's connector and not to the fixture's connector_, but both reach
  // the runtime installed by the fixture.
  auto server = std::make_shared<RegisteringServer>();
  server->Register();
  ASSERT_EQ(runtime_->Registrations().size(), 1u);
  EXPECT_EQ(runtime_->Registrations()[0].identity, static_cast<IServer*>(server.get()));
  EXPECT_FALSE(runtime_->Registrations()[0].flag);
  // The record it made holds a broker: the factory makes a stub.
  EXPECT_NE(runtime_->Registrations()[0].factory(nullptr, 0, handler_), nullptr);

  RecordingBroker* broker = nullptr;
  // Registers the same server again, this time with the caller's brokers; the one recorded stub
  // call shows that the new factory uses them.
  server->RegisterUsing(tavk_test::MakeRecordingBrokers(&broker));
  ASSERT_EQ(runtime_->Registrations().size(), 2u);
  runtime_->Registrations()[1].factory(nullptr, 0, handler_);
  EXPECT_EQ(broker->stub_calls.size(), 1u);

  // Needed for more than the check: destroying the fixture's connector_ would not withdraw what
  // the module's connector holds.
  RegisteringServer::Unregister();
  EXPECT_EQ(runtime_->Calls().back(), "UnregisterServer");

  EXPECT_NE(std::dynamic_pointer_cast<ServerProxy>(IServer::Connect()), nullptr);
  RecordingBroker* client_broker = nullptr;
  auto client_brokers = tavk_test::MakeRecordingBrokers(&client_broker);
  // The client's brokers must reach the decoding of the root reply: the proxy is made by the
  // broker they contain.
  EXPECT_NE(IServer::ConnectUsingBrokers(client_brokers), nullptr);
  EXPECT_EQ(client_broker->proxy_calls.size(), 1u);
  EXPECT_EQ(runtime_->Connects().size(), 2u);
}

#ifndef _WIN32
TEST_F(ConnectorTest, EntryPointsTraceOnlyWhenLevelTwoIsOn) {
  // The source line and function are those of the trace statements in the connector's source, so
  // moving such a statement means changing its row. The registering entries never trace, which the
  // 0 says.
  const struct {
    const char* name;
    std::function<void()> call;
    int line;  // 0: never traces
    const char* function;
  } entries[] = {
      {"Connect", [] { IServer::Connect(); }, 44, "qel::iface::tavkscannererror::IServer::Connect"},
      {"ConnectUsingBrokers", [] { IServer::ConnectUsingBrokers(MakeInterfaceBrokers()); }, 50,
       "qel::iface::tavkscannererror::IServer::ConnectUsingBrokers"},
      {"UnregisterServer", [] { RegisteringServer::Unregister(); }, 38,
       "qel::iface::tavkscannererror::IServer::UnregisterServer"},
      {"RegisterServer", [] { std::make_shared<RegisteringServer>()->Register(); }, 0, ""},
      {"RegisterServerUsingBrokers",
       [] { std::make_shared<RegisteringServer>()->RegisterUsing(MakeInterfaceBrokers()); }, 0, ""},
  };
  // Takes in both sides of the threshold: 0 and 1 must stay silent, 2 and 3 must trace.
  for (int level : {0, 1, 2, 3}) {
    tavk_test::ScopedTraceLevel trace_level(level);
    for (const auto& entry : entries) {
      SCOPED_TRACE(std::string(entry.name) + " at level " + std::to_string(level));
      reports_.Clear();
#ifdef TAVK_TEST_COUNTS_TRACE_MESSAGES
      const long messages_before = trace_messages_made.load();
#endif
      // Counts how often the module asked whether tracing is on, which it has to do even when the
      // answer is no.
      const long asked_before = wib::TraceEnabledCallsForTesting();
      entry.call();
      // Connect at level 1 gives false and at level 2 true; RegisterServer gives false even at
      // level 3, as its row has no line.
      const bool traces = entry.line != 0 && level >= 2;
      const auto traced = reports_.Traces();
      if (!traces) {
        EXPECT_TRUE(traced.empty());
#ifdef TAVK_TEST_COUNTS_TRACE_MESSAGES
        EXPECT_EQ(trace_messages_made.load(), messages_before);
#endif
      } else {
        // An ASSERT, because the checks after it read traced[0].
        ASSERT_EQ(traced.size(), 1u);
        EXPECT_EQ(traced[0].text, "");
        EXPECT_EQ(traced[0].line, entry.line);
        EXPECT_EQ(traced[0].function, entry.function);
        EXPECT_EQ(traced[0].module, "TAVKSCANNERERROR");
        EXPECT_EQ(tavk_test::FileStem(traced[0]), "tavkscannererrorconnector");
#ifdef TAVK_TEST_COUNTS_TRACE_MESSAGES
        EXPECT_EQ(trace_messages_made.load(), messages_before + 1);
#endif
      }
      // An entry that can trace must ask on each call, whatever the level. Nothing is demanded of
      // the entries that never trace.
      if (entry.line != 0) {
        EXPECT_GT(wib::TraceEnabledCallsForTesting(), asked_before);
      }
    }
  }
  // The table ends with a registration, so the last round leaves one in force in the module's
  // connector; it is withdrawn here, while the fixture's runtime is still installed.
  RegisteringServer::Unregister();
}
#endif  // _WIN32

// The exact bytes of every request the module sends, as the real proxy and connector write
// them, and the size each was allocated with.
TEST(MessageLayoutTest, RequestsHaveTheirExactBytes) {
  // Every message starts with the object id in four bytes, the module id in one and the method
  // number in four, lowest byte first. A release adds a four-byte count, which makes 13 bytes
  // instead of 9. `module_id` is what the mock handler answers, and it must turn up as the fifth
  // byte.
  const struct {
    const char* name;
    unsigned char module_id;
    std::function<void(const std::shared_ptr<MockConnectionHandler>&)> send;
    Bytes expected;
  } cases[] = {
      {"root request", 0,
       [](const auto&) { std::make_shared<IServerConnector>()->Connect(MakeInterfaceBrokers()); },
       Bytes(9, 0x00)},
      {"get, object 7, module 0",
       0,
       [](const auto& handler) {
         // The temporary proxy dies at the end of the statement and sends a release after the get;
         // only the first message is compared.
         std::make_shared<ServerProxy>(7, handler, MakeInterfaceBrokers())->get();
       },
       {0x07, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
      {"get, object 0x01020304, module 0xFF",
       0xFF,
       [](const auto& handler) {
         // Four different bytes in the id reveal a wrong order, and 0xFF must fill one byte
         // without spilling its sign into the next.
         std::make_shared<ServerProxy>(0x01020304, handler, MakeInterfaceBrokers())->get();
       },
       {0x04, 0x03, 0x02, 0x01, 0xFF, 0x02, 0x00, 0x00, 0x00}},
      {"release, object 7, module 0, count 3",
       0,
       [](const auto& handler) {
         // A new proxy counts 1 and the two increases make it 3, the last field of the release
         // that is sent when `proxy` goes out of scope.
         auto proxy = std::make_shared<ServerProxy>(7, handler, MakeInterfaceBrokers());
         proxy->IncreaseReferenceCount();
         proxy->IncreaseReferenceCount();
       },
       {0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"release, object 258, module 5, count 1",
       5,
       [](const auto& handler) { std::make_shared<ServerProxy>(258, handler, nullptr); },
       {0x02, 0x01, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the root request goes through the runtime to get its connection; the other cases hand
    // the mock handler straight to a proxy.
    auto runtime = std::make_shared<RecordingConnectorRuntime>();
    tavk_test::ScopedConnectorRuntime installed(runtime);
    auto handler = std::make_shared<NiceMock<MockConnectionHandler>>();
    runtime->SetHandler(handler);
    ON_CALL(*handler, GetModuleId(_)).WillByDefault(Return(c.module_id));
    std::vector<int> allocated;
    std::vector<Bytes> sent;
    // Notes the size asked for and gives a real stream of that size, so the proxy and the
    // connector write their bytes as usual.
    ON_CALL(*handler, Allocate(_)).WillByDefault([&](int size) {
      allocated.push_back(size);
      return std::make_shared<ByteStream>(size);
    });
    // A root reply for the root request; the empty IErrorServer reference for a get.
    ON_CALL(*handler, Send(_, _)).WillByDefault([&](std::shared_ptr<ByteStream> request, bool) {
      sent.push_back(tavk_test::WrittenBytes(*request));
      // Byte 5 is the lowest byte of the method number: 0 in the root request, 2 in a get. A get
      // therefore receives -1 even as the first message, and so does every later message, such as
      // the release that follows.
      return sent.size() == 1 && request->Size() == 9 && request->Data()[5] == 0
                 ? RootReply(4, "18.0.0")
                 : StreamOf(Int32Bytes(-1));
    });
    c.send(handler);
    // Guards the access to sent[0], in case a change makes a case send nothing.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], c.expected);
    ASSERT_FALSE(allocated.empty());
    // The size asked for must equal the length of the message: 9 for the root request and a get,
    // 13 for a release.
    EXPECT_EQ(allocated[0], static_cast<int>(c.expected.size()));
    // Makes the runtime drop the handler, whose actions refer to `allocated` and `sent` of this
    // round.
    runtime->SetHandler(nullptr);
  }
}

}  // namespace
