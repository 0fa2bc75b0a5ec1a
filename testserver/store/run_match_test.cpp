// A run record is stored onto the station's own report of the same run, and only then: the same
// device, the kind its bench sends, the lines as the station sent them (";" as ",", "}" as ")"),
// a report the record says was taken, no other record on it, stored within an hour of the
// record's end; of several, the nearest in time. Anything else is stored as a report of its own,
// as before. On both stores, once per run id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testing/server_databases.h"
#include "testserver/store/database.h"

namespace tktest {
namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;

constexpr int64_t kRunEnd = 1797590040;  // 2026-12-18 10:34:00 UTC, the station's clock
constexpr uint64_t kSerial = 470012346;

// The record of a final-bench run whose report held two lines; a device name with ";" and "}".
ImportedRun FinalRecord(const std::string& run_id) {
  ImportedRun run;
  run.run_id = run_id;
  run.program = "tktest_final";
  run.kind = "test";  // as a record of the final bench is stored on its own
  run.serial = kSerial;
  run.start = kRunEnd - 41;
  run.end = kRunEnd;
  run.verdict = "Passed";
  run.lines = {"Open Tarvik : Passed : Tarvik Z5 Found", "Device Name : Passed : Name: Z5;a}b",
               "Report Test Results : Passed : Sent 2 results. "};
  for (size_t i = 0; i < run.lines.size(); ++i) run.body += (i ? ";" : "") + run.lines[i];
  run.measurements.push_back({"supply_volts", "V", 5.01, 4.75, 5.25, std::nullopt});
  return run;
}

// What the station sent for that run.
const std::vector<std::string> kSentLines = {"Open Tarvik : Passed : Tarvik Z5 Found",
                                             "Device Name : Passed : Name: Z5,a)b"};

class RunMatchTest : public ::testing::TestWithParam<ServerBackend> {
 protected:
  void SetUp() override {
    const std::string unavailable = testing_support::ServerBackendUnavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    char dir[] = "/tmp/tktest_run_match_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void Open(const std::string& name) {
    db_.reset();
    database_ = std::make_unique<ScratchDatabase>();
    std::string error;
    ASSERT_TRUE(database_->Create(GetParam(), dir_, name, &error)) << error;
    db_ = Database::Open(database_->where(), &error);
    ASSERT_NE(db_, nullptr) << error;
    ASSERT_TRUE(db_->StartSession("TKTestZ5 0.64 TKTJ:00001702", "10.0.0.7:50000", kRunEnd - 600,
                                  &session_));
  }
  // The station's report as the server stores it: lines joined by ";" as the body.
  int64_t StationReport(const std::string& kind, uint64_t serial,
                        const std::vector<std::string>& lines, int64_t time) {
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) body += (i ? ";" : "") + lines[i];
    EXPECT_TRUE(db_->StoreReport(session_, kind, serial, body, lines, time));
    bool ok = false;
    const std::vector<StoredReport> all = db_->ReportsAfter(0, 1000, &ok);
    return all.empty() ? 0 : all.back().id;
  }
  // The report the record's run id is stored with.
  int64_t ReportOf(const std::string& run_id) {
    std::vector<std::vector<std::string>> rows;
    std::string error;
    EXPECT_TRUE(database_->Query("SELECT report FROM imported_runs WHERE run_id = '" + run_id + "'",
                                 &rows, &error))
        << error;
    return rows.size() == 1 ? std::stoll(rows[0][0]) : -1;
  }

  std::string dir_;
  std::unique_ptr<ScratchDatabase> database_;
  std::unique_ptr<Database> db_;
  int64_t session_ = 0;
};

