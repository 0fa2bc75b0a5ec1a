// The figures the view keeps up to date as runs, values and measurements arrive: a device's
// first run that arrives late moves its first-pass figures to that run's day; a serial stops
// counting as never reached once a report carries it; measurements stored out of time order
// are read in run order, per jig and per period, and a drifting series raises its alarm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testserver/store/database.h"
#include "testserver/web/capability_pages.h"
#include "testserver/web/measurement_index.h"
#include "testserver/web/view_index.h"

namespace tktest {
namespace {

constexpr int64_t kDay0 = 1797552000;  // 2026-12-18 00:00:00 UTC

class ViewFiguresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/view_figures_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    db_ = Database::Open(dir_ + "/server.db", &error);
    ASSERT_NE(db_, nullptr) << error;
    ASSERT_TRUE(db_->StartSession("TKtestZ5 1.06 TKTJ:3", "10.0.0.7", kDay0, &session_));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Report(uint64_t serial, int64_t time, bool passed) {
    ASSERT_TRUE(db_->StoreReport(session_, "qtest", serial, "x",
                                 {"Load web pages : Passed : ok",
                                  passed ? "Ethernet : Passed : ok" : "Ethernet : Error : no link"},
                                 time));
  }
  // An imported run with one measurement of the given name, jig and value.
  void Measured(const std::string& id, int64_t end, const std::string& jig, double value) {
    ImportedRun run;
    run.run_id = id;
    run.program = "tktest_cal";
    run.kind = "test";
    run.serial = 470010002;
    run.start = end - 30;
    run.end = end;
    run.verdict = "Passed";
    run.lines = {"Vs and Current : Passed : ok"};
    run.body = run.lines[0];
    run.jig = jig;
    run.measurements.push_back({"supply.vs", "V", value, 4.2, 5.5, std::nullopt});
    ASSERT_EQ(db_->ImportRun(run, id + ".json", "{}", end), ImportResult::kStored);
  }

