// The diagnostics library: repeated reports are held back across the whole process and their
// count told, and every report's text is escaped and capped once, for every sink.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "repeat_limiter.h"
#include "report_capture.h"
#include "wib/escape.h"
#include "wib/wib.h"

namespace tavk_test {
namespace {

using std::chrono::milliseconds;

TEST(RepeatLimiterTest, RepeatsShareOneBudgetAndTheirCountIsTold) {
  struct Report {
    const char* place;
    int at_ms;
    int times;
  };
  struct Row {
    const char* name;
    std::vector<Report> reports;
    int admitted;
    long told_held;  // the held-back counts that admitted reports carried, summed
    long still_held;
  };
  const Row rows[] = {
      {"one place in a loop", {{"a", 0, 100}}, 11, 0, 89},
      {"the count goes out with the next report", {{"a", 0, 100}, {"a", 1500, 1}}, 12, 89, 0},
      // b's first report is new, so it goes out and tells a's 39; its repeats find no budget.
      {"two places share the budget", {{"a", 0, 50}, {"b", 0, 50}}, 12, 39, 49},
      {"a place quiet for a window is new again", {{"a", 0, 1}, {"a", 1000, 1}}, 2, 0, 0},
      // At 999 ms the window of the first burst still runs: all held; at 1999 ms the place is
      // new again (quiet for a window), and the budget is whole.
      {"the budget renews each window", {{"a", 0, 20}, {"a", 999, 20}, {"a", 1999, 20}}, 22, 29, 9},
  };
  const wib::RepeatLimiter::Clock::time_point start{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    wib::RepeatLimiter limiter;
    int admitted = 0;
    long told = 0;
    for (const Report& report : row.reports) {
      for (int i = 0; i < report.times; ++i) {
        long held = 0;
        if (limiter.Admit(report.place, start + milliseconds(report.at_ms), &held)) {
          ++admitted;
          told += held;
        }
      }
    }
    EXPECT_EQ(admitted, row.admitted);
    EXPECT_EQ(told, row.told_held);
    EXPECT_EQ(limiter.held(), row.still_held);
  }
}

TEST(EscapeTextTest, ControlCharactersAreShownAndLongTextsCut) {
  struct Row {
    const char* name;
    std::string text;
    unsigned max;
    std::string expected;
  };
  const Row rows[] = {
      {"plain text", "server of tavk", 100, "server of tavk"},
      {"a forged line", "ok\nFATAL(1) fake", 100, "ok\\x0aFATAL(1) fake"},
      {"a terminal escape and a delete", std::string("\x1b[2J\x7f", 5), 100, "\\x1b[2J\\x7f"},
      {"a zero byte", std::string("a\0b", 3), 100, "a\\x00b"},
      {"escaped already: unchanged", "ok\\x0a", 100, "ok\\x0a"},
      {"too long", std::string(10, 'x'), 4, "xxxx... (6 more bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(wib::EscapeText(row.text, row.max), row.expected);
    EXPECT_EQ(wib::EscapeText(wib::EscapeText(row.text, row.max), 1000),
              wib::EscapeText(row.text, row.max));
  }
}

void ReportFromOnePlace(const std::string& text) {
  wib_sds_log("loop.cc", 7, "Loop", "TEST", wib_sds_fatal(1, 99, text.c_str()));
}

// What a sink receives: a failure reported on every turn of a loop gives the first report
// and ten repeats, each text made safe.
TEST(ReportsTest, AReportRepeatedInALoopIsHeldBackAndItsTextMadeSafe) {
  ReportCapture reports;
  for (int i = 0; i < 1000; ++i)
    ReportFromOnePlace("lost\nFATAL(1) forged " + std::string(3000, 'x'));
  const std::vector<wib::Record> records = reports.Fatals();
  ASSERT_EQ(records.size(), 11u);
  for (const wib::Record& record : records) {
    EXPECT_EQ(record.text.find('\n'), std::string::npos);
    EXPECT_EQ(record.text.rfind("lost\\x0aFATAL(1) forged ", 0), 0u);
    EXPECT_LE(record.text.size(), wib::kMaxReportTextBytes + 32);
  }
}

}  // namespace
}  // namespace tavk_test
