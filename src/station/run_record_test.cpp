// The run record of whole station runs on the in-process bench: what it holds, that its rows
// are the table's, that a record that cannot be written changes nothing of the run, and that
// no secret reaches it.
#include "station/run_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "tkm/log.h"

namespace z5 {
namespace {

using Json = nlohmann::json;

// The files below dir in the bench's Env.
std::vector<std::string> FilesIn(z5test::Bench& bench, const std::string& dir) {
  std::vector<DirEntry> entries;
  std::vector<std::string> names;
  // A directory that cannot be listed gives the same empty list as one without files.
  if (bench.env().ListDirectory(dir, &entries) != 0) return names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  return names;
}

// Returns a null Json when there is not exactly one file. ASSERT macros need a void function, so
// the check here is an EXPECT and the callers assert is_object() before they read fields.
Json OnlyRecord(z5test::Bench& bench, const std::string& dir = "runs") {
  const std::vector<std::string> names = FilesIn(bench, dir);
  EXPECT_EQ(names.size(), 1u);
  if (names.size() != 1) return Json();
  // The pattern also rules out a leftover ".running" or ".tmp" file.
  EXPECT_TRUE(
      std::regex_match(names[0], std::regex(R"((\d+|unknown)_\d{8}T\d{6}Z_[0-9a-f]{16}\.json)")))
      << names[0];
  std::string text;
  EXPECT_TRUE(bench.env().GetFile(dir + "/" + names[0], &text));
  return Json::parse(text);
}

// The lines of the last results table printed.
std::vector<std::string> LastTable(const std::string& console) {
  const std::string head = "-TEST-                      -RESULT-    -DETAILS-\r\n";
  // The table is printed again at every row start, so the search runs from the end to find the
  // finished one.
  const size_t at = console.rfind(head);
  std::vector<std::string> lines;
  if (at == std::string::npos) return lines;
  std::istringstream in(console.substr(at + head.size()));
  std::string line;
  // Splitting at "\n" leaves "\r" on each line, so a line of just "\r" is the blank line that
  // opens the closing message and ends the table.
  while (std::getline(in, line) && line != "\r") {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Rebuilds a table line from the record's fields with the sequencer's widths: one blank plus 28
// for the name is 29, and 12 more for the status is 41. Names must fit their 28 characters for
// both layouts to agree.
std::string TableLine(const Json& row) {
  std::string line = " " + row["name"].get<std::string>();
  if (line.size() < 29) line.resize(29, ' ');
  line += row["status"].get<std::string>();
  if (line.size() < 41) line.resize(41, ' ');
  return line + row["message"].get<std::string>();
}

TEST(RunRecordTest, AFinalBenchRunLeavesARecordWhoseRowsAreTheTables) {
  z5test::Bench bench(z5test::Bench::ScenarioFile("provisioned_standard"));
  // The return value is 0 although the verdict below is Failed: a failed device is not a failure
  // of the program.
  EXPECT_EQ(StationMain(kFinalProfile), 0);
  const Json record = OnlyRecord(bench);
  ASSERT_TRUE(record.is_object());

  const std::vector<std::string> table = LastTable(bench.env().ConsoleOutput());
  ASSERT_EQ(record["rows"].size(), table.size());
  // Compares line by line, so the order of rows, their status words and their messages must all
  // match what the operator saw.
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(TableLine(record["rows"][i]), table[i]) << i;
    EXPECT_EQ(record["rows"][i]["position"], i);
  }
  EXPECT_EQ(record["schema"], "z5-run-record");
  EXPECT_EQ(record["program"]["name"], "tktest_final");
  EXPECT_EQ(record["program"]["version"], 1.06);
  EXPECT_EQ(record["station"]["mask"], "0x00810000");
  EXPECT_EQ(record["station"]["profile"], "final");
  EXPECT_EQ(record["device"]["opened"], true);
  EXPECT_EQ(record["device"]["edition"], "standard");
  EXPECT_EQ(record["jig"], nullptr);  // the final-test bench has none
  EXPECT_EQ(record["verdict"], "Failed");
  EXPECT_EQ(record["overall_result"], "** Failed **");
  EXPECT_EQ(record["run_id"].get<std::string>().size(), 16u);
  EXPECT_TRUE(std::regex_match(record["start"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // Rows that ran have their time; the run's length is the closing line's.
  EXPECT_EQ(record["rows"][0]["start_ms"], 0);
  EXPECT_TRUE(record["rows"][17]["duration_ms"].is_number_unsigned());
  std::smatch closing;
  // The match results point into this string, so it needs a name and must outlive closing.
  const std::string console = bench.env().ConsoleOutput();
  ASSERT_TRUE(std::regex_search(console, closing, std::regex(R"((\d+) seconds)")));
  // Both figures are the same end minus start, so they must be equal, not just close.
  EXPECT_EQ(record["duration_s"], std::stoi(closing[1].str()));
}

TEST(RunRecordTest, AProvisionedDeviceIsNamedWithItsIdentity) {
  z5test::Bench bench(z5test::Bench::ScenarioFile("provisioned_standard"));
  StationMain(kQuickProfile);
  const Json record = OnlyRecord(bench);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["device"]["serial"], 470012346);
  EXPECT_EQ(record["device"]["mac"], "02:5A:35:00:20:46");
  // Compares with the double 0.931. The register's float widened to double, 0.9309999942779541,
  // would not be equal, so this checks the shortening in FloatVersion.
  EXPECT_EQ(record["device"]["firmware_version"], 0.931);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(FilesIn(bench, "runs")[0].rfind("470012346_", 0), 0u);
}

TEST(RunRecordTest, NoDeviceStillLeavesARecord) {
  z5test::Bench bench;
  bench.env().ClearSetting("TKM_USB_ENDPOINT");
  // The trailing slash checks that the directory is trimmed before the file name is joined to it.
  bench.env().SetSetting("TKTEST_RECORD_DIR", "records/");
  StationMain(kQuickProfile);
  const Json record = OnlyRecord(bench, "records");
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["device"]["opened"], false);
  EXPECT_EQ(record["device"]["serial"], nullptr);
  EXPECT_EQ(record["device"]["edition"], nullptr);
  // Row 1 lies within the first three rows, where a Fatal ends the run, so row 2 keeps "-" and has
  // no start time.
  EXPECT_EQ(record["rows"][1]["status"], "Fatal");
  EXPECT_EQ(record["rows"][2]["status"], "-");
  EXPECT_EQ(record["rows"][2]["start_ms"], nullptr);
  EXPECT_EQ(FilesIn(bench, "records")[0].rfind("unknown_", 0), 0u);
}

// A row that measures: each call shape once, and names the record must not keep.
int MeasuringRow(TestContext* ctx) {
  RecordMeasurement(ctx, "supply_volts", 5.01, {.unit = "V", .low = 4.75, .high = 5.25});
  RecordMeasurement(ctx, "cal.gain_r0", 1.002, {.nominal = 1.0});
  RecordCount(ctx, "stream.samples", 1000, "samples");
  RecordMeasurement(ctx, "noise.r1", NAN);
  // This name and the next two, one empty and one of 65 characters, are refused and counted as
  // dropped, which gives the 3 the test expects.
  RecordMeasurement(ctx, "Bad Name", 1.0);
  RecordMeasurement(ctx, "", 1.0);
  RecordMeasurement(ctx, std::string(65, 'a').c_str(), 1.0);
  // A row reports through the context: the sequencer copies EL and the message into the table once
  // the function returns.
  ctx->EL = kPassed;
  SetMsg(ctx, "measured");
  return 0;
}

// The version row comes first, so "Measuring" is at position 1. The entry with null name and
// function closes the list.
const TestDefinition kMeasuringCatalogue[] = {
    {"TKtestZ5 Version", 2, TestProgramVersion, 0x1, 0},
    {"Measuring", 2, MeasuringRow, 0x1, 0},
    {nullptr, 2, nullptr, 0, 0},
};

TEST(RunRecordTest, MeasurementsCarryTheirRowUnitNominalDeviationAndLimits) {
  z5test::Bench bench;
  // Works on a copy, so the shared quick profile stays as it is for the other tests.
  StationProfile profile = kQuickProfile;
  profile.station_mask = 0x1;
  profile.main_catalogue = kMeasuringCatalogue;
  StationMain(profile);
  const Json record = OnlyRecord(bench);
  ASSERT_TRUE(record.is_object());
  const Json& m = record["measurements"];
  // Seven calls less the three refused names leave four.
  ASSERT_EQ(m.size(), 4u) << m.dump(1);
  // Compares the whole object, so it also proves that no nominal or deviation key appears when
  // none was given.
  EXPECT_EQ(m[0], Json::parse(R"({"row": "Measuring", "position": 1, "name": "supply_volts",
                                  "value": 5.01, "unit": "V", "low": 4.75, "high": 5.25})"));
  EXPECT_EQ(m[1]["nominal"], 1.0);
  // In binary, 1.002 minus 1.0 is not exactly 0.002, hence the tolerance.
  EXPECT_NEAR(m[1]["deviation"].get<double>(), 0.002, 1e-12);
  // The type needs its own check, because 1000.0 would compare equal to 1000 as well.
  EXPECT_TRUE(m[2]["value"].is_number_integer());
  EXPECT_EQ(m[2]["value"], 1000);
  EXPECT_EQ(m[2]["unit"], "samples");
  EXPECT_EQ(m[3]["value"], nullptr);  // not a number: unknown, not invented
  EXPECT_EQ(record["measurements_dropped"], 3);
}

// What a row saw of the record directory while it ran: the progress files and their records.
std::vector<std::string> g_progress_names;
// Global because a catalogue row is a plain function that gets only the context; the test reads
// these after the run.
std::vector<Json> g_progress_records;

int LookAtProgressRow(TestContext* ctx) {
  std::vector<DirEntry> entries;
  GetEnv()->ListDirectory("runs", &entries);
  for (const DirEntry& e : entries) {
    g_progress_names.push_back(e.name);
    std::string text;
    if (GetEnv()->ReadFile("runs/" + e.name, 1 << 20, &text) == 0) {
      // Parses without exceptions: a half-written file gives a discarded value, which the test's
      // is_object() check then reports, instead of a throw in the middle of the run.
      g_progress_records.push_back(Json::parse(text, nullptr, false));
    }
  }
  ctx->EL = kPassed;
  SetMsg(ctx, "looked");
  return 0;
}

// "Looking" comes after "Measuring", so the progress file it reads already holds that row's result
// and measurements.
const TestDefinition kProgressCatalogue[] = {
    {"TKtestZ5 Version", 2, TestProgramVersion, 0x1, 0},
    {"Measuring", 2, MeasuringRow, 0x1, 0},
    {"Looking", 2, LookAtProgressRow, 0x1, 0},
    {nullptr, 2, nullptr, 0, 0},
};

TEST(RunRecordTest, WhileTheRunGoesItsProgressIsAWholeRecordThatGoesWhenTheRecordIsWritten) {
  z5test::Bench bench;
  StationProfile profile = kQuickProfile;
  profile.station_mask = 0x1;
  profile.main_catalogue = kProgressCatalogue;
  // Cleared first, so that a repeat of the test in the same process starts from nothing.
  g_progress_names.clear();
  g_progress_records.clear();
  StationMain(profile);

  // The third row saw only its run's progress file, no temporary file and no record yet.
  ASSERT_EQ(g_progress_names.size(), 1u);
  EXPECT_TRUE(std::regex_match(g_progress_names[0], std::regex(R"([0-9a-f]{16}\.running)")))
      << g_progress_names[0];
  ASSERT_EQ(g_progress_records.size(), 1u);
  const Json& progress = g_progress_records[0];
  ASSERT_TRUE(progress.is_object());
  EXPECT_EQ(progress["verdict"], "Running");
  EXPECT_EQ(progress["overall_result"], "** In Progress **");
  EXPECT_EQ(progress["end"], nullptr);
  EXPECT_EQ(progress["duration_s"], nullptr);
  EXPECT_EQ(progress["rows"][0]["status"], "Passed");
  EXPECT_EQ(progress["rows"][1]["status"], "Passed");
  // The file was written just after this row was marked as running and before its function was
  // called, so its status is set but its start time is not.
  EXPECT_EQ(progress["rows"][2]["status"], "Running");
  EXPECT_EQ(progress["rows"][2]["start_ms"], nullptr);
  // The four measurements of row 1 are there because the file is rewritten as row 2 starts.
  EXPECT_EQ(progress["measurements"].size(), 4u);

  // Afterwards only the record is left, under the same run id, with the run's end.
  const Json record = OnlyRecord(bench);
  ASSERT_TRUE(record.is_object());
  // Progress and record come from one recorder, which keeps its run id for the whole run.
  EXPECT_EQ(record["run_id"], progress["run_id"]);
  EXPECT_EQ(g_progress_names[0], record["run_id"].get<std::string>() + ".running");
  EXPECT_EQ(record["verdict"], "Passed");
  EXPECT_EQ(record["rows"][2]["status"], "Passed");
  EXPECT_TRUE(record["duration_s"].is_number_integer());
}

TEST(RunRecordTest, ARecordThatCannotBeWrittenIsReportedAndChangesNoRow) {
  // Filled by a first, undisturbed run, whose table is the reference. The text is copied out
  // because that bench ends with its block, before the second one is made.
  std::string table_written;
  {
    z5test::Bench bench(z5test::Bench::ScenarioFile("provisioned_standard"));
    StationMain(kQuickProfile);
    table_written = bench.env().ConsoleOutput();
  }
  z5test::Bench bench(z5test::Bench::ScenarioFile("provisioned_standard"));
  bench.env().FailFileWrites("runs", EACCES);
  EXPECT_EQ(StationMain(kQuickProfile), 0);
  const std::string& out = bench.env().ConsoleOutput();
  EXPECT_EQ(LastTable(out), LastTable(table_written));
  // The message names the ".tmp" file because the write of the temporary file is the step that
  // fails; the rename is never reached.
  const std::regex reported(
      R"(\r\nRun record not written: cannot write runs/470012346_\d{8}T\d{6}Z_[0-9a-f]{16}\.json\.tmp: Permission denied\r\nPress Enter key to contine$)");
  EXPECT_TRUE(std::regex_search(out, reported)) << out.substr(out.size() - 300);
  std::string log;
  ASSERT_TRUE(bench.env().GetFile(tkm::kLogFileName, &log));
  EXPECT_NE(log.find("run record not written: cannot write runs/"), std::string::npos) << log;
  // Neither a temporary nor a progress file may remain.
  EXPECT_TRUE(FilesIn(bench, "runs").empty());
}

TEST(RunRecordTest, NoSecretReachesTheRecord) {
  z5test::Bench bench(z5test::Bench::ScenarioFile("provisioned_standard"));
  // Both secrets are strings that would not turn up by chance, so a plain search of the record's
  // text is enough.
  bench.env().SetSetting("TKTEST_SERVER_PASSWORD", "5ec12e7a");
  bench.env().AddFile("TKTestZ5.cfg",
                      "SSID:Plant\nPASS:wifi-secret-42\nWireless_IP:127.0.0.3\n"
                      "Wireless_SubNet:255.0.0.0\nWireless_Gateway:127.0.0.1\nWireless_DHCP:0\n"
                      "Ethernet_IP:127.0.0.2\nEthernet_DHCP:0\n");
  StationMain(kFinalProfile);
  const std::vector<std::string> names = FilesIn(bench, "runs");
  ASSERT_EQ(names.size(), 1u);
  std::string text;
  ASSERT_TRUE(bench.env().GetFile("runs/" + names[0], &text));
  // Shows that the settings file, with its eight lines, was really read; otherwise the missing
  // password below would prove nothing.
  EXPECT_NE(text.find("Entries Found: 8"), std::string::npos) << "the file was read";
  EXPECT_EQ(text.find("5ec12e7a"), std::string::npos);
  EXPECT_EQ(text.find("wifi-secret-42"), std::string::npos);
}

TEST(RunRecordTest, FileNameIsMadeOfNumbersAndTheRunIdOnly) {
  // 1767225600 is midnight UTC on 1 January 2026.
  EXPECT_EQ(RunRecordFileName(470010002, 1767225600, "00ff00ff00ff00ff"),
            "470010002_20260101T000000Z_00ff00ff00ff00ff.json");
  EXPECT_EQ(RunRecordFileName(0, 1767225600, "0123456789abcdef"),
            "unknown_20260101T000000Z_0123456789abcdef.json");
  EXPECT_TRUE(std::regex_match(NewRunId(), std::regex("[0-9a-f]{16}")));
  EXPECT_NE(NewRunId(), NewRunId());
}

// A disk where a file is held open by a reader for a while, as on Windows, where replacing or
// removing it is refused with "access denied" until the reader lets go.
class HeldFileEnv : public FakeEnv {
 public:
  // Refuses only renames onto the held file and counts down at each refusal, so the writing and
  // removal of the temporary file work as usual.
  int RenameFile(const std::string& from, const std::string& to) override {
    if (to == held && refusals > 0) {
      --refusals;
      return EACCES;
    }
    return FakeEnv::RenameFile(from, to);
  }
  std::string held;
  int refusals = 0;
};

TEST(RunRecordTest, AFileAReaderHoldsOpenIsReplacedOnceTheReaderLetsGo) {
  struct Case {
    int refusals;  // how many times the replace is refused
    bool written;
  };
  // The limit lies between 19 and 20: with 19 refusals the twentieth and last try succeeds, while
  // 20 use up every try.
  const Case cases[] = {{0, true}, {3, true}, {19, true}, {20, false}, {1000, false}};
  for (const Case& c : cases) {
    HeldFileEnv env;
    // Makes env the one that GetEnv() returns. Declared after env, it is destroyed before it.
    ScopedEnv scoped(&env);
    env.AddFile("runs/0123456789abcdef.running", "old");
    env.held = "runs/0123456789abcdef.running";
    env.refusals = c.refusals;
    std::string error;
    const uint64_t before = env.NowMs();
    const int rc = WriteFileWhole("runs/0123456789abcdef.running", "new", &error);
    std::string text;
    ASSERT_TRUE(env.GetFile("runs/0123456789abcdef.running", &text));
    EXPECT_FALSE(env.GetFile("runs/0123456789abcdef.running.tmp", &text))
        << "temporary file left after " << c.refusals;
    // Read again because the lookup of the temporary file was handed the same string.
    env.GetFile("runs/0123456789abcdef.running", &text);
    if (c.written) {
      EXPECT_EQ(rc, 0) << c.refusals << ": " << error;
      EXPECT_EQ(text, "new");
    } else {
      EXPECT_EQ(rc, EACCES) << c.refusals;
      // A replace that was given up leaves the old text whole.
      EXPECT_EQ(text, "old");
      EXPECT_NE(error.find("cannot rename runs/0123456789abcdef.running.tmp"), std::string::npos)
          << error;
      // It gives up within about half a second rather than holding the run.
      EXPECT_LE(env.NowMs() - before, 600u);
    }
  }
}

}  // namespace
}  // namespace z5
