/*
 * Runs TestSequencer over scripted rows instead of device tests and checks which rows it calls,
 * what it stores for them and what it prints. A test fills g_script, builds a profile whose
 * station mask selects rows of a small catalogue, then runs a sequencer on it; each row's function
 * plays its step into the shared TestContext and logs itself in g_calls. Time, random numbers and
 * console text come from FakeEnv, so durations and closing lines are exact. The script and call
 * log are globals, so a test that runs scripted rows several times calls SetUp again before each
 * run.
 */
#include "station/sequencer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "station/profiles.h"
#include "testing/fake_env.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

// Scripted test functions: row k's function sets the EL and Msg the script gives position k,
// records the call and may let virtual time pass. Each position has its own function, so the
// report row is told apart by its function as in the real catalogues.
struct Step {
  // Stored in ctx->EL as it is, so a script can also give values outside the known statuses, such
  // as 7.
  int el = kPassed;
  std::string msg = "ok";
  int sleep_ms = 0;
  bool silent = false;  // leaves EL and Msg as the previous test left them
};
// Indexed by the K of Scripted<K>, which is the catalogue position. It needs an element for each
// function that may run, since at() throws when K is past the end.
std::vector<Step> g_script;
std::vector<int> g_calls;

// K is the position in the catalogue, not in the built list. With mask 0x1 the "Update Calibration
// Log" row drops out, so list row 6 is "Report Test Results" but records call 7.
template <int K>
int Scripted(TestContext* ctx) {
  g_calls.push_back(K);
  const Step& step = g_script.at(K);
  if (step.sleep_ms > 0) GetEnv()->SleepMs(step.sleep_ms);
  // Returns after the call is recorded and the time has passed, so a silent row still shows in
  // g_calls and only its results are missing.
  if (step.silent) return 0;
  ctx->EL = step.el;
  CopyText(ctx->Msg, sizeof(ctx->Msg), step.msg.c_str());
  if (step.msg.size() > kMaxTextPiece) {  // a test that overfills Msg by itself
    // Copies the terminator as well and does not look at the size of Msg, so a scripted message
    // must fit the buffer with its final zero.
    std::memcpy(ctx->Msg, step.msg.c_str(), step.msg.size() + 1);
  }
  return 0;
}

// Rows 0-5 are taken by any of the masks 0x1, 0x2, 0x80; the two report rows by their bits.
const TestDefinition kScriptCatalogue[] = {
    {"Row 0", 2, Scripted<0>, 0x83, 0},
    {"Row 1", 2, Scripted<1>, 0x83, 0},
    {"Row 2", 2, Scripted<2>, 0x83, 0},
    {"Row 3", 2, Scripted<3>, 0x83, 0},
    {"Row 4", 2, Scripted<4>, 0x83, 0},
    {"Row 5", 2, Scripted<5>, 0x83, 0},
    {"Update Calibration Log", 2, Scripted<6>, 0x80, 0},
    {"Report Test Results", 2, Scripted<7>, 0x1, 0},
    {nullptr, 2, nullptr, 0, 0},
};

// The copy keeps the other fields of the calibration profile. TestSequencer holds a reference to
// its profile, so callers store the result in a local declared before the sequencer rather than
// passing the temporary.
StationProfile ScriptProfile(uint32_t mask, int closing = 5) {
  StationProfile p = kCalibrationProfile;
  p.station_mask = mask;
  p.main_catalogue = kScriptCatalogue;
  p.closing_message_count = closing;
  return p;
}

// 0x81 shares a bit with 0x83 (rows 0-5), with 0x80 and with 0x1, which gives 6 + 1 + 1 rows.
constexpr uint32_t kBothReportRows = 0x81;   // 8 rows, report row at 6
constexpr uint32_t kResultsReportRow = 0x1;  // 7 rows, report row at 6
constexpr uint32_t kNoReportRow = 0x2;       // 6 rows, none

class SequencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One passing step for each of the functions Scripted<0> to Scripted<7>, so a test changes
    // only the rows it cares about.
    g_script.assign(8, Step{});
    g_calls.clear();
  }

  std::vector<int> Statuses(const TestSequencer& s, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(s.entry(i).status);
    return out;
  }

  // Declared before scoped_, which holds its address: members are destroyed in reverse order, so
  // the environment outlives the scope that uses it.
  FakeEnv env_;
  ScopedEnv scoped_{&env_};
};

TEST_F(SequencerTest, ConstructionPreparesContextAndList) {
  StationProfile profile = ScriptProfile(kBothReportRows);
  TestSequencer s(profile);
  TestContext& ctx = s.context();
  EXPECT_EQ(&profile, ctx.Profile);
  EXPECT_EQ(2, ctx.DeviceType);
  EXPECT_EQ(kBothReportRows, ctx.StationMask);
  EXPECT_EQ(8, ctx.TestCount);
  EXPECT_EQ(6, ctx.ReportIndex);
  EXPECT_EQ(0, ctx.DeviceHandle + ctx.UsbHandle + ctx.EthernetHandle + ctx.WifiHandle);
  for (const char* line : ctx.SummaryLine) EXPECT_EQ(nullptr, line);
  EXPECT_STREQ("Not yet run", s.overall_result());
  EXPECT_STREQ("TKtestZ5 1.06", s.program_title());
  // The constructor already prints the table once, before RunTests. Tests that count or compare
  // console text clear it for that reason.
  EXPECT_NE(std::string::npos, env_.ConsoleOutput().find("Overall Result:           Not yet run"));
  EXPECT_TRUE(g_calls.empty());
}

// A Fatal at list positions 0 to 2 stops the run without going on to the report row. The rows
// after it stay kNotRun with empty details and no summary line, unlike the kSkipped rows a later
// Fatal leaves. With the Fatal at 1, the calls are 0 and 1.
TEST_F(SequencerTest, FatalInTheFirstThreeRowsEndsTheRun) {
  for (int at = 0; at < 3; ++at) {
    SetUp();
    // The members not listed take their defaults, so the step neither sleeps nor stays silent.
    g_script[at] = {kFatal, "No Tarviks found (1227)"};
    StationProfile profile = ScriptProfile(kBothReportRows);
    TestSequencer s(profile);
    // The return value is 0 although the verdict is Failed; callers must read the verdict from the
    // sequencer.
    EXPECT_EQ(0, s.RunTests());
    std::vector<int> expected_calls;
    for (int k = 0; k <= at; ++k) expected_calls.push_back(k);
    EXPECT_EQ(expected_calls, g_calls) << at;
    EXPECT_EQ(kFatal, s.entry(at).status);
    EXPECT_STREQ("No Tarviks found (1227)", s.entry(at).details);
    for (int k = at + 1; k < 8; ++k) {
      EXPECT_EQ(kNotRun, s.entry(k).status) << at << " " << k;
      EXPECT_STREQ("", s.entry(k).details);
      EXPECT_EQ(nullptr, s.context().SummaryLine[k]);
    }
    EXPECT_STREQ("** Failed **", s.overall_result());
  }
}

// Position 3 is the first where a Fatal jumps ahead instead of ending the run. Rows 4 and 5 are
// marked Skipped and get no summary line, then the run resumes at the report row (6) and carries
// on to row 7.
TEST_F(SequencerTest, LaterFatalSkipsToTheReportRow) {
  g_script[3] = {kFatal, "Comm Error: (1228)"};
  StationProfile profile = ScriptProfile(kBothReportRows);
  TestSequencer s(profile);
  s.RunTests();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 6, 7}), g_calls);
  EXPECT_EQ(
      (std::vector<int>{kPassed, kPassed, kPassed, kFatal, kSkipped, kSkipped, kPassed, kPassed}),
      Statuses(s, 8));
  EXPECT_STREQ("Skipped", s.entry(4).details);
  EXPECT_STREQ("Skipped", s.entry(5).details);
  EXPECT_EQ(nullptr, s.context().SummaryLine[4]);
  EXPECT_EQ(nullptr, s.context().SummaryLine[5]);
  ASSERT_NE(nullptr, s.context().SummaryLine[3]);
  EXPECT_STREQ("Row 3 : Fatal : Comm Error: (1228)", s.context().SummaryLine[3]);
  EXPECT_STREQ("Update Calibration Log : Passed : ok", s.context().SummaryLine[6]);
  EXPECT_STREQ("** Failed **", s.overall_result());
}

