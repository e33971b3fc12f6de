// The test support library itself: a matcher or helper that cannot fail, or bytes written in
// the wrong order, would let every test that leans on them pass for nothing. Both headers
// that once defined the same helpers are included together here on purpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "bytes.h"
#include "mock_connection_handler.h"
#include "report_capture.h"
#include "socket_test_server.h"
#include "wib/wib.h"

namespace tavk_test {
namespace {

using testing::Not;

// Callers make up the file, line and function themselves, so the expected reports do not depend on
// where the call stands in this source.
void ReportFatal(const char* file, int line, const char* function, const char* module, int code,
                 const char* text) {
  wib_sds_log(file, line, function, module, wib_sds_fatal(1, code, text));
}

TEST(BytesTest, WireIntegersAndTextsHaveTheirExactBytes) {
  EXPECT_EQ(Uint32Bytes(0x01020304u), (Bytes{0x04, 0x03, 0x02, 0x01}));
  // Two's complement, lowest byte first: -2 is 0xFFFFFFFE, so 0xFE comes first.
  EXPECT_EQ(Int32Bytes(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  // The last byte has its top bit set, so the value is beyond int32_t and must come back unsigned.
  const Bytes high = {0x78, 0x56, 0x34, 0xF2};
  EXPECT_EQ(Uint32At(high.data()), 0xF2345678u);
  // A text is its length in four bytes, then its characters with no terminating NUL.
  EXPECT_EQ(TextBytes("ab"), (Bytes{0x02, 0x00, 0x00, 0x00, 'a', 'b'}));
  EXPECT_EQ(TextBytes(""), (Bytes{0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Concat({{1}, {}, {2, 3}}), (Bytes{1, 2, 3}));
}

TEST(BytesTest, StreamsGiveBackTheirWrittenAndUnreadBytes) {
  std::shared_ptr<ByteStream> stream = StreamOf({1, 2, 3, 4});
  // Moves the read position by one: the unread bytes shrink to three, while the written ones stay
  // four.
  stream->Read(1);
  EXPECT_EQ(WrittenBytes(*stream), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(UnreadBytes(*stream), (Bytes{2, 3, 4}));
  EXPECT_EQ(UnreadBytes(*RootRequest({9})), (Bytes{0, 0, 0, 0, 9}));
}

TEST(IsFatalReportTest, MatchesOnlyWhenEveryFieldAgrees) {
  wib::Record record;
  record.kind = wib::Record::Kind::kFatal;
  record.severity = 1;
  record.code = 11504;
  record.module = "MODULE";
  record.file = "src/dir/some_file.cc";
  record.line = 42;
  record.function = "ns::Class::Function";
  record.text = "what went wrong";
  // The file is given as its stem: "some_file" has to match the record's "src/dir/some_file.cc".
  const FatalReport expected = {
      11504, "MODULE", "some_file", 42, "ns::Class::Function", "what went wrong"};
  EXPECT_THAT(record, IsFatalReport(expected));

  // Each row changes one field of a matching record, so a matcher that ignored that field would
  // fail its row. "some_file2" and "what went wrong!" only extend the expected values, which
  // catches a comparison by prefix.
  const struct {
    const char* name;
    std::function<void(wib::Record*)> change;
  } rows[] = {
      {"a trace", [](wib::Record* r) { r->kind = wib::Record::Kind::kTrace; }},
      {"another severity", [](wib::Record* r) { r->severity = 2; }},
      {"another code", [](wib::Record* r) { r->code = 11505; }},
      {"another module", [](wib::Record* r) { r->module = "OTHER"; }},
      {"another file", [](wib::Record* r) { r->file = "src/dir/some_file2.cc"; }},
      {"another line", [](wib::Record* r) { r->line = 43; }},
      {"another function", [](wib::Record* r) { r->function = "ns::Class::Other"; }},
      {"another text", [](wib::Record* r) { r->text = "what went wrong!"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so that two changes never add up and hide a field that is not
    // compared.
    wib::Record changed = record;
    row.change(&changed);
    EXPECT_THAT(changed, Not(IsFatalReport(expected)));
  }
}

TEST(ReportCaptureTest, KeepsTheReportsOfAnyThreadAndWaitsForOne) {
  ReportCapture capture;
  ReportFatal("dir/first.cc", 7, "First", "MODULE", 3, "first report");
  std::thread other([] { ReportFatal("dir/second.cc", 8, "Second", "MODULE", 4, "second"); });
  // Part of the text is enough to match. The wait comes before the join, so the report may still
  // be on its way.
  EXPECT_TRUE(capture.WaitFor("seco"));
  other.join();
  EXPECT_FALSE(capture.WaitFor("never made", std::chrono::milliseconds(0)));

  // The order is certain although two threads report: the first report is made before the other
  // thread starts.
  EXPECT_THAT(
      capture.Fatals(),
      testing::ElementsAre(IsFatalReport({3, "MODULE", "first", 7, "First", "first report"}),
                           IsFatalReport({4, "MODULE", "second", 8, "Second", "second"})));
  EXPECT_EQ(capture.FatalsWithText("second").size(), 1u);
  EXPECT_TRUE(capture.Traces().empty());
  capture.Clear();
  EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace tavk_test
