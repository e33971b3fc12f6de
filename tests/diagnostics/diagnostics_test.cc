// The diagnostics library: repeated reports are held back across the whole process and their
// count told, and every report's text is escaped and capped once, for every sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "repeat_limiter.h"
#include "report_capture.h"
#include "wib/escape.h"
#include "wib/sink.h"
#include "wib/wib.h"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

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
      wib::Record record;
      record.kind = wib::Record::Kind::kFatal;
      record.file = report.place;
      for (int i = 0; i < report.times; ++i) {
        std::vector<wib::RepeatLimiter::Held> held;
        if (limiter.Admit(record, start + milliseconds(report.at_ms), &held)) {
          ++admitted;
          for (const wib::RepeatLimiter::Held& place : held) told += place.count;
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

void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// The texts of the fatal reports from `file` that `reports` took.
std::vector<std::string> TextsFrom(const ReportCapture& reports, const std::string& file) {
  std::vector<std::string> texts;
  for (const wib::Record& record : reports.Fatals()) {
    if (record.file == file) texts.push_back(record.text);
  }
  return texts;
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

// A sink installed has seen no report yet: the first from each place goes out to it, after
// the count held back before it, told on a record of its own.
TEST(ReportsTest, ANewSinkSeesTheFirstReportOfEachPlace) {
  auto report = [] { wib_sds_log("sink.cc", 8, "Sink", "TEST", wib_sds_fatal(1, 99, "again")); };
  {
    ReportCapture before;
    for (int i = 0; i < 20; ++i) report();
    EXPECT_EQ(TextsFrom(before, "sink.cc").size(), 11u);
  }
  ReportCapture after;
  report();
  EXPECT_THAT(TextsFrom(after, "sink.cc"),
              testing::ElementsAre("9 repeated reports held back", "again"));
}

// A count held back goes out on a line of its own that names the place it was held back
// from, never added to another place's report; each place's count is told apart.
TEST(ReportsTest, AHeldBackCountIsToldOnItsOwnRecordNamingItsPlace) {
  ReportCapture reports;
  for (int i = 0; i < 15; ++i) {
    wib_sds_log("lost.cc", 59, "Lost", "TAVK", wib_sds_fatal(1, 11000, "lost"));
  }
  for (int i = 0; i < 3; ++i) {
    wib_sds_log("other.cc", 3, "Other", "TEST", wib_sds_fatal(1, 98, "other"));
  }
  wib_sds_log("version.cc", 12, "Version", "TAVKSCANNERERROR",
              wib_sds_fatal(1, 11504, "The interface version differs"));
  // lost.cc: its first and ten repeats, four held; other.cc's first is new and goes out after
  // lost.cc's count, its repeats find no budget; version.cc's report goes out after theirs.
  std::vector<std::string> lines;
  for (const wib::Record& record : reports.Fatals()) {
    // Counts other cases of this program held back are told too; they are not looked at.
    if (record.file == "lost.cc" || record.file == "other.cc" || record.file == "version.cc") {
      lines.push_back(wib::FormatRecord(record));
    }
  }
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 10, lines.end()),
              testing::ElementsAre(
                  "FATAL(1) code 11000 [TAVK] lost.cc:59 Lost: lost",
                  "FATAL(1) code 11000 [TAVK] lost.cc:59 Lost: 4 repeated reports held back",
                  "FATAL(1) code 98 [TEST] other.cc:3 Other: other",
                  "FATAL(1) code 98 [TEST] other.cc:3 Other: 2 repeated reports held back",
                  "FATAL(1) code 11504 [TAVKSCANNERERROR] version.cc:12 Version: The interface "
                  "version differs"));
}

// Where reports go without a sink, and which go at all: chosen by a call, here a file.
TEST(ReportsTest, TheDestinationAndTheLevelAreChosenByACall) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("wib-destination-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  ASSERT_TRUE(wib::SetReportDestination(wib::ReportDestination::kFile, file.string()));
  wib_sds_log("dest.cc", 1, "Dest", "TEST", wib_sds_fatal(1, 97, "to the file"));
  wib::SetReportLevel(0);
  wib_sds_log("dest.cc", 2, "Dest", "TEST", wib_sds_fatal(1, 97, "silenced by the level"));
  wib::SetReportLevel(1);
  ASSERT_TRUE(wib::SetReportDestination(wib::ReportDestination::kNone));
  wib_sds_log("dest.cc", 3, "Dest", "TEST", wib_sds_fatal(1, 97, "nowhere"));
  EXPECT_FALSE(wib::SetReportDestination(wib::ReportDestination::kFile,
                                         (file / "no" / "such" / "folder").string()));
  EXPECT_FALSE(wib::SetReportDestination(wib::ReportDestination::kFile, ""));
  ASSERT_TRUE(wib::SetReportDestination(wib::ReportDestination::kStandardError));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "FATAL(1) code 97 [TEST] dest.cc:1 Dest: to the file\n");
  in.close();
  std::filesystem::remove(file);
}

// The environment chooses the same for a program that makes no call: WIB_REPORT_TO and
// WIB_REPORT_LEVEL, read by a fresh process.
TEST(ReportsTest, TheDestinationAndTheLevelComeFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the build folder of this program: the child, which runs this case again up to its
  // statement, must name the same file, and two builds must not.
  const std::filesystem::path file = std::filesystem::current_path() / "wib-environment.log";
  struct Row {
    const char* name;
    std::string to;
    const char* level;
    const char* expected;  // the file's text afterwards
  };
  const Row rows[] = {
      {"to a file", "file:" + file.string(), "",
       "FATAL(1) code 96 [TEST] env.cc:1 Env: reported\nTRACE [TEST] env.cc:2 Env: traced\n"},
      {"to a file, fatal reports silenced", "file:" + file.string(), "0",
       "TRACE [TEST] env.cc:2 Env: traced\n"},
      {"nowhere", "none", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file);
    // This process has read both already, or reports nothing before they are put back.
    SetEnvironment("WIB_REPORT_TO", row.to.c_str());
    SetEnvironment("WIB_REPORT_LEVEL", row.level);
    EXPECT_EXIT(
        {
          wib::SetTraceLevel(1);
          wib_sds_log("env.cc", 1, "Env", "TEST", wib_sds_fatal(1, 96, "reported"));
          wib_trc_log("env.cc", 2, "Env", "TEST", wib_trc_msg("traced"));
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), row.expected);
  }
  SetEnvironment("WIB_REPORT_TO", "");
  SetEnvironment("WIB_REPORT_LEVEL", "");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tavk_test
