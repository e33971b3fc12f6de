/*
 * Checks that a fatal report carries the name of the function that raised it. The first test trims
 * full function signatures to the qualified name; the second sends two bad requests to a server
 * connection and reads the captured records. Reports pass through a queue, so it has to be drained
 * before the capture is read.
 */
#include "core/report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connection/server_connection.h"
#include "core/report_queue.h"
#include "report_capture.h"
#include "zolv2/byte_stream.h"

namespace {

using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::detail::FunctionName;
using qel::proglibs::zolv2::detail::ServerConnection;

// Spaces and commas inside template arguments must not cut the name short, and a trailing `const`
// or lambda suffix must go.
TEST(FunctionNameTest, KeepsTheQualifiedNameOnly) {
  struct Row {
    const char* pretty;
    const char* name;
  };
  const Row rows[] = {
      {"void ns::Class::Function()", "ns::Class::Function"},
      {"std::shared_ptr<ns::Stream> ns::Class::Call(const ns::Stream&, bool)", "ns::Class::Call"},
      {"std::map<int, std::pair<int, int> > ns::Make(std::map<int, int>)", "ns::Make"},
      {"unsigned int ns::Count(int)", "ns::Count"},
      {"int ns::Class::Get() const", "ns::Class::Get"},
      {"ns::Class::Start()::<lambda()>", "ns::Class::Start"},
      {"ns::Class::Class(int)", "ns::Class::Class"},
      {"main", "main"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pretty);
    EXPECT_EQ(FunctionName(row.pretty), row.name);
  }
}

// The runtime's reports name the function that reports, not a neighbour or a caller.
TEST(RuntimeReportTest, NamesTheReportingFunction) {
  tavk_test::ReportCapture capture;
  std::shared_ptr<ServerConnection> connection =
      ServerConnection::Create("REPORT_TEST_UNREGISTERED", {"report_test"});
  EXPECT_EQ(connection->Dispatch(nullptr), nullptr);
  auto root_request = std::make_shared<ByteStream>(4);
  // Object id 0 asks for the root stub. The connection's name was never registered, so the failure
  // arises in `RootStub`, one call below `Dispatch`.
  const int root = 0;
  root_request->Write(&root, sizeof root);
  EXPECT_EQ(connection->Dispatch(root_request), nullptr);

  qel::proglibs::zolv2::detail::ReportQueue::Get().DrainForTesting();
  const auto fatals = capture.Fatals();
  // Exactly two: `Dispatch` must not report the root failure a second time.
  ASSERT_EQ(fatals.size(), 2u);
  EXPECT_EQ(fatals[0].function, "qel::proglibs::zolv2::detail::ServerConnection::Dispatch");
  EXPECT_EQ(fatals[1].function, "qel::proglibs::zolv2::detail::ServerConnection::RootStub");
  for (const wib::Record& record : fatals) {
    EXPECT_EQ(record.code, qel::proglibs::zolv2::detail::kBadRequest);
    EXPECT_EQ(record.module, "ZOLV2");
    EXPECT_EQ(tavk_test::FileStem(record), "server_connection");
  }
}

}  // namespace