// The jump only goes forward and marks only rows strictly between the Fatal and the report row.
// From 5 to 6 there are none, and from 6 or 7 the run simply goes on, without a second call of the
// report row.
TEST_F(SequencerTest, FatalJustBeforeOrAfterTheReportRowSkipsNothing) {
  struct Case {
    int fatal_at;
    std::vector<int> calls;
  };
  const Case cases[] = {
      {5, {0, 1, 2, 3, 4, 5, 6, 7}},  // report row is the next row
      {6, {0, 1, 2, 3, 4, 5, 6, 7}},  // the report row itself
      {7, {0, 1, 2, 3, 4, 5, 6, 7}},  // after the report row
  };
  for (const Case& c : cases) {
    SetUp();
    g_script[c.fatal_at].el = kFatal;
    StationProfile profile = ScriptProfile(kBothReportRows);
    TestSequencer s(profile);
    s.RunTests();
    EXPECT_EQ(c.calls, g_calls) << c.fatal_at;
    for (int k = 0; k < 8; ++k) EXPECT_NE(kSkipped, s.entry(k).status) << c.fatal_at;
  }
}

// Calls are numbered by catalogue position and entries by list position, so the report row appears
// as 7 in g_calls but as entry(6). The Fatal at 4 skips just row 5.
TEST_F(SequencerTest, ReportTestResultsIsTheReportRowWithoutTheCalibrationBit) {
  g_script[4].el = kFatal;
  StationProfile profile = ScriptProfile(kResultsReportRow);
  TestSequencer s(profile);
  EXPECT_EQ(6, s.context().ReportIndex);
  s.RunTests();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 7}), g_calls);
  EXPECT_EQ(kSkipped, s.entry(5).status);
  EXPECT_EQ(kPassed, s.entry(6).status);
}

// ReportIndex is -1, so there is no row to jump to: rows 4 and 5 run normally after the Fatal at
// 3, which still makes the verdict Failed.
TEST_F(SequencerTest, WithoutReportRowALaterFatalSkipsNothing) {
  g_script[3].el = kFatal;
  StationProfile profile = ScriptProfile(kNoReportRow);
  TestSequencer s(profile);
  EXPECT_EQ(-1, s.context().ReportIndex);
  s.RunTests();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), g_calls);
  EXPECT_EQ(kPassed, s.entry(4).status);
  EXPECT_STREQ("** Failed **", s.overall_result());
}

// Passed needs kPassed from every row that ran; a warning, an unknown value or a row that reports
// kNotRun fails the run just as an error does. None of these stops the run, so all six rows are
// called, and the status is stored unchanged, 7 included.
TEST_F(SequencerTest, VerdictFollowsEveryRowsResult) {
  struct Case {
    const char* what;
    int el;
    int only_at;  // -1: every row
    const char* verdict;
  };
  const Case cases[] = {
      {"all passed", kPassed, -1, "** Passed **"},
      {"all warning", kWarning, -1, "** Failed **"},
      {"one error", kError, 4, "** Failed **"},
      {"one unknown status", 7, 2, "** Failed **"},
      {"one left at not run", kNotRun, 1, "** Failed **"},
  };
  for (const Case& c : cases) {
    SetUp();
    for (int k = 0; k < 6; ++k) {
      if (c.only_at < 0 || c.only_at == k) g_script[k].el = c.el;
    }
    StationProfile profile = ScriptProfile(kNoReportRow);
    TestSequencer s(profile);
    s.RunTests();
    EXPECT_EQ(6u, g_calls.size()) << c.what;
    EXPECT_STREQ(c.verdict, s.overall_result()) << c.what;
    for (int k = 0; k < 6; ++k) {
      int expected = (c.only_at < 0 || c.only_at == k) ? c.el : kPassed;
      EXPECT_EQ(expected, s.entry(k).status) << c.what << " " << k;
    }
  }
}

