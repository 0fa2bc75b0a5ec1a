// tools/bench as a user runs it: the whole bench (z5sim, tktest_server, configuration and image
// files, the meter) set up by the script around one station program, with the binaries of the
// build under test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {
namespace {

using BenchRun = FinishedRun;

BenchRun RunBench(const std::vector<std::string>& args, const std::string& build = BinDir(),
                  const std::vector<std::pair<std::string, std::string>>& env = {},
                  const std::string& working_dir = "") {
  return RunBenchScript(args, build, std::chrono::seconds(60), env, working_dir);
}

// Runs tools/NAME (a script beside tools/bench) with args as given, to its end.
BenchRun RunScript(const std::string& name, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.path = std::string(Z5_SOURCE_DIR) + "/tools/" + name;
  options.args = args;
  return RunToEnd(options, std::chrono::seconds(30));
}

// The rows of the last results table the program printed, as they stand.
std::vector<std::string> RowsOfLastTable(const std::string& out) {
  std::vector<std::string> rows;
  const std::string heads = "\n-TEST-                      -RESULT-    -DETAILS-";
  size_t at = out.rfind(heads);
  if (at == std::string::npos) return rows;
  at = out.find('\n', at + 1);
  while (at != std::string::npos && at + 1 < out.size() && out[at + 1] == ' ') {
    const size_t end = out.find('\n', at + 1);
    rows.push_back(out.substr(at + 1, end - at - 1));
    at = end;
  }
  return rows;
}

// The station's count of lines sent and the server's count of lines stored follow the rule of
// the bench: every row but the report's own (and, on the calibration bench, but the log's), up
// to the first row skipped after a Fatal, which leaves no line.
void ExpectReportedLines(const std::string& out, int left_out) {
  const std::vector<std::string> rows = RowsOfLastTable(out);
  ASSERT_GT(static_cast<int>(rows.size()), left_out) << out;
  int lines = static_cast<int>(rows.size()) - left_out;
  for (int i = 0; i < lines; ++i) {
    if (rows[static_cast<size_t>(i)].compare(29, 8, "Skipped ") == 0) lines = i;
  }
  const std::string sent = std::to_string(lines);
  EXPECT_TRUE(HasRow(out, "Report Test Results", "Passed", "Sent " + sent + " results. ")) << out;
  EXPECT_NE(out.find(", " + sent + " lines:\n"), std::string::npos) << out;
}

TEST(BenchScriptTest, FinalRunsAgainstTheWholeBench) {
  const BenchRun run = RunBench({"final", "--timing", "fast"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  struct Row {
    const char* test;
    const char* result;
    const char* details;
  };
  for (const Row& r : {
           Row{"Open Tarvik", "Passed", "Tarvik Z5 Found"},
           Row{"Read Config File", "Passed", "Entries Found: 8"},
           Row{"Connect to TKTest Server", "Passed", "Connected to Server"},
           Row{"Load web pages", "Passed", "Loaded 1000 bytes"},
           Row{"Serial Number", "Passed", "Serial Number: 470012346"},
           Row{"Check Calibration", "Passed", "Calibration Good"},
           Row{"Device Name", "Passed", "Name: My_Z5_2346"},
       }) {
    EXPECT_TRUE(HasRow(run.out, r.test, r.result, r.details)) << r.test << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("flash regions erased since start: 0x000000 (512 pages)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("== the server for device 470012346\n"), std::string::npos) << run.out;
  ExpectReportedLines(run.out, 1);
  EXPECT_NE(run.out.find("    qtest report "), std::string::npos) << run.out;
}

TEST(BenchScriptTest, CalProvisionsANewBoardThroughTheServer) {
  const BenchRun run = RunBench({"cal", "--timing", "fast"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(HasRow(run.out, "Load Recovery Image", "Passed", "Recovery Image 1.0100 Loaded"))
      << run.out;
  EXPECT_TRUE(HasRow(run.out, "Serial Number", "Passed", "New Serial: 470010002")) << run.out;
  EXPECT_TRUE(HasRow(run.out, "Ethernet MAC", "Passed", "MAC Written: 02.5A.35.00.20.01"))
      << run.out;
  // The device holds the new identity, and the server the allocation.
  EXPECT_NE(run.out.find("identity page: serial record 470010002, MAC record 02:5A:35:00:20:01"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("== the server for device 470010002\n  Device 470010002"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("    02:5A:35:00:20:01 handed out"), std::string::npos) << run.out;

  // The records on the device, shown as text. A Fatal row before them (a calibration that
  // failed) skips the manufacturing record and the calibration report; the log row, the report
  // row of this bench, always runs.
  const bool skipped = HasRow(run.out, "Save Manufacturing Info", "Skipped", "Skipped");
  if (!skipped) {
    EXPECT_TRUE(HasRow(run.out, "Save Manufacturing Info", "Passed", "Data written")) << run.out;
    EXPECT_NE(run.out.find("  manufacturing page:\n    Z5 Manufacturing Info:\n      Time of "
                           "test (UTC): "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("      TKTestZ5 Version: 1.0600\n"), std::string::npos) << run.out;
    EXPECT_TRUE(HasRow(run.out, "Report Calibraion", "Passed", "Sent 41 cal points. ")) << run.out;
    EXPECT_NE(run.out.find("       0  HS 10.0V PSlope     "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("      40  I Bias              "), std::string::npos) << run.out;
  }
  EXPECT_TRUE(HasRow(run.out, "Update Calibration Log", "Passed", "Data written")) << run.out;
  EXPECT_NE(run.out.find("  calibration log: 1 entry, newest first\n    entry 1:\n      Z5 "
                         "Calibration Info:\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("        Cal Result: "), std::string::npos) << run.out;
  // The server holds the run's lines and the 41 points.
  ExpectReportedLines(run.out, 2);
  EXPECT_NE(run.out.find("    test report "), std::string::npos) << run.out;
}

TEST(BenchScriptTest, TheRunRecordsRowsAreTheTablesAndItsPathIsShown) {
  ScratchDir scratch;
  const std::string dir = scratch.File("bench");
  const BenchRun run = RunBench({"final", "--timing", "fast", "--keep", dir});
  EXPECT_NE(run.out.find("== kept " + dir + "\n"), std::string::npos) << run.out;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(run.out, shown, std::regex("== run record: (\\S+\\.json)\n")))
      << run.out;
  EXPECT_EQ(shown[1].str().rfind(dir + "/runs/470012346_", 0), 0u) << shown[1].str();
  std::ifstream in(shown[1].str());
  ASSERT_TRUE(in) << shown[1].str();
  const nlohmann::json record = nlohmann::json::parse(in);
  ASSERT_EQ(record["rows"].size(), 18u);
  for (const nlohmann::json& row : record["rows"]) {
    EXPECT_TRUE(HasRow(run.out, row["name"], row["status"], row["message"])) << row.dump();
  }
  EXPECT_EQ(record["device"]["serial"], 470012346);
  // Nothing else is left in the record directory (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/runs"),
                          std::filesystem::directory_iterator()),
            1);
}

// Relative paths are taken as a user means them: TKTEST_RECORD_DIR below the bench's directory,
// where the program runs, and --keep and --db below the directory the script was started in;
// the command printed to serve the view again names the database by its whole path.
TEST(BenchScriptTest, RelativePathsAreFoundWhereTheUserMeantThem) {
  ScratchDir scratch;
  const BenchRun run = RunBench({"quick", "--timing", "fast", "--keep", "bench", "--db", "kept.db"},
                                BinDir(), {{"TKTEST_RECORD_DIR", "records"}}, scratch.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("== run record: " + scratch.File("bench/records/470012346_")),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("(every run on " + scratch.File("kept.db") + ")"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("tktest_server --db " + scratch.File("kept.db") + " --listen"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(scratch.File("kept.db")));
}

TEST(BenchScriptTest, SummaryListsASerialThatNeverReachedTheDevice) {
  // The identity page cannot be written: the server hands out a serial the device never gets.
  const BenchRun run =
      RunBench({"cal", "--timing", "fast", "--scenario", "fault_identity_page_fails"});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("identity page: blank"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("== the server handed out during the run\n  Serial numbers handed out:\n"
                         "    470010002 "),
            std::string::npos)
      << run.out;
}

TEST(BenchScriptTest, AFailedBuildShowsWhatTheBuildSaid) {
  ScratchDir not_a_build;
  const BenchRun run = RunBench({"quick"}, not_a_build.path());
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("tools/bench: the build in " + not_a_build.path() + " failed:\n"),
            std::string::npos)
      << run.err;
  // cmake's own words follow, not just the verdict.
  EXPECT_GT(run.err.size(), run.err.find("failed:\n") + 10) << run.err;
}

// A board that was made and calibrated eight times before: its manufacturing record stays, and
// the run's log entry goes in front of the seven newest old ones.
TEST(BenchScriptTest, CalOnABoardWithAFullLogKeepsItsRecordAndRollsTheLog) {
  ScratchDir dir;
  std::string log;
  for (int i = 1; i <= 8; ++i)
    log += std::string(i > 1 ? ", " : "") + "\"old entry " + std::to_string(i) + "\"";
  ASSERT_TRUE(
      dir.Write("made_before.json",
                "{\"manufacturing_record\": \"Z5 Manufacturing Info:\\r\\n  made before\\r\\n\", "
                "\"calibration_log\": [" +
                    log + "]}"));
  const BenchRun run =
      RunBench({"cal", "--timing", "fast", "--scenario", dir.File("made_before.json")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(HasRow(run.out, "Save Manufacturing Info", "Passed", "Already written") ||
              HasRow(run.out, "Save Manufacturing Info", "Skipped", "Skipped"))
      << run.out;
  EXPECT_NE(run.out.find("  manufacturing page:\n    Z5 Manufacturing Info:\n      made before\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  calibration log: 8 entries, newest first\n    entry 1:\n      Z5 "
                         "Calibration Info:\n"),
            std::string::npos)
      << run.out;
  for (int i = 1; i <= 7; ++i) {
    EXPECT_NE(run.out.find("    entry " + std::to_string(i + 1) + ":\n      old entry " +
                           std::to_string(i) + "\n"),
              std::string::npos)
        << i << "\n"
        << run.out;
  }
  EXPECT_EQ(run.out.find("old entry 8"), std::string::npos) << run.out;
}

// What a line script reads from a whole bench run: the verdict as the exit status, without
// being asked (0 passed, 1 failed, 2 could not run).
TEST(BenchScriptTest, TheVerdictIsTheExitStatus) {
  const BenchRun passed = RunBench({"final", "--timing", "fast"});
  EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
  EXPECT_NE(passed.out.find("** Passed **"), std::string::npos) << passed.out;
  const BenchRun failed =
      RunBench({"final", "--timing", "fast", "--scenario", "fault_bad_calibration"});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("** Failed **"), std::string::npos) << failed.out;
  // A setting the station refuses: nothing ran.
  const BenchRun refused =
      RunBench({"quick", "--timing", "fast"}, BinDir(), {{"TKM_TIMEOUT_MS", "abc"}});
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("TKM_TIMEOUT_MS"), std::string::npos) << refused.out;
  // TKTEST_EXIT_STATUS left empty by the caller changes nothing.
  const BenchRun unasked =
      RunBench({"final", "--timing", "fast", "--scenario", "fault_bad_calibration"}, BinDir(),
               {{"TKTEST_EXIT_STATUS", ""}});
  EXPECT_EQ(unasked.status, 1) << unasked.out << unasked.err;
}

// What the bench showed stays: by default in bench-runs/<time>-<station>/ of the caller's
// working directory, with --keep DIR in DIR; a DIR that holds something is refused.
TEST(BenchScriptTest, TheBenchKeepsItsDirectoryWithRecordDatabaseAndLogs) {
  ScratchDir caller;
  const BenchRun run = RunBench({"quick", "--timing", "fast"}, BinDir(), {}, caller.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::smatch kept;
  ASSERT_TRUE(std::regex_search(
      run.out, kept,
      std::regex("== kept (" + caller.path() + "/bench-runs/\\d{8}T\\d{6}Z-quick)\n")))
      << run.out;
  const std::string dir = kept[1].str();
  EXPECT_NE(run.out.find("== bench: tktest_quick against provisioned_standard in " + dir + "\n"),
            std::string::npos)
      << run.out;
  for (const char* file : {"server.db", "program.out", "device_state.json"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/" + file)) << file;
  }
  ASSERT_TRUE(std::filesystem::is_directory(dir + "/runs"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/runs"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_NE(run.out.find("== run record: " + dir + "/runs/470012346_"), std::string::npos)
      << run.out;

  // --keep DIR: the bench's directory is DIR; a second bench there is refused before it runs.
  const std::string named = caller.File("my bench");
  const BenchRun in_named = RunBench({"quick", "--timing", "fast", "--keep", named});
  ASSERT_EQ(in_named.status, 0) << in_named.out << in_named.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(named + "/server.db"));
  EXPECT_NE(in_named.out.find("== kept " + named + "\n"), std::string::npos) << in_named.out;
  const BenchRun again = RunBench({"quick", "--timing", "fast", "--keep", named});
  EXPECT_EQ(again.status, 2) << again.out << again.err;
  EXPECT_NE(again.err.find("--keep " + named + " is not empty"), std::string::npos) << again.err;
  EXPECT_EQ(again.out.find("== bench:"), std::string::npos) << again.out;
}

// After the table, the explanation of each row that did not pass (from the run record); then
// the device's page of the web view.
TEST(BenchScriptTest, ExplanationsFollowTheTableAndTheDevicePageIsNamed) {
  const BenchRun run =
      RunBench({"final", "--timing", "fast", "--scenario", "fault_bad_calibration"});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  const size_t table = run.out.rfind("Overall Result:           ** Failed **");
  const size_t said = run.out.find(
      "== what the rows that did not pass tried, and what to do\n"
      "  Check Calibration: Fatal \"Cal Failed: ");
  ASSERT_NE(said, std::string::npos) << run.out;
  EXPECT_LT(table, said);
  EXPECT_NE(run.out.find("calibrate the board again on the calibration bench", said),
            std::string::npos)
      << run.out;
  // The rows its Fatal result skipped are named together, with one sentence.
  EXPECT_NE(run.out.find("  System Time, Startup DAQ Settings, Device Name, ", said),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\n== device page: http://127\\.0\\.0\\.1:\\d+/device/470012347\n")))
      << run.out;
}

// The life of one device shows each step's results table as it ends, not each redraw, and keeps
// the device, the database and every step's directory.
TEST(BenchScriptTest, TheLifeShowsEachStepsFinalTableAndKeepsItAll) {
  ScratchDir scratch;
  const std::string dir = scratch.File("life");
  const FinishedRun run = RunBenchScript({"life", "--timing", "fast", "--keep", dir}, BinDir(),
                                         std::chrono::seconds(300));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  size_t tables = 0;
  for (size_t at = run.out.find("\nOverall Result:"); at != std::string::npos;
       at = run.out.find("\nOverall Result:", at + 1)) {
    ++tables;
  }
  EXPECT_EQ(tables, 3u) << run.out;
  EXPECT_EQ(run.out.find("In Progress"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\n\n\n"), std::string::npos) << run.out;  // no redraw padding
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  for (const char* step : {"1-cal", "2-final", "3-quick"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/" + step + "/program.out")) << step;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/server.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/device.flash"));
  EXPECT_NE(run.out.find("######## kept " + dir + "\n"), std::string::npos) << run.out;
}

TEST(BenchScriptTest, HelpDescribesTheBenchAndExitsZero) {
  const BenchRun run = RunBench({"--help"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("tools/bench cal|final|quick|info|erase"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Exit status:"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("== bench:"), std::string::npos) << run.out;
}

// The helper scripts beside tools/bench: --help describes them (status 0), a mistake is named.
TEST(BenchScriptTest, HelperScriptsDescribeThemselvesAndNameAMistake) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    int status;
    std::string said;  // on standard output for status 0, else on standard error
  };
  const Case cases[] = {
      {"power-cycle", {"--help"}, 0, "tools/power-cycle [PID]"},
      // A process id above the kernel's largest (4194304) is never running.
      {"power-cycle", {"4194305"}, 3, "tools/power-cycle: no process 4194305 is running"},
      {"fuzz", {"--help"}, 0, "tools/fuzz [--no-keep] [TARGET|all] [SECONDS]"},
      {"fuzz",
       {"modbus_session", "ten"},
       2,
       "tools/fuzz: SECONDS must be a whole number of seconds above 0, not \"ten\""},
      {"fuzz", {"--keep"}, 2, "tools/fuzz: unknown option \"--keep\" (the only option is"},
      {"fuzz", {"no_such_parser"}, 2, "tools/fuzz: no fuzz target \"no_such_parser\" (targets: "},
  };
  for (const Case& c : cases) {
    const BenchRun run = RunScript(c.script, c.args);
    EXPECT_EQ(run.status, c.status) << c.script << " " << c.said << "\n" << run.err;
    const std::string& said = c.status == 0 ? run.out : run.err;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.script << "\n" << said;
  }
}

TEST(BenchScriptTest, BadCommandLineIsRefusedWithStatusTwoNamingTheMistake) {
  struct Case {
    std::vector<std::string> args;
    std::string build;
    std::vector<std::string> said;  // each in what the script prints
  };
  const Case cases[] = {
      {{"calibrate"}, BinDir(), {"unknown station or utility \"calibrate\" (cal, final, quick"}},
      {{"cal", "--timing", "slow"}, BinDir(), {"--timing must be real or fast, not \"slow\""}},
      {{"final", "--scenario", "no_such_bench"},
       BinDir(),
       {"no scenario \"no_such_bench\": give a name of sim/scenarios/ (", " new_board "}},
      {{"quick", "--verbose"}, BinDir(), {"unknown option \"--verbose\""}},
      // An option whose value was forgot takes no other option for it.
      {{"quick", "--scenario", "--timing", "fast"},
       BinDir(),
       {"--scenario needs a NAME of sim/scenarios/ or a FILE, not \"--timing\""}},
      {{"final", "--db", "--view"}, BinDir(), {"--db needs a FILE, not \"--view\""}},
      {{"life", "--timing", "--view"}, BinDir(), {"--timing needs a value, not \"--view\""}},
      {{"power-cycle", "1", "2"},
       BinDir(),
       {"tools/power-cycle: give one PID at most, not \"1 2 --build "}},
      {{"info"},
       "/nonexistent/z5-build",
       {"no build directory /nonexistent/z5-build (from --build): build one there"}},
  };
  for (const Case& c : cases) {
    const BenchRun run = RunBench(c.args, c.build);
    EXPECT_EQ(run.status, 2) << c.args[0] << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.find("== bench:"), std::string::npos) << run.out;
    for (const std::string& said : c.said) {
      EXPECT_NE(run.err.find(said), std::string::npos) << c.args[0] << ": " << said << "\n"
                                                       << run.err;
    }
  }
}

}  // namespace
}  // namespace z5::e2e