  std::string dir_;
  std::unique_ptr<Database> db_;
  int64_t session_ = 0;
};

TEST_F(ViewFiguresTest, AFirstRunThatArrivesLateMovesTheFirstPassFiguresToItsDay) {
  RunIndex index(db_.get(), {470010002, 470019999}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  uint64_t serial = 0;
  ASSERT_EQ(db_->AllocateSerial(session_, {470010002, 470019999}, kDay0 + 10, &serial),
            AllocResult::kOk);
  Report(470010500, kDay0 + 2 * 86400, true);  // day 2: passed
  ASSERT_TRUE(index.Refresh());
  OverviewFigures o = index.Overview(DayOf(kDay0), DayOf(kDay0) + 2);
  EXPECT_EQ(o.days[DayOf(kDay0) + 2][1].first_runs, 1);
  EXPECT_EQ(o.days[DayOf(kDay0) + 2][1].first_passed, 1);
  EXPECT_EQ(o.serials.never_reached, 1);
  EXPECT_EQ(o.serials.used, 1u);
  EXPECT_EQ(o.serials.in_period, 1);

  // The device's earlier run (day 0, failed) is stored after it, and the serial handed out is
  // reported.
  Report(470010500, kDay0 + 100, false);
  Report(serial, kDay0 + 200, true);
  ASSERT_TRUE(index.Refresh());
  o = index.Overview(DayOf(kDay0), DayOf(kDay0) + 2);
  EXPECT_EQ(o.days[DayOf(kDay0) + 2][1].first_runs, 0);
  EXPECT_EQ(o.days[DayOf(kDay0) + 2][1].runs, 1);
  EXPECT_EQ(o.days[DayOf(kDay0)][1].first_runs, 2);
  EXPECT_EQ(o.days[DayOf(kDay0)][1].first_passed, 1);
  EXPECT_EQ(o.period_totals[1].first_runs, 2);
  EXPECT_EQ(o.runs_in_period, 3);
  EXPECT_EQ(o.serials.never_reached, 0);
  ASSERT_EQ(o.pareto.size(), 1u);
  EXPECT_EQ(o.pareto[0].row, "Ethernet");
  ASSERT_EQ(o.pareto[0].messages.size(), 1u);
  EXPECT_EQ(o.pareto[0].messages[0], std::make_pair(std::string("Error : no link"), 1));
  // A period of the last day alone counts only its run.
  o = index.Overview(DayOf(kDay0) + 2, DayOf(kDay0) + 2);
  EXPECT_EQ(o.runs_in_period, 1);
  EXPECT_EQ(o.serials.in_period, 0);
  EXPECT_TRUE(o.pareto.empty());

  RunFilter filter;
  filter.from_day = DayOf(kDay0);
  filter.to_day = DayOf(kDay0) + 2;
  filter.passed = false;
  RunList list = index.Runs(filter, 0, 10);
  ASSERT_EQ(list.matching, 1);
  EXPECT_EQ(list.runs[0].run.duration_s, -1);  // a station's own report says no duration
  EXPECT_EQ(list.runs[0].station, "10.0.0.7");
  EXPECT_EQ(list.runs[0].failing, std::vector<std::string>{"Ethernet"});
  filter.passed.reset();
  list = index.Runs(filter, 1, 1);  // the second stored last alone (newest first, as stored)
  EXPECT_EQ(list.matching, 3);
  ASSERT_EQ(list.runs.size(), 1u);
  EXPECT_EQ(list.runs[0].run.time, kDay0 + 100);
}

TEST_F(ViewFiguresTest, MeasurementsAreReadInRunOrderPerJigAndPeriod) {
  // Jig 3 drifts down one step a run; its runs are stored out of time order. Jig 4 is steady.
  const double drift[] = {5.00, 4.96, 4.92, 4.88, 4.84, 4.80};
  const int order[] = {2, 0, 5, 1, 4, 3};
  for (int i : order) {
    Measured("00000000000000a" + std::to_string(i), kDay0 + 86400 + i * 600, "3", drift[i]);
  }
  for (int i = 0; i < 6; ++i) {
    Measured("00000000000000b" + std::to_string(i), kDay0 + 86400 + i * 600, "4",
             i % 2 ? 5.01 : 4.99);
  }
  Measured("00000000000000c0", kDay0, "3", 9.0);  // a day earlier, outside the period below
  MeasurementIndex index(db_.get());
  ASSERT_TRUE(index.Refresh());
  const int64_t day1 = DayOf(kDay0) + 1;
  std::vector<SeriesFigures> series = index.Series("supply.vs", day1, day1);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].jig, "3");
  ASSERT_EQ(series[0].recent.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(series[0].recent[i].value, drift[i]) << i;
  EXPECT_EQ(series[0].moments.n, 6);
  EXPECT_NEAR(series[0].moments.mean, 4.90, 1e-12);
  EXPECT_EQ(series[0].drift.rule, DriftRule::kTrend);
  EXPECT_EQ(series[0].alarm.find("6 in a row falling, toward the low limit"), 0u)
      << series[0].alarm;
  EXPECT_EQ(series[1].alarm, "");
  // With the earlier day in the period the mean moves and the day's value counts.
  series = index.Series("supply.vs", day1 - 1, day1, std::string("3"));
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].moments.n, 7);
  const std::vector<SeriesFigures> alarms = index.Alarms(day1, day1);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].jig, "3");
  EXPECT_TRUE(index.Series("no.such", day1, day1).empty());
  // The run list shows how long an imported run took (its record's start to end).
  RunIndex runs(db_.get(), {470010002, 470019999}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  ASSERT_TRUE(runs.Refresh());
  RunFilter all;
  all.from_day = day1 - 1;
  all.to_day = day1;
  const RunList list = runs.Runs(all, 0, 100);
  ASSERT_EQ(list.matching, 13);
  for (const RunListEntry& e : list.runs) EXPECT_EQ(e.run.duration_s, 30);
  const std::string csv =
      MeasurementCsvText(index.Series("supply.vs", day1, day1, std::string("4")));
  EXPECT_EQ(csv.rfind("name,jig,time,serial,value,low,high\r\nsupply.vs,4,2026-12-19T00:00:00Z,"
                      "470010002,4.9900000000000002,4.2,5.5\r\n",
                      0),
            0u)
      << csv;
}

}  // namespace
}  // namespace tktest