// EL and Msg are not cleared between rows, so silent row 2 is recorded with the warning and text
// of row 1. Row 3 sets its own results and ends the carry-over.
TEST_F(SequencerTest, StaleResultsCarryOverToATestThatSetsNothing) {
  g_script[1] = {kWarning, "left over"};
  g_script[2].silent = true;
  StationProfile profile = ScriptProfile(kNoReportRow);
  TestSequencer s(profile);
  s.RunTests();
  EXPECT_EQ(kWarning, s.entry(2).status);
  EXPECT_STREQ("left over", s.entry(2).details);
  EXPECT_EQ(kPassed, s.entry(3).status);
}

// Details and summary texts are 200-byte buffers, so each keeps 199 characters and the terminator.
// The summary's prefix "Row 0 : Passed : " takes 17 of them, which leaves 182 of the 300 x's.
TEST_F(SequencerTest, LongMsgIsCutInDetailsAndSummary) {
  std::string long_msg(300, 'x');
  g_script[0].msg = long_msg;
  StationProfile profile = ScriptProfile(kNoReportRow);
  TestSequencer s(profile);
  s.RunTests();
  EXPECT_EQ(std::string(199, 'x'), s.entry(0).details);
  const char* line = s.context().SummaryLine[0];
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(199u, std::strlen(line));
  EXPECT_EQ(std::string("Row 0 : Passed : ") + std::string(199 - 17, 'x'), line);
}

TEST_F(SequencerTest, ClosingLineNamesTheRunLengthAndCleansUpTheNetwork) {
  for (int closing : {5, 3}) {
    for (int64_t start :
         {int64_t{1767225600}, int64_t{1767225601}, int64_t{1767225602}, int64_t{1800000000}}) {
      SetUp();
      env_.ClearConsole();
      env_.SetCalendarTime(start);
      // 7000 ms and 5000 ms of virtual time add up to the 12 seconds in the messages below,
      // without any real waiting.
      g_script[2].sleep_ms = 7000;
      g_script[4].sleep_ms = 5000;
      StationProfile profile = ScriptProfile(kNoReportRow, closing);
      // Read before construction, so the expected single cleanup covers the constructor and the
      // run together.
      int cleanups = env_.net_cleanups();
      TestSequencer s(profile);
      int64_t seed_time = env_.CalendarTime();
      s.RunTests();
      EXPECT_EQ(cleanups + 1, env_.net_cleanups());

      // The pick is rand() % count after seeding with the start time.
      FakeEnv reference;
      // Repeats the sequencer's draw in a separate environment: same seed, first number, same
      // modulus. It matches only while the run draws no other number between seeding and choosing.
      // With closing 3, the last two messages cannot be picked.
      reference.SeedRandom(static_cast<unsigned>(seed_time));
      int pick = reference.Random() % closing;
      const char* const kMessages[] = {
          "\r\nGeeeze, how long was that?... 12 seconds.\r\n",
          "\r\nOMG can I have that 12 seconds of my life back.\r\n",
          "\r\nCommon 1587 I've been sittin here for 12 seconds.\r\n",
          "\r\nHope you weren't holding your breath, that took 12 seconds!\r\n",
          "\r\nThe watched Tarvik never boils!... errr tests... or something. 12 seconds\r\n",
      };
      const std::string& out = env_.ConsoleOutput();
      std::string expected = kMessages[pick];
      // Must hold before the subtraction below: with a shorter output the unsigned difference
      // would wrap and substr would throw.
      ASSERT_GE(out.size(), expected.size());
      EXPECT_EQ(expected, out.substr(out.size() - expected.size())) << closing << " " << start;
    }
  }
}

