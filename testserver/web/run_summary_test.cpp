// How the web view reads a run's verdict, bench and MAC from the lines a station reported.

#include "testserver/web/run_summary.h"

#include <gtest/gtest.h>

#include "testserver/web/view_index.h"

namespace tktest {
namespace {

// Each case pairs a report with its expected verdict. In most failing cases a good row comes
// first, so a check that stopped at the first line would be caught.
TEST(RunSummaryTest, AVerdictFollowsTheStationsOwnRule) {
  struct Case {
    std::vector<std::string> lines;
    bool passed;
  };
  const Case cases[] = {
      {{"Open Tarvik : Passed : Tarvik Z5 Found", "DAC Test : Passed : All tests passed."}, true},
      {{"Open Tarvik : Passed : ok", "DAC Test : Error : DAC0 low"}, false},
      {{"Open Tarvik : Passed : ok", "Serial Number : Fatal : Comm Error: (3)"}, false},
      // The station's verdict is Failed for a Warning too.
      {{"Open Tarvik : Passed : ok", "System Time : Warning : clock off"}, false},
      {{"Open Tarvik : Passed : ok", "Reset : Skipped : Skipped"}, false},
      // A line that is not name : status : details shows no pass; nor does an empty report.
      {{"Open Tarvik : Passed : ok", "garbage"}, false},
      {{}, false},
      // A message holding " : " keeps its details whole.
      {{"Device Name : Passed : Name: a : b"}, true},
  };
  for (const Case& c : cases) {
    // Prints the lines on a mismatch, as the loop alone wouldn't show which case failed.
    EXPECT_EQ(RunPassed(c.lines), c.passed) << ::testing::PrintToString(c.lines);
  }
  // RunPassed looks only at the status, so the split itself is checked here: the second " : " in
  // the message must not cut the details short.
  const SummaryLineParts parts = ParseSummaryLine("Device Name : Passed : Name: a : b");
  EXPECT_EQ(parts.name, "Device Name");
  EXPECT_EQ(parts.status, "Passed");
  EXPECT_EQ(parts.details, "Name: a : b");
}

TEST(RunSummaryTest, TheBenchComesFromTheReportsKindItsRowsOrItsRecord) {
  const std::vector<std::string> cal = {"Open Tarvik : Passed : ok",
                                        "Read Test Jig Info : Passed : Jig found: (6,3,3)"};
  const std::vector<std::string> final_rows = {"Open Tarvik : Passed : ok",
                                               "Connect to TKTest Server : Passed : Connected"};
  const std::vector<std::string> quick_rows = {"Open Tarvik : Passed : ok",
                                               "DIO Short Test : Passed : All tests passed"};
  // Matches none of the record names, so in the checks that use it the kind and the rows must
  // decide.
  constexpr const char* kLogin = "TKTestZ5 0.64 TKTJ:00001702";
  EXPECT_EQ(BenchOfRun("test", kLogin, cal), Bench::kCalibration);
  EXPECT_EQ(BenchOfRun("qtest", kLogin, final_rows), Bench::kFinal);
  // The row's name is enough to mark the final bench, even though its status is Fatal.
  EXPECT_EQ(BenchOfRun("qtest", kLogin, {"Load web pages : Fatal : x"}), Bench::kFinal);
  EXPECT_EQ(BenchOfRun("qtest", kLogin, quick_rows), Bench::kQuick);
  // An imported record names its program, whatever its kind and rows.
  EXPECT_EQ(BenchOfRun("test", "run record of tktest_cal", {"Open Tarvik : Fatal : x"}),
            Bench::kCalibration);
  // The record's name has to win here: the kind "test" alone would give calibration. In the next
  // check, the rows alone would give the final bench.
  EXPECT_EQ(BenchOfRun("test", "run record of tktest_final", cal), Bench::kFinal);
  EXPECT_EQ(BenchOfRun("qtest", "run record of tktest_quick", final_rows), Bench::kQuick);
}

TEST(RunSummaryTest, TheMacComesFromTheEthernetMacRowInEitherForm) {
  // The text before the MAC makes the search move along the details, and the dotted form must give
  // a plain 48-bit number.
  EXPECT_EQ(MacOfRun({"Ethernet MAC : Passed : MAC Written: 02.5A.35.00.20.01"}),
            0x025A35002001ULL);
  // Lower-case digits count as well. At offset 1, "AC:" looks like the first pair of a MAC, but
  // the space after it ends that attempt and the search goes on.
  EXPECT_EQ(MacOfRun({"Ethernet MAC : Passed : MAC: 02:5a:35:00:20:0f"}), 0x025A3500200FULL);
  EXPECT_EQ(MacOfRun({"Ethernet MAC : Fatal : Failed to get MAC from TKTS"}), std::nullopt);
  // Only that row's details count.
  EXPECT_EQ(MacOfRun({"Device Name : Passed : 02:5A:35:00:20:01"}), std::nullopt);
  // One '.' among the colons is enough to refuse the address, though each pair is valid hex.
  EXPECT_EQ(MacOfRun({"Ethernet MAC : Passed : MAC: 02:5A.35:00:20:01"}), std::nullopt);
}

TEST(RunSummaryTest, DaysAreReadOnlyAsRealCalendarDays) {
  // An ASSERT rather than an EXPECT, because the next line dereferences the same result and must
  // not run without a value.
  ASSERT_TRUE(ParseDay("2026-12-18").has_value());
  EXPECT_EQ(DayText(*ParseDay("2026-12-18")), "2026-12-18");
  // Days count from 1970-01-01 as day 0.
  EXPECT_EQ(*ParseDay("1970-01-02"), 1);
  // Covers a day and a month that don't exist, a missing zero, missing dashes, trailing text, text
  // that is no date and an empty string.
  for (const char* bad :
       {"2026-02-30", "2026-13-01", "2026-1-01", "20261218", "2026-12-18x", "' OR 1=1 --", ""}) {
    EXPECT_FALSE(ParseDay(bad).has_value()) << bad;
  }
  // The last second of day 0 and the first of day 1 fix the boundary at 86400. Second -1 belongs
  // to day -1, so DayOf must round down: plain integer division would give 0.
  EXPECT_EQ(DayOf(86399), 0);
  EXPECT_EQ(DayOf(86400), 1);
  EXPECT_EQ(DayOf(-1), -1);
}

}  // namespace
}  // namespace tktest
