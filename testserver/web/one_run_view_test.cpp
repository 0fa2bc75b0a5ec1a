// A run the station reported and whose record arrived later is one run in every figure of the
// view (the day's runs, the first-pass and final yields, the Pareto, the run list, its CSV, the
// device's page), and once its record is stored it lasts as long as the record says, also when
// the view had read the report before the record came.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "testserver/store/database.h"
#include "testserver/web/csv_export.h"
#include "testserver/web/view_index.h"
#include "testserver/web/view_pages.h"

namespace tktest {
namespace {

constexpr int64_t kOneRunDay = 1797552000;  // 2026-12-18 00:00:00 UTC
constexpr uint64_t kBoard = 470012346;

class OneRunViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/one_run_view_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    db_ = Database::Open(dir_ + "/server.db", &error);
    ASSERT_NE(db_, nullptr) << error;
    // The station logged in at 08:00 and stays logged in all day.
    ASSERT_TRUE(db_->StartSession("TKTestZ5 0.64 TKTJ:00001702", "10.0.0.7:50000",
                                  kOneRunDay + 8 * 3600, &session_));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A final-bench run of the board that ends at end (the station's clock), its report stored
  // at end + 90 s (the server's clock), and its record (start, end, the report row) made ready.
  ImportedRun ReportedRun(const std::string& run_id, int64_t end, int64_t seconds, bool passed) {
    const std::vector<std::string> lines = {
        "Load web pages : Passed : ok",
        passed ? "Ethernet test : Passed : 100 Mbit" : "Ethernet test : Error : no link"};
    EXPECT_TRUE(
        db_->StoreReport(session_, "qtest", kBoard, lines[0] + ";" + lines[1], lines, end + 90));
    ImportedRun run;
    run.run_id = run_id;
    run.program = "tktest_final";
    run.kind = "test";
    run.serial = kBoard;
    run.start = end - seconds;
    run.end = end;
    run.verdict = passed ? "Passed" : "Failed";
    run.lines = lines;
    run.lines.push_back("Report Test Results : Passed : Sent 2 results. ");
    for (size_t i = 0; i < run.lines.size(); ++i) run.body += (i ? ";" : "") + run.lines[i];
    run.measurements.push_back(
        {"ethernet.link_mbit", "", passed ? 100.0 : 0.0, 100.0, std::nullopt, std::nullopt});
    return run;
  }

  std::string dir_;
  std::unique_ptr<Database> db_;
  int64_t session_ = 0;
};

TEST_F(OneRunViewTest, AReportedRunWithItsRecordIsCountedOnceAndLastsAsItsRecordSays) {
  RunIndex index(db_.get(), {470010002, 470019999}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  // The board fails at 09:00 (a 41 s run), is retested and passes at 10:00 (95 s).
  const ImportedRun failed = ReportedRun("00000000000000f1", kOneRunDay + 9 * 3600, 41, false);
  const ImportedRun passed = ReportedRun("00000000000000f2", kOneRunDay + 10 * 3600, 95, true);
  ASSERT_TRUE(index.Refresh());  // the reports are read before the records come
  const int64_t day = DayOf(kOneRunDay);
  {
    const OverviewFigures o = index.Overview(day, day, {}, 1, day);
    ASSERT_EQ(o.runs.size(), 2u);
    EXPECT_EQ(o.runs[0].run.duration_s, -1);       // no record yet
    EXPECT_EQ(o.runs[1].run.duration, 3600 + 90);  // from the login: not what the run took
  }
  ASSERT_EQ(db_->ImportRun(failed, "f1.json", "{}", kOneRunDay + 11 * 3600, "/srv/runs"),
            ImportResult::kStored);
  ASSERT_EQ(db_->ImportRun(passed, "f2.json", "{}", kOneRunDay + 11 * 3600, "/srv/runs"),
            ImportResult::kStored);
  ASSERT_EQ(db_->CountRows("reports"), 2);
  ASSERT_TRUE(index.Refresh());

  const OverviewFigures o = index.Overview(day, day, {}, 1, day);
  const size_t fin = static_cast<size_t>(Bench::kFinal);
  EXPECT_EQ(o.runs_in_period, 2);
  EXPECT_EQ(o.runs_stored, 2);
  EXPECT_EQ(o.period_totals[fin].runs, 2);
  EXPECT_EQ(o.period_totals[fin].passed, 1);
  EXPECT_EQ(o.period_totals[fin].first_runs, 1);
  EXPECT_EQ(o.period_totals[fin].first_passed, 0);  // its first run failed
  EXPECT_EQ(o.today_benches[fin].runs, 2);
  EXPECT_EQ(o.today_benches[fin].devices, 1);
  EXPECT_EQ(o.today_benches[fin].devices_passed, 1);  // its last run passed
  EXPECT_EQ(o.failures_in_period, 1);
  ASSERT_EQ(o.pareto.size(), 1u);
  EXPECT_EQ(o.pareto[0].row, "Ethernet test");
  EXPECT_EQ(o.pareto[0].failures, 1);
  ASSERT_EQ(o.runs.size(), 2u);
  EXPECT_EQ(o.runs[0].run.duration, 95);
  EXPECT_EQ(o.runs[0].run.duration_s, 95);
  EXPECT_EQ(o.runs[1].run.duration, 41);
  EXPECT_EQ(o.runs[0].address, "10.0.0.7");
  EXPECT_EQ(o.runs[0].station, "TKTestZ5 0.64 TKTJ:00001702");

  RunFilter all;
  all.from_day = day;
  all.to_day = day;
  const RunList list = index.Runs(all, 0, 10);
  ASSERT_EQ(list.matching, 2);
  EXPECT_EQ(list.runs[0].run.duration_s, 95);
  EXPECT_EQ(list.runs[1].run.duration_s, 41);
  EXPECT_EQ(list.stations, std::vector<std::string>{"10.0.0.7"});

  const std::string csv = RunsCsv(index.MatchingRuns(day, day, {}));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;  // the head and two runs
  EXPECT_NE(csv.find(",10.0.0.7,TKTestZ5 0.64 TKTJ:00001702,95,\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",10.0.0.7,TKTestZ5 0.64 TKTJ:00001702,41,Ethernet test\r\n"),
            std::string::npos)
      << csv;

  DeviceFigures device;
  ASSERT_TRUE(LoadDevice(db_.get(), &index, kBoard, 1, &device));
  EXPECT_EQ(device.runs_total, 2);
  ASSERT_EQ(device.runs.size(), 2u);
  EXPECT_EQ(device.runs[0].start, passed.start);

  // A server started later reads the same from the database alone.
  RunIndex fresh(db_.get(), {470010002, 470019999}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  ASSERT_TRUE(fresh.Refresh());
  const OverviewFigures again = fresh.Overview(day, day, {}, 1, day);
  EXPECT_EQ(again.runs_in_period, 2);
  ASSERT_EQ(again.runs.size(), 2u);
  EXPECT_EQ(again.runs[0].run.duration, 95);
  EXPECT_EQ(again.runs[1].run.duration_s, 41);
}

// An interrupted run (Ctrl-C at the line) is listed, marked Aborted, but says nothing of the
// board: it is no device's first or last run for the yields, and its rows are no failures.
TEST_F(OneRunViewTest, AnInterruptedRunIsListedButInNoYieldAndNoPareto) {
  constexpr uint64_t kQuickBoard = 470012350;
  auto quick_run = [&](const std::string& run_id, int64_t end, bool aborted) {
    ImportedRun run;
    run.run_id = run_id;
    run.program = "tktest_quick";
    run.kind = "qtest";
    run.serial = kQuickBoard;
    run.start = end - 20;
    run.end = end;
    run.verdict = aborted ? "Aborted" : "Passed";
    run.lines = {"Open Tarvik : Passed : Tarvik Z5 Found",
                 aborted ? "DAC Test : Aborted : Aborted" : "DAC Test : Passed : ok"};
    run.body = run.lines[0] + ";" + run.lines[1];
    ASSERT_EQ(db_->ImportRun(run, run_id + ".json", "{}", end + 5), ImportResult::kStored);
  };
  // Stopped at 09:00, run again and passed at 09:30, stopped again at 10:00.
  quick_run("00000000000000e1", kOneRunDay + 9 * 3600, true);
  quick_run("00000000000000e2", kOneRunDay + 9 * 3600 + 1800, false);
  quick_run("00000000000000e3", kOneRunDay + 10 * 3600, true);
  RunIndex index(db_.get(), {470010002, 470019999}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  ASSERT_TRUE(index.Refresh());
  const int64_t day = DayOf(kOneRunDay);
  const OverviewFigures o = index.Overview(day, day, {}, 1, day);
  const size_t quick = static_cast<size_t>(Bench::kQuick);
  EXPECT_EQ(o.runs_in_period, 3);  // every run the station made
  EXPECT_EQ(o.period_totals[quick].runs, 3);
  EXPECT_EQ(o.period_totals[quick].passed, 1);
  EXPECT_EQ(o.period_totals[quick].first_runs, 1);
  EXPECT_EQ(o.period_totals[quick].first_passed, 1);  // its first finished run passed
  EXPECT_EQ(o.today_benches[quick].devices, 1);
  EXPECT_EQ(o.today_benches[quick].devices_passed, 1);  // its last finished run passed
  EXPECT_EQ(o.failures_in_period, 0);
  EXPECT_TRUE(o.pareto.empty());
  ASSERT_EQ(o.runs.size(), 3u);
  EXPECT_TRUE(o.runs[0].run.aborted);
  EXPECT_FALSE(o.runs[1].run.aborted);
  const nlohmann::json shown = nlohmann::json::parse(OverviewJson(o));
  EXPECT_EQ(shown["runs"]["items"][0]["verdict"], "Aborted") << shown["runs"].dump();
  EXPECT_EQ(shown["runs"]["items"][1]["verdict"], "Passed");
  EXPECT_NE(OverviewHtml(o).find("ABORTED"), std::string::npos);
  // The runs' CSV says the same verdicts, in the same order.
  const std::string csv = RunsCsv(o.runs);
  const size_t first = csv.find("\r\n") + 2;
  const size_t second = csv.find("\r\n", first) + 2;
  EXPECT_NE(csv.substr(first, second - first).find(",Aborted,"), std::string::npos) << csv;
  EXPECT_NE(csv.substr(second).find(",Passed,"), std::string::npos) << csv;
  // Interrupted runs are not passed runs: the verdict filter "failed" still finds them.
  OverviewFilter failed;
  failed.passed = false;
  EXPECT_EQ(index.Overview(day, day, failed, 1, day).runs_matching, 2);

  DeviceFigures device;
  ASSERT_TRUE(LoadDevice(db_.get(), &index, kQuickBoard, 1, &device));
  ASSERT_EQ(device.verdicts.size(), 3u);
  EXPECT_TRUE(device.verdicts[0].aborted);
  EXPECT_NE(DeviceHtml(device).find("ABORTED"), std::string::npos);
  const nlohmann::json device_json = nlohmann::json::parse(DeviceJson(device));
  EXPECT_EQ(device_json["runs"][0]["verdict"], "Aborted");
  EXPECT_EQ(device_json["runs"][1]["verdict"], "Passed");
}

}  // namespace
}  // namespace tktest
