// The default runtime's choice of road and its registrations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/server_registry.h"
#include "report_capture.h"
#include "runtime_fakes.h"
#include "wib/sink.h"
#include "zolv2/connect_error.h"
#include "zolv2/endpoint.h"

namespace zolv2_test {
namespace {

using qel::proglibs::zolv2::ConnectError;
using qel::proglibs::zolv2::detail::GetServerRegistry;
using testing::HasSubstr;

// The registering and the connecting side pass this same list, so a difference between module
// lists plays no part in these results.
const std::vector<std::string> kModules = {"first"};

// Passed to RegisterServerImpl as the factory of the root stub. The stub answers each request with
// a stream of size 0 taken from the handler it is given: a reply without content, yet not a null
// one, which is what the Send check below needs.
std::shared_ptr<IStub> MakeRoot(void* identity, int id, std::shared_ptr<ConnectionHandler> h) {
  return std::make_shared<FakeStub>(identity, id, std::move(h),
                                    [](FakeStub&, auto, auto h2) { return h2->Allocate(0); });
}

TEST(DefaultRuntimeTest, ConnectingWithoutARegisteredServerFails) {
  auto client = std::make_shared<TestConnector>();
  try {
    client->ConnectImpl("NOSUCHSERVER", "", kModules);
    // FAIL leaves the test at once. An exception of another type is not caught here and fails the
    // test too, so the type is checked along with the server's name in the text.
    FAIL() << "connected to nothing";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("NOSUCHSERVER"));
  }
}

TEST(DefaultRuntimeTest, ARegisteredServerIsReachedInProcessUntilItUnregisters) {
  int identity = 0;
  auto server = std::make_shared<TestConnector>();
  auto client = std::make_shared<TestConnector>();
  server->SetProtocolChecksum("0123ABCD");
  server->RegisterServerImpl("REGTEST", true, "Root", &identity, MakeRoot, kModules);

  // The entry has to hold the very pointers of this registration, the address of the local int and
  // the connector itself, so both are compared by address.
  auto registration = GetServerRegistry().Find("REGTEST");
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->identity, &identity);
  EXPECT_EQ(registration->connector, server.get());

  std::shared_ptr<ConnectionHandler> handler = client->ConnectImpl("REGTEST", "", kModules);
  EXPECT_TRUE(handler->Send(MakeRequest(handler, 0, 0, 0), true));
  // The name is still registered at this point, and the same call without an address has just
  // succeeded, so the address alone makes this one fail.
  EXPECT_THROW(client->ConnectImpl("REGTEST", "elsewhere", kModules), ConnectError)
      << "an address leads to the socket road, where nothing listens";

  // The client's handler is still held here, so an open connection does not keep the name
  // reachable for new ones.
  server->UnregisterServerImpl();
  EXPECT_FALSE(GetServerRegistry().Find("REGTEST"));
  EXPECT_THROW(client->ConnectImpl("REGTEST", "", kModules), ConnectError);
}

// A registration and its withdrawal are traced from level 3, above the modules' entry points.
TEST(DefaultRuntimeTest, RegisteringAndUnregisteringAreTracedFromLevelThree) {
  struct Row {
    int level;
    std::vector<std::string> traces;
  };
  const Row rows[] = {
      {2, {}},
      {3,
       {"registered \"TRACED\"", "registered \"TRACED\" in place of an earlier registration",
        "unregistered \"TRACED\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("level " + std::to_string(row.level));
    // The public call, which reaches the DLL on Windows too; tracing is off again after.
    wib::SetTraceLevel(row.level);
    tavk_test::ReportCapture reports;
    int identity = 0;
    auto server = std::make_shared<TestConnector>();
    server->RegisterServerImpl("TRACED", false, "Root", &identity, MakeRoot, kModules);
    // The same connector takes the same name again: the entry is replaced, not refused or stacked,
    // so the first unregister below withdraws it and the second finds nothing. At level 3 the four
    // calls thus give three traces.
    server->RegisterServerImpl("TRACED", false, "Root", &identity, MakeRoot, kModules);
    server->UnregisterServerImpl();
    server->UnregisterServerImpl();  // nothing to withdraw: no trace
    std::vector<std::string> traces;
    for (const wib::Record& record : reports.Traces()) {
      if (record.module == "ZOLV2") traces.push_back(record.text);
    }
    // Comparing whole vectors checks the order as well as the texts. EXPECT does not return on
    // failure, so the level is still reset below.
    EXPECT_EQ(traces, row.traces);
    wib::SetTraceLevel(0);
  }
}

// A relative endpoint would follow each process's working directory: a server refuses to
// listen there, a client to connect there, and both say why.
TEST(DefaultRuntimeTest, ARelativeChosenEndpointIsRefused) {
  int identity = 0;
  auto server = std::make_shared<TestConnector>();
  auto client = std::make_shared<TestConnector>();
  // Neither connector is handed this endpoint, and both exist before it is set, so the choice is
  // shared by the process and read when registering or connecting.
  qel::proglibs::zolv2::SetEndpoint("rel.sock");
  const std::string refusal = "\"rel.sock\" (ZOLV2_ENDPOINT or SetEndpoint) is a relative path";
  try {
    server->RegisterServerImpl("RELATIVE", false, "Root", &identity, MakeRoot, kModules);
    ADD_FAILURE() << "listened at a relative endpoint";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr(refusal));
  }
  // The refused registration must leave no entry behind, or the client below could reach the
  // server in process and never come to the endpoint check.
  EXPECT_FALSE(GetServerRegistry().Find("RELATIVE"));
  try {
    client->ConnectImpl("RELATIVE", "", kModules);
    ADD_FAILURE() << "connected to a relative endpoint";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr(refusal));
  }
  // The setting outlives both connectors, so it is replaced here for later tests in the process.
  // ADD_FAILURE above does not return, so a missed refusal still gets here.
  qel::proglibs::zolv2::SetEndpoint("");
}

TEST(DefaultRuntimeTest, AConnectorWithdrawsOnlyItsOwnRegistration) {
  int identity = 0;
  auto first = std::make_shared<TestConnector>();
  auto second = std::make_shared<TestConnector>();
  first->RegisterServerImpl("TAKEOVER", false, "Root", &identity, MakeRoot, kModules);
  second->RegisterServerImpl("TAKEOVER", false, "Root", &identity, MakeRoot, kModules);

  // Both registrations share name and identity, so only the connector tells them apart.
  // Withdrawing by name alone would remove the second connector's entry here.
  first->UnregisterServerImpl();
  ASSERT_TRUE(GetServerRegistry().Find("TAKEOVER"));
  EXPECT_EQ(GetServerRegistry().Find("TAKEOVER")->connector, second.get());

  // Registering under a new name also withdraws the connector's former entry, so TAKEOVER goes
  // without an unregister call.
  second->RegisterServerImpl("MOVED", false, "Root", &identity, MakeRoot, kModules);
  EXPECT_FALSE(GetServerRegistry().Find("TAKEOVER")) << "a connector has one registration";
  second->UnregisterServerImpl();
  EXPECT_FALSE(GetServerRegistry().Find("MOVED"));
}

}  // namespace
}  // namespace zolv2_test
