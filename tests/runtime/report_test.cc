/*
 * Checks how reports are limited, named and delivered. The limiter is driven directly with times
 * the test makes up, so no window has to pass for real. The name trimming is a plain table of
 * function signatures and expected names. The last test sends bad requests through a
 * ServerConnection and reads what a capture received, which requires draining the shared report
 * queue first.
 */
#include "core/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connection/server_connection.h"
#include "core/report_limiter.h"
#include "core/report_queue.h"
#include "report_capture.h"
#include "zolv2/byte_stream.h"

namespace {

using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::detail::FunctionName;
using qel::proglibs::zolv2::detail::ServerConnection;

// A flood from two places: past the budget each place's reports are counted apart, and both
// counts come back, by place, before the next report let through, never inside it.
TEST(ReportLimiterTest, HeldBackCountsAreToldByPlaceBeforeTheNextReport) {
  using qel::proglibs::zolv2::detail::ReportLimiter;
  static const char kFile[] = "session.cc";
  static const char kFunction[] = "Session::Close";
  ReportLimiter limiter;
  // The whole flood happens at this one instant, so a slow run cannot slip into the next window
  // and change the counts.
  const ReportLimiter::Clock::time_point start{};
  std::vector<ReportLimiter::Held> held;
  int admitted = 0;
  for (int i = 0; i < 15; ++i) {
    admitted += limiter.Admit(1, kFile, 10, kFunction, &held, start) ? 1 : 0;
    EXPECT_TRUE(held.empty());
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limiter.Admit(2, kFile, 20, kFunction, &held, start));
  }
  EXPECT_EQ(admitted, ReportLimiter::kReportsPerWindow);
  // Exactly one window length later is already enough for a report to be let through.
  const auto later = start + std::chrono::milliseconds(ReportLimiter::kReportWindowMs);
  ASSERT_TRUE(limiter.Admit(3, kFile, 30, kFunction, &held, later));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].line, 10);
  EXPECT_EQ(held[0].count, 15 - ReportLimiter::kReportsPerWindow);
  EXPECT_EQ(held[0].code, 1);
  EXPECT_EQ(held[1].line, 20);
  EXPECT_EQ(held[1].count, 3);
  EXPECT_EQ(held[1].file, kFile);
  EXPECT_EQ(held[1].function, kFunction);
  // The vector still has the two entries of the previous call, so Admit must empty it as well as
  // forget the counts it has told.
  ASSERT_TRUE(limiter.Admit(3, kFile, 30, kFunction, &held, later));
  EXPECT_TRUE(held.empty()) << "told once";
}

TEST(FunctionNameTest, KeepsTheQualifiedNameOnly) {
  struct Row {
    const char* pretty;
    const char* name;
  };
  // Spaces and commas inside template brackets must not be taken for the end of the return type,
  // as in the ns::Make row. A lambda is named after its enclosing function, and text without a
  // parameter list, even empty, comes back unchanged.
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
  // This request holds nothing but the object id 0, which leads to the root lookup. The null
  // request above is refused earlier, in Dispatch itself, so the two reports name different
  // functions.
  auto root_request = std::make_shared<ByteStream>(4);
  const int root = 0;
  root_request->Write(&root, sizeof root);
  EXPECT_EQ(connection->Dispatch(root_request), nullptr);

  // Reports pass through a queue, so without this the capture could be read before both have
  // arrived.
  qel::proglibs::zolv2::detail::ReportQueue::Get().DrainForTesting();
  const auto fatals = capture.Fatals();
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