// Names that try the 28-character name column: shorter, exactly full, and 31 characters long. The
// last holds format specifiers, which must be printed as plain text.
const TestDefinition kTableCatalogue[] = {
    {"Short", 2, Scripted<0>, 0x1, 0},
    {"Exactly twenty-eight chars!!", 2, Scripted<1>, 0x1, 0},
    {"A name longer than twenty-eight", 2, Scripted<2>, 0x1, 0},
    {"Format %s %n stays text", 2, Scripted<3>, 0x1, 0},
    {nullptr, 2, nullptr, 0, 0},
};

TEST_F(SequencerTest, ResultsTableText) {
  // Guards the table text below: this name must fill its column exactly, so that the result
  // follows it with no space.
  ASSERT_EQ(28u, std::strlen(kTableCatalogue[1].name));
  g_script[0] = {kPassed, "fine"};
  g_script[1] = {kWarning, "Vs = 4.90 V"};
  g_script[2] = {kError, "100% %d %s literal"};
  // A status with no word of its own is shown as "?", and empty details leave the padded result
  // column at the end of the line.
  g_script[3] = {7, ""};
  StationProfile profile = kQuickProfile;
  profile.station_mask = 0x1;
  profile.main_catalogue = kTableCatalogue;
  TestSequencer s(profile);
  // The run supplies the results; its own tables are then cleared so that one direct print can be
  // compared whole. A long name is not cut but pushes the result to the right, by three columns
  // for 31 characters.
  s.RunTests();
  env_.ClearConsole();
  s.PrintResultsTable();
  std::string expected;
  for (int k = 0; k < 20; ++k) expected += "\r\n";
  expected +=
      "TKTest 0.63, TKtestZ5 0.98"
      "\r\nOverall Result:           ** Failed **\r\n\r\n"
      "-TEST-                      -RESULT-    -DETAILS-\r\n"
      " Short                       Passed      fine\r\n"
      " Exactly twenty-eight chars!!Warning     Vs = 4.90 V\r\n"
      " A name longer than twenty-eightError       100% %d %s literal\r\n"
      " Format %s %n stays text     ?           \r\n";
  EXPECT_EQ(expected, env_.ConsoleOutput());
}

// Mask 0 shares no bit with any row, so nothing runs. The verdict is still Passed, because no row
// gave another result.
TEST_F(SequencerTest, EmptyListPrintsHeadsOnlyAndPasses) {
  StationProfile profile = ScriptProfile(0);
  TestSequencer s(profile);
  EXPECT_EQ(0, s.context().TestCount);
  EXPECT_EQ(-1, s.context().ReportIndex);
  s.RunTests();
  EXPECT_TRUE(g_calls.empty());
  EXPECT_STREQ("** Passed **", s.overall_result());
  env_.ClearConsole();
  s.PrintResultsTable();
  std::string expected;
  for (int k = 0; k < 20; ++k) expected += "\r\n";
  expected +=
      "TKTest 0.64, TKtestZ5 1.06\r\nOverall Result:           ** Passed **\r\n\r\n"
      "-TEST-                      -RESULT-    -DETAILS-\r\n";
  EXPECT_EQ(expected, env_.ConsoleOutput());
}