TEST_P(RunMatchTest, ARecordGoesOntoItsStationsReportOnlyWhenEverythingAgrees) {
  struct Case {
    const char* what;
    bool onto_report;
    std::function<void(ImportedRun*)> record;  // changes to the record
    std::string kind = "qtest";                // the station's report
    uint64_t serial = kSerial;
    std::vector<std::string> lines = kSentLines;
    int64_t time = kRunEnd + 7 * 60;  // the server's clock, 7 minutes ahead of the station's
  };
  const Case cases[] = {
      {"the run as reported", true, [](ImportedRun*) {}},
      {"the server's clock behind by 50 minutes", true, [](ImportedRun*) {}, "qtest", kSerial,
       kSentLines, kRunEnd - 41 - 50 * 60},
      {"a calibration-bench run, sent as \"test\"", true,
       [](ImportedRun* r) { r->program = "tktest_cal"; }, "test"},
      {"another device", false, [](ImportedRun*) {}, "qtest", kSerial + 1},
      {"another kind", false, [](ImportedRun*) {}, "test"},
      {"a quick-check record (that bench sends no report)", false,
       [](ImportedRun* r) { r->program = "tktest_quick"; }},
      {"a line that differs", false,
       [](ImportedRun* r) { r->lines[0] = "Open Tarvik : Warning : Tarvik Z5 Found"; }},
      {"the lines not as the station sends them",
       false,
       [](ImportedRun*) {},
       "qtest",
       kSerial,
       {"Open Tarvik : Passed : Tarvik Z5 Found", "Device Name : Passed : Name: Z5;a}b"}},
      {"a report of one line fewer", false, [](ImportedRun*) {}, "qtest", kSerial, {kSentLines[0]}},
      {"the record's report row failed", false,
       [](ImportedRun* r) { r->lines[2] = "Report Test Results : Fatal : Comm Error: (9007)"; }},
      {"the record says one result was sent", false,
       [](ImportedRun* r) { r->lines[2] = "Report Test Results : Passed : Sent 1 results. "; }},
      {"the record says more results than rows before it", false,
       [](ImportedRun* r) { r->lines[2] = "Report Test Results : Passed : Sent 3 results. "; }},
      {"two report rows in the record", false,
       [](ImportedRun* r) { r->lines.push_back(r->lines[2]); }},
      {"a report stored two hours after the record's end", false, [](ImportedRun*) {}, "qtest",
       kSerial, kSentLines, kRunEnd + 2 * 3600},
      {"a report stored two hours before the run began", false, [](ImportedRun*) {}, "qtest",
       kSerial, kSentLines, kRunEnd - 41 - 2 * 3600},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open("case" + std::to_string(n++));
    const int64_t station_report = StationReport(c.kind, c.serial, c.lines, c.time);
    ImportedRun run = FinalRecord("00000000000000a1");
    c.record(&run);
    ASSERT_EQ(db_->ImportRun(run, "a1.json", "{}", kRunEnd + 900, "/srv/records"),
              ImportResult::kStored);
    EXPECT_EQ(db_->CountRows("reports"), c.onto_report ? 1 : 2);
    EXPECT_EQ(db_->CountRows("sessions"), c.onto_report ? 1 : 2);
    EXPECT_EQ(db_->CountRows("attached_runs"), c.onto_report ? 1 : 0);
    EXPECT_EQ(db_->CountRows("run_times"), 1);
    const int64_t report = ReportOf(run.run_id);
    EXPECT_EQ(report == station_report, c.onto_report) << report << " " << station_report;
    bool ok = false;
    const std::vector<StoredMeasurement> m = db_->MeasurementsAfter(0, 10, &ok);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].report, report);
    // The measurement is the station's when the run is its report.
    EXPECT_EQ(m[0].station, c.onto_report ? "10.0.0.7:50000" : "/srv/records");
    const std::optional<StoredReport> read = db_->ReportById(report, 0, 10, &ok);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->start, run.start);
    EXPECT_EQ(read->end, run.end);
    // Once per run id, either way.
    EXPECT_EQ(db_->ImportRun(run, "copy.json", "{}", kRunEnd + 901), ImportResult::kAlreadyStored);
    EXPECT_EQ(db_->CountRows("run_times"), 1);
    EXPECT_EQ(db_->CountRows("measurements"), 1);
  }
}

TEST_P(RunMatchTest, OfTwoReportsAlikeEachRecordTakesTheNearestNotTakenYet) {
  Open("alike");
  // The device tested twice with the same results, 40 minutes apart, and a report of another
  // device with the same lines between them.
  const int64_t first = StationReport("qtest", kSerial, kSentLines, kRunEnd + 20);
  StationReport("qtest", kSerial + 1, kSentLines, kRunEnd + 1200);
  const int64_t second = StationReport("qtest", kSerial, kSentLines, kRunEnd + 2420);
  // The second run's record arrives first: its end is nearest the second report.
  ImportedRun later = FinalRecord("00000000000000b2");
  later.start += 2400;
  later.end += 2400;
  ASSERT_EQ(db_->ImportRun(later, "b2.json", "{}", kRunEnd + 3000), ImportResult::kStored);
  EXPECT_EQ(ReportOf("00000000000000b2"), second);
  // The first run's record: the second report is nearer... but it has its record already.
  ImportedRun earlier = FinalRecord("00000000000000b1");
  earlier.start += 2000;
  earlier.end += 2000;
  ASSERT_EQ(db_->ImportRun(earlier, "b1.json", "{}", kRunEnd + 3001), ImportResult::kStored);
  EXPECT_EQ(ReportOf("00000000000000b1"), first);
  // A third record alike finds no report left to take: it is a run of its own.
  ASSERT_EQ(db_->ImportRun(FinalRecord("00000000000000b3"), "b3.json", "{}", kRunEnd + 3002),
            ImportResult::kStored);
  EXPECT_EQ(db_->CountRows("reports"), 4);
  EXPECT_EQ(db_->CountRows("attached_runs"), 2);
  bool ok = false;
  const std::vector<AttachedRun> attached = db_->AttachedRunsAfter(0, 10, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0].report, second);
  EXPECT_EQ(attached[0].duration, 41);
  EXPECT_EQ(attached[1].report, first);
  EXPECT_EQ(db_->AttachedRunsAfter(attached[0].id, 10, &ok).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RunMatchTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