// What each bench's profile shows: the framework and program versions at the head of the
// table, and the closing line drawn from its first five (quick-check: three) lines.
TEST_F(SequencerTest, EachBenchShowsItsVersionsAndClosesWithItsOwnLines) {
  const struct {
    const StationProfile* profile;
    const char* head;
    int closing_lines;
  } benches[] = {
      {&kCalibrationProfile, "TKTest 0.64, TKtestZ5 1.06", 5},
      {&kFinalProfile, "TKTest 0.64, TKtestZ5 1.06", 5},
      {&kQuickProfile, "TKTest 0.63, TKtestZ5 0.98", 3},
  };
  const char* const kLines[] = {
      "\r\nGeeeze, how long was that?... 0 seconds.\r\n",
      "\r\nOMG can I have that 0 seconds of my life back.\r\n",
      "\r\nCommon 1587 I've been sittin here for 0 seconds.\r\n",
      "\r\nHope you weren't holding your breath, that took 0 seconds!\r\n",
      "\r\nThe watched Tarvik never boils!... errr tests... or something. 0 seconds\r\n",
  };
  for (const auto& bench : benches) {
    // Enough start times that every line of a longer list would turn up.
    for (int64_t start = 1767225600; start < 1767225600 + 40; ++start) {
      env_.ClearConsole();
      // Sets the seed as well as the start time. With no rows no virtual time passes, so the seed
      // is exactly start and the closing line says 0 seconds.
      env_.SetCalendarTime(start);
      StationProfile profile = *bench.profile;
      profile.station_mask = 0;  // no rows: the head and the closing line only
      profile.main_catalogue = kScriptCatalogue;
      TestSequencer s(profile);
      s.RunTests();
      FakeEnv reference;
      reference.SeedRandom(static_cast<unsigned>(start));
      // For the quick-check profile the index stays below 3, so a pick from a longer list would
      // show up as a mismatch at some start time.
      const std::string expected = kLines[reference.Random() % bench.closing_lines];
      const std::string& out = env_.ConsoleOutput();
      EXPECT_NE(out.find(bench.head), std::string::npos) << bench.head;
      ASSERT_GE(out.size(), expected.size());
      EXPECT_EQ(expected, out.substr(out.size() - expected.size())) << bench.head << " " << start;
    }
  }
}

TEST_F(SequencerTest, TableIsReprintedBeforeEachRowWithItRunning) {
  StationProfile profile = ScriptProfile(kNoReportRow);
  TestSequencer s(profile);
  // Drops the table printed by the constructor, which would otherwise make the count 8.
  env_.ClearConsole();
  s.RunTests();
  const std::string& out = env_.ConsoleOutput();
  size_t tables = 0;
  for (size_t at = out.find("-TEST-"); at != std::string::npos; at = out.find("-TEST-", at + 1)) {
    ++tables;
  }
  EXPECT_EQ(7u, tables);  // one per row, then the final table
  // The running row has a status but no details yet, so its line ends after the padded result
  // column.
  EXPECT_NE(std::string::npos, out.find(" Row 3                       Running     \r\n"));
  EXPECT_NE(std::string::npos, out.find("Overall Result:           ** In Progress **"));
}

TEST_F(SequencerTest, StationMainPlacesConsoleShowsLibraryAndWaitsForEnter) {
  // StationMain changes the library's log settings. Resetting here and at the end keeps this test
  // apart from what runs before and after it.
  tkm::ResetLibraryForTesting();
  env_.SetConsoleInput("\nmore");
  StationProfile profile = ScriptProfile(kNoReportRow);
  // Zero because TKTEST_EXIT_STATUS is not set, not because the rows passed.
  EXPECT_EQ(0, StationMain(profile));
  EXPECT_EQ(0, env_.window_x());
  EXPECT_EQ(0, env_.window_y());
  EXPECT_EQ(810, env_.window_width());
  EXPECT_EQ(480, env_.window_height());
  const std::string& out = env_.ConsoleOutput();
  char version[64];
  std::snprintf(version, sizeof(version), "TKM Version = %f\r\n\r\n", TKM_VERSION);
  // Position 0: the version line comes before anything else the program prints, the first results
  // table included.
  EXPECT_EQ(0u, out.find(version));
  const std::string prompt = "Press Enter key to contine";
  ASSERT_GE(out.size(), prompt.size());
  EXPECT_EQ(prompt, out.substr(out.size() - prompt.size()));
  EXPECT_EQ(6u, g_calls.size());
  EXPECT_EQ('m', env_.ReadConsoleChar());  // exactly one character was read
  double mode = 0, level = 0;
  TKM_ReadLibraryConfigS("TKM_LOG_MODE", &mode);
  TKM_ReadLibraryConfigS("TKM_LOG_LEVEL", &level);
  EXPECT_EQ(2.0, mode);
  EXPECT_EQ(2.0, level);
  tkm::ResetLibraryForTesting();
}

}  // namespace
}  // namespace z5
