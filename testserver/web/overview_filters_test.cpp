// The overview's run list as a manager uses it: filters by bench, verdict, station address,
// serial and period, paging, the station's address and the run's duration, the failure
// messages of the Pareto, today's yields, and the CSV exports with every field a station
// fills quoted and kept from being run as a spreadsheet formula. Runs on both stores.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/failing_sql_backend.h"
#include "testing/server_databases.h"
#include "testing/web_view_fixture.h"
#include "testserver/store/database.h"
#include "testserver/web/csv_export.h"
#include "testserver/web/http_view.h"
#include "testserver/web/view_index.h"
#include "testserver/web/view_pages.h"

namespace tktest {
namespace {

using testing_support::ServerBackend;

// The table pins two steps and their order. A leading =, +, -, @ or tab first gets an apostrophe,
// then a comma, double quote, CR or LF in the text puts the whole field in quotes with inner
// quotes doubled. So =1,"2" plus a newline becomes '=1,"2" and then "'=1,""2""", with the
// apostrophe inside the quotes. A tab alone asks for the apostrophe but not for quotes.
TEST(CsvExportTest, AFieldIsQuotedWhereItMustAndNeverRunsAsAFormula) {
  const struct {
    const char* text;
    const char* field;
  } kCases[] = {
      {"TKTestZ5 0.64", "TKTestZ5 0.64"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"=1,\"2\"\n", "\"'=1,\"\"2\"\"\n\""},
      {"a=b", "a=b"},  // only a leading sign starts a formula
  };
  for (const auto& c : kCases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;
}

TEST(CsvExportTest, ARunsLineHoldsItsFieldsInOrderWithTheServersOwnNumbersAsTheyAre) {
  ListedRun r;
  r.run.id = 7;
  r.run.time = 1765360800;  // 2025-12-10T10:00:00Z
  r.run.bench = Bench::kCalibration;
  r.run.serial = 470010002;
  r.run.passed = false;
  r.run.duration = 83;
  r.station = "=cmd|' /C calc'!A0";
  r.address = "10.0.0.11";
  // The failing rows are joined with "; " into one field before quoting, so the comma and quotes
  // in the second name make the joined text quoted as a whole.
  r.failing = {"DAC Test", "Row, \"two\""};
  ListedRun unknown = r;
  // A duration of -1 stands for not known and must come out as an empty field, not as the number.
  // The empty failing list likewise leaves the last field empty, which gives the ",," before the
  // line end.
  unknown.run.duration = -1;
  unknown.failing.clear();
  unknown.station = "plain";
  EXPECT_EQ(RunsCsv({r, unknown}),
            "id,time,bench,serial,verdict,station_address,station,duration_s,failing_rows\r\n"
            "7,2025-12-10T10:00:00Z,calibration,470010002,Failed,10.0.0.11,'=cmd|' /C "
            "calc'!A0,83,\"DAC Test; Row, \"\"two\"\"\"\r\n"
            "7,2025-12-10T10:00:00Z,calibration,470010002,Failed,10.0.0.11,plain,,\r\n");
  // The jig, the upper limit and the nominal value are left unset on purpose: each must still
  // leave its empty place, so that the columns after it do not shift.
  StoredMeasurement m;
  m.report = 3;
  m.time = 1765360800;
  m.day = "2025-12-10";
  m.bench = "tktest_final";
  m.serial = 470010002;
  m.station = "-10.0.0.12";
  m.name = "supply.vs";
  m.unit = "V";
  m.value = -0.25;
  m.low = -1;
  EXPECT_EQ(MeasurementsCsv({m}),
            "run,time,day,bench,serial,station_address,jig,name,unit,value,low,high,nominal\r\n"
            "3,2025-12-10T10:00:00Z,2025-12-10,tktest_final,470010002,'-10.0.0.12,,supply.vs,V,"
            "-0.25,-1,,\r\n");
}

TEST(StationAddressTest, APeersPortIsLeftOutAndAnyOtherPeerKept) {
  const struct {
    const char* peer;
    const char* address;
  } kCases[] = {
      {"10.0.0.11:50000", "10.0.0.11"},
      {"127.0.0.1:1", "127.0.0.1"},
      {"[::1]:5000", "::1"},
      {"import", "import"},
      {"/srv/records:x", "/srv/records:x"},
      {"::1", "::1"},
      {"10.0.0.11:", "10.0.0.11:"},
      {"host:80", "host:80"},
  };
  for (const auto& c : kCases) EXPECT_EQ(StationAddress(c.peer), c.address) << c.peer;
}

// The sessions opened in these tests give this same station name, so runs can be told apart by the
// peer address alone, which is what the station filter works on.
constexpr const char* kFilterStation = "TKTestZ5 0.64 TKTJ:00001702";

// Fixture for the tests that run once per store. A test first puts runs into the store through
// db_, then either starts the view and asks it through Answer, or builds a RunIndex of its own on
// the same store when it needs to choose which day counts as today.
class OverviewFiltersTest : public testing_support::WebViewFixture {
 protected:
  OverviewFiltersTest() : WebViewFixture("overview_filters_test", "server") {}
  // With no store ready the setup stops early and day0_ keeps its 0. Otherwise day0_ is the day
  // number of 2026-12-10, the day from which the tests count their times and periods.
  void SetUp() override {
    WebViewFixture::SetUp();
    if (!StoreReady()) return;
    day0_ = *ParseDay("2026-12-10");
  }

  // A station's run: it logs in at login, is handed a serial and reports at time.
  uint64_t StationRun(const std::string& peer, const char* kind, int64_t login, int64_t time,
                      std::vector<std::string> lines, uint64_t serial = 0) {
    // Each call opens a session of its own, so a run's duration counts from its login. A serial of
    // 0 asks the store for the next one from the pool; any other value skips the allocation and
    // makes the run a retest of that device. The serial is returned so that a caller can pass it
    // in again.
    int64_t s = 0;
    EXPECT_TRUE(db_->StartSession(kFilterStation, peer, login, &s));
    if (serial == 0) {
      EXPECT_EQ(db_->AllocateSerial(s, {470010002, 480010000}, login, &serial), AllocResult::kOk);
    }
    std::string body;
    // The report body is the same lines joined by semicolons, with none before the first, so that
    // body and lines describe one and the same report.
    for (const std::string& l : lines) body += (body.empty() ? "" : ";") + l;
    EXPECT_TRUE(db_->StoreReport(s, kind, serial, body, lines, time));
    return serial;
  }

  void StartView() {
    view_ = std::make_unique<HttpView>(HttpViewConfig{}, db_.get());
    std::string error;
    ASSERT_TRUE(view_->Start(&error)) << error;
  }
  // The query is taken by value because the period is appended to it. The three days cover what
  // Fill stores, so a test that wants another period has to call Answer itself. The status is
  // checked with EXPECT because a function that returns a value cannot use the ASSERT macros, and
  // the body is parsed whatever the status was.
  nlohmann::json Overview(WebFields query, int expected = 200) {
    query.emplace_back("from", "2026-12-10");
    query.emplace_back("to", "2026-12-12");
    const WebResponse r = Answer("/api/overview", query);
    EXPECT_EQ(r.status, expected) << r.body;
    return nlohmann::json::parse(r.body);
  }

  // 120 calibration runs on 2026-12-10 and -11 from two stations (every third fails its DAC
  // row with one of two messages), then a final-test run of the first device.
  void Fill() {
    // Day numbers times 86400 give seconds, so this is 08:00 UTC on the first day.
    const int64_t t0 = day0_ * 86400 + 8 * 3600;
    for (int i = 0; i < 120; ++i) {
      // Runs are five minutes apart and the second sixty fall a day later. Run 59 logs in at 12:55
      // on the 10th and run 60 at 13:00 on the 11th; run 119 logs in at 17:55, so no run crosses
      // midnight and the split is 60 and 60.
      const int64_t login = t0 + (i < 60 ? 0 : 86400) + i * 300;
      std::vector<std::string> lines = {"Open Tarvik : Passed : Tarvik Z5 Found"};
      // Multiples of three fail, which makes 40 of 120. The even ones among them report DAC0 and
      // the odd ones DAC1, 20 each. The counts expected in the tests below follow from this
      // arithmetic, so a change here has to be carried through to them.
      lines.push_back(
          i % 3 == 0 ? (i % 2 == 0 ? "DAC Test : Error : DAC0 low" : "DAC Test : Error : DAC1 high")
                     : "DAC Test : Passed : All tests passed.");
      const uint64_t serial =
          StationRun(i % 4 == 0 ? "10.0.0.12:4000" : "10.0.0.11:" + std::to_string(5000 + i),
                     "test", login, login + 100 + i, lines);
      if (i == 0) first_ = serial;
    }
    // This run reuses the first device's serial, which is why a search for that serial finds two
    // runs. Its kind is "qtest", yet the tests expect it under the final bench and none under
    // quick. It is also the only run on the third day.
    StationRun("10.0.0.13:6000", "qtest", t0 + 2 * 86400, t0 + 2 * 86400 + 30,
               {"Connect to TKTest Server : Passed : ok"}, first_);
  }

  // Counted in days since 1970-01-01, as its use with 86400 shows.
  int64_t day0_ = 0;
  // Serial handed to the first run of Fill; it is 0 until Fill has run.
  uint64_t first_ = 0;
};

// The expected numbers come from the pattern in Fill: 80 calibration runs passed, and the one
// final run makes it 81. An empty value means no filter at all, so the last case finds the same
// 121 runs as the empty query.
TEST_P(OverviewFiltersTest, EachFilterAndTheirSumKeepOnlyTheRunsThatMatch) {
  Fill();
  StartView();
  const struct {
    WebFields query;
    int matching;
  } kCases[] = {
      {{}, 121},
      {{{"bench", "calibration"}}, 120},
      {{{"bench", "final"}}, 1},
      {{{"bench", "quick"}}, 0},
      {{{"verdict", "failed"}}, 40},
      {{{"verdict", "passed"}}, 81},
      {{{"station", "10.0.0.12"}}, 30},
      {{{"station", "10.0.0.12"}, {"verdict", "failed"}}, 10},  // i % 12 == 0
      {{{"station", "10.0.0.1"}}, 0},                           // an address, not a prefix
      {{{"serial", std::to_string(470010002)}}, 2},
      {{{"serial", " 0010002 "}}, 2},  // the last digits, blanks around them dropped
      {{{"serial", "98765"}}, 0},
      {{{"bench", ""}, {"verdict", ""}, {"station", ""}, {"serial", ""}}, 121},
  };
  // Two things are checked for each query: the total count, which spans all pages, and the runs on
  // the first page, which must carry the value asked for. The count alone would not notice a
  // filter that picked the right number of wrong runs.
  for (const auto& c : kCases) {
    const nlohmann::json o = Overview(c.query);
    EXPECT_EQ(o["runs"]["matching"], c.matching) << nlohmann::json(c.query).dump();
    for (const auto& run : o["runs"]["items"]) {
      for (const auto& [name, value] : c.query) {
        if (value.empty()) continue;
        if (name == "bench") {
          EXPECT_EQ(run["bench"], value);
        } else if (name == "verdict") {
          EXPECT_EQ(run["verdict"], value == "passed" ? "Passed" : "Failed");
        } else if (name == "station") {
          EXPECT_EQ(run["station_address"], value);
        }
      }
    }
  }
  // The period narrows the list too; the figures of the period do not depend on the filter.
  WebFields one_day = {{"from", "2026-12-11"}, {"to", "2026-12-11"}, {"verdict", "failed"}};
  // Answer is called directly because the Overview helper would append its own three-day period to
  // this query.
  const WebResponse r = Answer("/api/overview", one_day);
  ASSERT_EQ(r.status, 200);
  const nlohmann::json o = nlohmann::json::parse(r.body);
  // The 11th holds runs 60 to 119, of which 20 are multiples of three and failed. The period
  // figure below stays at 60 because the verdict filter narrows the list and not the figures.
  EXPECT_EQ(o["runs"]["matching"], 20);
  EXPECT_EQ(o["runs_in_period"], 60);
  // A filter the view does not know is refused with what to send.
  for (const WebFields& bad :
       {WebFields{{"bench", "cal"}}, WebFields{{"verdict", "ok"}}, WebFields{{"serial", "47x"}},
        WebFields{{"page", "0"}}, WebFields{{"page", "-1"}},
        WebFields{{"station", std::string(300, 'a')}}}) {
    // Each of these must be answered with status 400 and an error text rather than with an empty
    // list. Page 0 and -1 are refused here, while a page past the end is answered with the last
    // page, as the paging test shows.
    const WebResponse refused = Answer("/api/overview", bad);
    EXPECT_EQ(refused.status, 400) << bad[0].first << "=" << bad[0].second;
    EXPECT_NE(refused.body.find("\"error\""), std::string::npos);
  }
}

// The 121 runs split into 50, 50 and 21. The ids of the three pages are collected in one list, so
// that the borders between pages are checked as well as the pages themselves.
TEST_P(OverviewFiltersTest, PagesHoldFiftyRunsNewestFirstWithLinksToTheirNeighbours) {
  Fill();
  StartView();
  std::vector<int64_t> ids;
  for (int page = 1; page <= 3; ++page) {
    const nlohmann::json o = Overview({{"page", std::to_string(page)}});
    EXPECT_EQ(o["runs"]["page"], page);
    EXPECT_EQ(o["runs"]["pages"], 3);
    EXPECT_EQ(o["runs"]["items"].size(), page < 3 ? 50u : 21u);
    for (const auto& run : o["runs"]["items"]) ids.push_back(run["id"]);
  }
  ASSERT_EQ(ids.size(), 121u);
  // Strictly falling ids over the joined pages show in one pass that the order is newest first and
  // that no run appears twice where one page ends and the next begins. Together with the count of
  // 121, none is missing either.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i - 1], ids[i]) << i;
  // Past the end: the last page.
  const nlohmann::json last = Overview({{"page", "99"}});
  EXPECT_EQ(last["runs"]["page"], 3);
  EXPECT_EQ(last["runs"]["items"].size(), 21u);

  // The page links keep the filters.
  const WebResponse html = Answer(
      "/", {{"from", "2026-12-10"}, {"to", "2026-12-12"}, {"station", "10.0.0.11"}, {"page", "2"}});
  ASSERT_EQ(html.status, 200);
  // 90 runs at 50 a page make two pages, so page 2 is the last and must offer a link to newer runs
  // but none to older ones.
  EXPECT_NE(html.body.find("Page 2 of 2"), std::string::npos) << "90 runs from 10.0.0.11";
  // The ampersands must be escaped as &amp; because the link stands in an HTML attribute. The link
  // repeats the period and the station, otherwise following it would lose the filter.
  EXPECT_NE(html.body.find("href=\"/?from=2026-12-10&amp;to=2026-12-12&amp;station=10.0.0.11&amp;"
                           "page=1\">newer</a>"),
            std::string::npos);
  EXPECT_EQ(html.body.find(">older</a>"), std::string::npos);
  // The page renews itself each minute through this tag, so it needs no script, which the next
  // check pins.
  EXPECT_NE(html.body.find("<meta http-equiv=\"refresh\" content=\"60\">"), std::string::npos);
  EXPECT_EQ(html.body.find("<script"), std::string::npos);
}

// A duration is worked out in three ways here: from the login for the first report of a session
// (95 s), from the report before it for a later one (3700 s), and from the record's own start and
// end for an import (42 s).
TEST_P(OverviewFiltersTest, ARunShowsItsStationsAddressAndHowLongItTook) {
  const int64_t t0 = day0_ * 86400 + 8 * 3600;
  // Two reports in one session: the second lasts from the first.
  int64_t s = 0;
  ASSERT_TRUE(db_->StartSession(kFilterStation, "10.0.0.11:50000", t0, &s));
  ASSERT_TRUE(
      db_->StoreReport(s, "test", 470010002, "A : Passed : ok", {"A : Passed : ok"}, t0 + 95));
  ASSERT_TRUE(db_->StoreReport(s, "test", 470010003, "A : Passed : ok", {"A : Passed : ok"},
                               t0 + 95 + 3700));
  // An imported record knows when it began.
  ImportedRun run;
  run.run_id = "00000000000000a1";
  run.program = "tktest_quick";
  run.kind = "qtest";
  run.serial = 470010002;
  run.start = t0 + 100;
  run.end = t0 + 100 + 42;
  run.verdict = "Passed";
  run.lines = {"Open Tarvik : Passed : ok"};
  run.body = run.lines[0];
  // The store time, t0 + 5000, lies far from the run's own times, so a duration taken from it
  // instead of from start and end would show at once. No peer is given, and the run is then listed
  // under the address "import".
  ASSERT_EQ(db_->ImportRun(run, "r.json", "{}", t0 + 5000), ImportResult::kStored);
  StartView();
  const nlohmann::json o = Overview({});
  const nlohmann::json& items = o["runs"]["items"];
  ASSERT_EQ(items.size(), 3u);
  // Newest first by id: the import, then the two station reports.
  EXPECT_EQ(items[0]["station_address"], "import");
  EXPECT_EQ(items[0]["duration_s"], 42);
  EXPECT_EQ(items[1]["station_address"], "10.0.0.11");
  EXPECT_EQ(items[1]["duration_s"], 3700);
  EXPECT_EQ(items[2]["duration_s"], 95);
  EXPECT_EQ(items[2]["station"], kFilterStation);
  EXPECT_EQ(o["station_addresses"], nlohmann::json({"10.0.0.11", "import"}));
  // The text keeps its two largest units: 3700 s is 1 h, 1 min and 40 s, and the 40 s are dropped.
  // A negative duration is shown as a dash, matching the empty CSV field.
  EXPECT_EQ(DurationText(95), "1 min 35 s");
  EXPECT_EQ(DurationText(3700), "1 h 1 min");
  EXPECT_EQ(DurationText(-1), "&ndash;");
}

// The test takes a current database back to an older schema by hand, opens it again and checks
// that the upgrade restores the tables and indexes, keeps the earlier run, and stores new runs
// with their times.
TEST_P(OverviewFiltersTest, ADatabaseMadeBeforeRunTimesWereKeptOpensWithItsRuns) {
  const int64_t t0 = day0_ * 86400 + 8 * 3600;
  // Both runs differ only in id and start and last 42 s each, so a difference in the shown
  // durations can come only from when they were stored.
  auto import_run = [&](const char* id, int64_t start) {
    ImportedRun run;
    run.run_id = id;
    run.program = "tktest_quick";
    run.kind = "qtest";
    run.serial = 470010002;
    run.start = start;
    run.end = start + 42;
    run.verdict = "Passed";
    run.lines = {"Open Tarvik : Passed : ok"};
    run.body = run.lines[0];
    ASSERT_EQ(db_->ImportRun(run, "r.json", "{}", t0 + 5000), ImportResult::kStored);
  };
  import_run("00000000000000c1", t0);
  // As the database was before its schema's fifth step (and the steps after it, the seventh
  // indexing the measurements for their export).
  db_.reset();
  std::string error;
  // Deleting the version rows is what makes the next Open take the database for an old one and run
  // the later steps again. The tables and indexes those steps create must be dropped along with
  // them. A new schema step that creates something needs its DROP added here. The store was closed
  // above, so nothing is open on it through db_ meanwhile.
  ASSERT_TRUE(database_.Exec(
      "DROP TABLE run_times; DROP TABLE attached_runs; DROP INDEX imported_runs_by_report; "
      "DROP INDEX measurements_by_day_bench; DROP INDEX measurements_by_day_station; "
      "DELETE FROM schema_version WHERE version >= 5;",
      &error))
      << error;
  db_ = Database::Open(database_.where(), &error);
  ASSERT_NE(db_, nullptr) << error;
  std::vector<std::vector<std::string>> rows;
  // Each store lists its indexes in its own catalog. On PostgreSQL the query is held to the test's
  // schema, since pg_indexes covers every schema of the database.
  ASSERT_TRUE(database_.Query(GetParam() == ServerBackend::kSqlite
                                  ? "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                    "name LIKE 'measurements_by_day_%' ORDER BY name"
                                  : "SELECT indexname FROM pg_indexes WHERE schemaname = '" +
                                        database_.schema() +
                                        "' AND indexname LIKE 'measurements_by_day_%' ORDER "
                                        "BY indexname",
                              &rows, &error))
      << error;
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"measurements_by_day_bench"},
                                                         {"measurements_by_day_station"}}));
  // Stored after the upgrade, so its times are kept and it shows 42 s. The first run's row in
  // run_times went with the dropped table, so its duration must read as null and not as 0.
  import_run("00000000000000c2", t0 + 100);
  StartView();
  const nlohmann::json items = Overview({})["runs"]["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["duration_s"], 42);
  EXPECT_TRUE(items[1]["duration_s"].is_null());  // its start was not kept: not known
}

TEST_P(OverviewFiltersTest, TheParetoNamesEachRowsMessagesAndTodayItsYields) {
  Fill();
  StartView();
  const nlohmann::json o = Overview({});
  ASSERT_EQ(o["pareto"].size(), 1u);
  EXPECT_EQ(o["pareto"][0]["row"], "DAC Test");
  EXPECT_EQ(o["pareto"][0]["failures"], 40);
  // A message is what follows the row's name, verdict word included. The two counts of 20 add up
  // to the row's 40 failures.
  EXPECT_EQ(o["pareto"][0]["messages"],
            nlohmann::json({{{"message", "Error : DAC0 low"}, {"failures", 20}},
                            {{"message", "Error : DAC1 high"}, {"failures", 20}}}));
  // The page's today is the server's clock; through the index alone today is fixed: on
  // 2026-12-11, 60 calibration runs of 60 devices, 40 passed.
  RunIndex index(db_.get(), {470010002, 480010000}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  ASSERT_TRUE(index.Refresh());
  // The last argument is the day taken as today and is independent of the period: the same three
  // days are asked for twice here, once with the 11th as today and once with the 12th. The empty
  // braces and the 1 are no filter and the first page.
  const OverviewFigures day1 = index.Overview(day0_, day0_ + 2, {}, 1, day0_ + 1);
  const BenchToday& cal = day1.today_benches[static_cast<size_t>(Bench::kCalibration)];
  EXPECT_EQ(cal.runs, 60);
  EXPECT_EQ(cal.devices, 60);
  EXPECT_EQ(cal.devices_passed, 40);
  // The devices of the 11th got fresh serials, so each one's first run is also its only run, and
  // the first-run figures equal the device figures.
  EXPECT_EQ(cal.first_runs, 60);
  EXPECT_EQ(cal.first_passed, 40);
  const OverviewFigures day2 = index.Overview(day0_, day0_ + 2, {}, 1, day0_ + 2);
  EXPECT_EQ(day2.today_benches[static_cast<size_t>(Bench::kFinal)].devices_passed, 1);
  EXPECT_EQ(day2.today_benches[static_cast<size_t>(Bench::kCalibration)].runs, 0);
}

// Two devices with opposite histories keep the two yields apart. Device a fails and then passes,
// so it counts for the final yield but not for the first-run yield; device b passes and then
// fails, so it counts the other way round. Both figures are 1, from different devices.
TEST_P(OverviewFiltersTest, TheFinalYieldCountsADeviceByItsLastRunOfTheDay) {
  const int64_t t0 = day0_ * 86400 + 8 * 3600;
  const std::vector<std::string> fail = {"DAC Test : Error : low"};
  const std::vector<std::string> pass = {"DAC Test : Passed : ok"};
  const uint64_t a = StationRun("10.0.0.11:1", "test", t0, t0 + 10, fail);
  StationRun("10.0.0.11:2", "test", t0 + 20, t0 + 30, pass, a);  // retested, passed
  const uint64_t b = StationRun("10.0.0.11:3", "test", t0 + 40, t0 + 50, pass);
  StationRun("10.0.0.11:4", "test", t0 + 60, t0 + 70, fail, b);  // passed, then failed
  RunIndex index(db_.get(), {470010002, 480010000}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  ASSERT_TRUE(index.Refresh());
  const BenchToday t = index.Overview(day0_, day0_, {}, 1, day0_)
                           .today_benches[static_cast<size_t>(Bench::kCalibration)];
  EXPECT_EQ(t.runs, 4);
  EXPECT_EQ(t.devices, 2);
  EXPECT_EQ(t.devices_passed, 1);  // a
  EXPECT_EQ(t.first_passed, 1);    // b
}

// Follows serials from being handed out to being reported. A serial counts as never reached from
// its allocation until a report carries it, and the index must pick up both changes on a later
// Refresh without counting anything twice.
TEST_P(OverviewFiltersTest, ValuesHandedOutAfterAPageWasReadAreCountedOnceAndLeaveWhenReached) {
  Fill();
  RunIndex index(db_.get(), {470010002, 480010000}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  ASSERT_TRUE(index.Refresh());
  const int64_t t = day0_ * 86400 + 2 * 86400 + 9 * 3600;
  OverviewFigures before = index.Overview(day0_, day0_ + 2);
  // Fill allocated one serial for each of its 120 calibration runs and reported them all. Its
  // final run reused the first serial and adds nothing.
  EXPECT_EQ(before.serials.used, 120u);
  EXPECT_EQ(before.serials.never_reached, 0);
  int64_t s = 0;
  ASSERT_TRUE(db_->StartSession(kFilterStation, "10.0.0.14:1", t, &s));
  uint64_t v1 = 0, v2 = 0, outside = 0;
  ASSERT_EQ(db_->AllocateSerial(s, {470010002, 480010000}, t, &v1), AllocResult::kOk);
  ASSERT_EQ(db_->AllocateSerial(s, {470010002, 480010000}, t + 1, &v2), AllocResult::kOk);
  // Another server's pool, below the view's.
  ASSERT_EQ(db_->AllocateSerial(s, {100, 200}, t + 2, &outside), AllocResult::kOk);
  ASSERT_TRUE(index.Refresh());
  ASSERT_TRUE(index.Refresh());  // read twice, counted once
  OverviewFigures after = index.Overview(day0_, day0_ + 2);
  // The serial from the other pool is left out of the pool's use, hence 120 + 2, but it does count
  // among those handed out in the period, hence 120 + 3, and among those not reached.
  EXPECT_EQ(after.serials.used, 122u);
  EXPECT_EQ(after.serials.in_period, 123);
  EXPECT_EQ(after.serials.per_day_counts[day0_ + 2], 3);
  EXPECT_EQ(after.serials.never_reached, 3);
  ASSERT_EQ(after.serials.never_reached_latest.size(), 3u);
  // The latest allocation comes first: outside, then v2, then v1. Once v2 is reported below, v1
  // moves up into its place at index 1.
  EXPECT_EQ(after.serials.never_reached_latest[0].value, outside);
  EXPECT_EQ(after.serials.never_reached_latest[1].value, v2);
  ASSERT_TRUE(db_->StoreReport(s, "test", v2, "A : Passed : ok", {"A : Passed : ok"}, t + 50));
  ASSERT_TRUE(index.Refresh());
  after = index.Overview(day0_, day0_ + 2);
  EXPECT_EQ(after.serials.never_reached, 2);
  EXPECT_EQ(after.serials.never_reached_latest[1].value, v1);
}

// One store serves both exports. The imported run passed and came from another peer, so it must
// stay out of the filtered run list, yet its single measurement is the row looked for in the
// second export.
TEST_P(OverviewFiltersTest, TheCsvExportsHoldTheFilteredRunsAndTheirMeasurements) {
  Fill();
  const int64_t t0 = day0_ * 86400 + 8 * 3600;
  ImportedRun run;
  run.run_id = "00000000000000b2";
  run.program = "tktest_final";
  run.kind = "qtest";
  run.serial = first_;
  run.start = t0 + 10;
  run.end = t0 + 20;
  run.verdict = "Passed";
  run.lines = {"Connect to TKTest Server : Passed : ok"};
  run.body = run.lines[0];
  run.jig = "1702";
  // The members are name, unit, value, low, high and nominal, in the order the export line shows
  // them. The nominal 5.0 is written as 5.
  run.measurements = {{"supply.vs", "V", 5.01, 4.75, 5.25, 5.0}};
  // The peer is chosen to need the whole treatment in the export: the leading = gets an
  // apostrophe, and the comma and quotes put the field in quotes.
  ASSERT_EQ(db_->ImportRun(run, "r.json", "{}", t0 + 30, "=/srv/records,\"a\""),
            ImportResult::kStored);
  StartView();
  const WebResponse csv = Answer("/runs.csv", {{"from", "2026-12-10"},
                                               {"to", "2026-12-12"},
                                               {"station", "10.0.0.12"},
                                               {"verdict", "failed"}});
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.type, "text/csv; charset=utf-8");
  size_t lines = 0;
  // Counts line ends; stepping by two moves past the pair just found. This counts lines correctly
  // because no field of these runs contains a line break.
  for (size_t at = 0; (at = csv.body.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 11u) << csv.body;  // the header and 10 runs
  EXPECT_NE(csv.body.find(",calibration,"), std::string::npos);
  EXPECT_EQ(csv.body.find(",Passed,"), std::string::npos);
  bool attachment = false;
  for (const auto& [name, value] : csv.headers) {
    attachment =
        attachment || (name == "Content-Disposition" &&
                       value == "attachment; filename=\"runs-2026-12-10-to-2026-12-12.csv\"");
  }
  EXPECT_TRUE(attachment);

  const WebResponse m = Answer("/measurements.csv",
                               {{"from", "2026-12-10"}, {"to", "2026-12-12"}, {"bench", "final"}});
  ASSERT_EQ(m.status, 200) << m.body;
  std::string body;
  // The measurements may come as a stream rather than as a finished body, so they have to be
  // collected before they can be searched.
  ASSERT_TRUE(WholeBody(m, &body));
  EXPECT_NE(body.find(",tktest_final," + std::to_string(first_) +
                      ",\"'=/srv/records,\"\"a\"\"\",1702,supply.vs,V,5.01,4.75,5.25,5\r\n"),
            std::string::npos)
      << body;
  bool named = false;
  for (const auto& [name, value] : m.headers) {
    named =
        named || (name == "Content-Disposition" &&
                  value == "attachment; filename=\"measurements-2026-12-10-to-2026-12-12.csv\"");
  }
  EXPECT_TRUE(named);
  const WebResponse none = Answer(
      "/measurements.csv", {{"from", "2026-12-10"}, {"to", "2026-12-12"}, {"bench", "quick"}});
  ASSERT_TRUE(WholeBody(none, &body));
  // A filter that matches nothing still gives a proper CSV, made of the header line alone.
  EXPECT_EQ(body, kMeasurementsCsvHeader);
}

// Runs with measurements from many kinds of peers, serials and verdicts, over two days whose
// rows are stored out of day order: what the export must pick out of them.
class MeasurementsExportTest : public OverviewFiltersTest {
 protected:
  // A run record of program with n measurements (unit "P" or "F": its verdict), stored from
  // peer; its day is day0_ + day.
  void ImportRun(const std::string& program, uint64_t serial, int day, bool passed,
                 const std::string& peer, int n = 2) {
    // The counter moves each run on by a minute from 09:00, which gives every run a time of its
    // own. The largest use here is 130 steps, ending at 11:10, so the rows stay on the intended
    // day.
    const int64_t t = (day0_ + day) * 86400 + 9 * 3600 + (++runs_) * 60;
    ImportedRun run;
    char id[17];
    // Sixteen hex digits and the closing zero fill the 17 bytes exactly. The id comes from the
    // same counter, so no two records of a test share one.
    std::snprintf(id, sizeof id, "%016x", runs_);
    run.run_id = id;
    run.program = program;
    run.kind = program == "tktest_quick" ? "qtest" : "test";
    run.serial = serial;
    run.start = t - 30;
    run.end = t;
    run.verdict = passed ? "Passed" : "Failed";
    run.lines = {passed ? "Open Tarvik : Passed : ok" : "DAC Test : Error : low"};
    run.body = run.lines[0];
    for (int i = 0; i < n; ++i) {
      // The unit carries the run's verdict into each row, because a stored measurement has no
      // verdict of its own. Expected relies on this to judge the verdict filter without looking at
      // the runs.
      run.measurements.push_back(
          {"m." + std::to_string(i), passed ? "P" : "F", 5.0 + i, 4.0, 6.0, 5.0});
    }
    ASSERT_EQ(db_->ImportRun(run, "r.json", "{}", t + 5, peer), ImportResult::kStored);
  }
  // A calibration set's two points, from a station connected from peer.
  void Calibrate(uint64_t serial, int day, const std::string& peer) {
    const int64_t t = (day0_ + day) * 86400 + 9 * 3600 + (++runs_) * 60;
    int64_t s = 0;
    ASSERT_TRUE(db_->StartSession(kFilterStation, peer, t, &s));
    // A set has 41 places, of which just two are given real names and values here; the others are
    // filled with a placeholder name.
    std::vector<CalPoint> points(41, CalPoint{"unknown slot", "0", 0});
    points[0] = {"HS 10.0V PSlope", "0.000316", 0.000316};
    points[33] = {"DAC0 Offset", "12.5", 12.5};
    ASSERT_TRUE(db_->StoreCal(s, serial, points, t));
  }
  // Hides the Fill of the base class. Nine peers and seven serials on two days give 126 runs with
  // two rows each, plus four calibration sets. The bench goes by k % 3 and the verdict by k % 4;
  // as 3 and 4 share no factor, each bench gets both passed and failed runs.
  void Fill() {
    const std::vector<std::string> peers = {"10.0.0.7:50000", "10.0.0.7",   "10.0.0.70:1",
                                            "10.0.0.7:abc",   "[::1]:5000", "::1",
                                            "import",         "10.0.0.8:7", "10.0.0.7:50001"};
    // Chosen for matching by last digits: two serials end in 0010002, 10002 is too short for that,
    // 2 is a single digit, and the last one is the largest unsigned 64-bit value, which a signed
    // column cannot hold as it is.
    const std::vector<uint64_t> serials = {
        470010002, 470010012, 1470010002, 10002, 2, 470010003, 18446744073709551615ULL};
    const char* const programs[] = {"tktest_cal", "tktest_final", "tktest_quick"};
    // Day 1 first, then day 0: ids do not follow the days.
    int k = 0;
    for (int day : {1, 0}) {
      for (const std::string& peer : peers) {
        for (uint64_t serial : serials) {
          ImportRun(programs[k % 3], serial, day, k % 4 != 0, peer);
          ++k;
        }
      }
      Calibrate(470010002, day, "10.0.0.7:40000");
      Calibrate(470010012, day, "[::1]:40000");
    }
  }
  // What the export must hold for the query, judged from every stored row on its own.
  std::string Expected(const WebFields& query, const std::string& from, const std::string& to) {
    // A second, plain way to the answer: it reads the days' rows without a filter and tests each
    // in C++, so that the filtering done by the export is compared with something independent of
    // it. The row limit lies far above what the tests store.
    bool ok = false;
    std::vector<StoredMeasurement> kept;
    for (const StoredMeasurement& m : db_->MeasurementsOfDays(from, to, 1000000, &ok)) {
      bool keep = true;
      for (const auto& [name, value] : query) {
        if (name == "bench") {
          keep = keep && m.bench == (value == "calibration" ? "tktest_cal" : "tktest_" + value);
        } else if (name == "station") {
          keep = keep && StationAddress(m.station) == value;
        } else if (name == "serial") {
          const std::string serial = std::to_string(m.serial);
          // The length check must come first: for a shorter serial the subtraction would wrap
          // around and substr would throw. With "0010002", 470010002 is cut to its last seven
          // digits and matches, while 10002 is ruled out by its length.
          keep = keep && serial.size() >= value.size() &&
                 serial.substr(serial.size() - value.size()) == value;
        } else if (name == "verdict") {
          // Calibration points, whose names begin with "cal.", belong to no verdict, so they drop
          // out under passed and failed alike.
          keep = keep && m.name.rfind("cal.", 0) != 0 && m.unit == (value == "passed" ? "P" : "F");
        }
      }
      if (keep) kept.push_back(m);
    }
    EXPECT_TRUE(ok);
    // The rows are written by the same function whose format CsvExportTest checks, so a difference
    // from the export points to the choice or order of rows.
    return MeasurementsCsv(kept);
  }
  std::string Export(const WebFields& query) {
    const WebResponse r = Answer("/measurements.csv", query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string body;
    EXPECT_TRUE(WholeBody(r, &body));
    return body;
  }
  // Takes the place of the base class's StartView and sets how many rows the export reads from the
  // store at a time, so that tests can put chunk borders where they want them.
  void StartView(int chunk_rows) {
    HttpViewConfig config;
    config.csv_chunk_rows = chunk_rows;
    view_ = std::make_unique<HttpView>(config, db_.get());
    std::string error;
    ASSERT_TRUE(view_->Start(&error)) << error;
  }

  // Shared by ImportRun and Calibrate, so runs and calibration sets never get the same minute on a
  // day.
  int runs_ = 0;
};

TEST_P(MeasurementsExportTest, EachFilterAndTheirMixKeepExactlyTheMatchingRowsInIdOrder) {
  Fill();
  // The cases that match nothing, every other one must match something.
  const std::set<std::string> kNone = {R"([["station","10.0.0.9"]])",
                                       R"([["serial","00000000000000000002"]])"};
  const WebFields kCases[] = {
      {},
      {{"bench", "calibration"}},
      {{"bench", "final"}},
      {{"bench", "quick"}},
      {{"station", "10.0.0.7"}},  // itself and with a port; not 10.0.0.70, not ":abc"
      {{"station", "::1"}},       // itself and in brackets with a port
      {{"station", "10.0.0.7:abc"}},
      {{"station", "import"}},
      {{"station", "10.0.0.9"}},
      {{"serial", "0010002"}},               // 470010002 and 1470010002, not 10002
      {{"serial", "2"}},                     // every serial ending in 2, the one-digit one too
      {{"serial", "1470010002"}},            // more digits than most serials
      {{"serial", "18446744073709551615"}},  // a serial beyond the signed range
      {{"serial", "00000000000000000002"}},  // 20 digits: none
      {{"verdict", "passed"}},
      {{"verdict", "failed"}},
      {{"bench", "calibration"}, {"station", "10.0.0.7"}},
      {{"bench", "calibration"}, {"station", "::1"}, {"serial", "12"}},
      {{"bench", "final"}, {"station", "10.0.0.7"}, {"verdict", "failed"}},
      {{"station", "10.0.0.7"}, {"serial", "0002"}, {"verdict", "passed"}},
      {{"bench", "quick"}, {"serial", "003"}, {"verdict", "passed"}},
  };
  // With 4096 the whole result fits into one chunk; with 1 every row is a chunk of its own. The
  // output must be the same, so the chunk size may affect how rows are read but not which rows are
  // sent.
  for (int chunk_rows : {4096, 1}) {
    StartView(chunk_rows);
    for (const WebFields& c : kCases) {
      WebFields query = c;
      query.emplace_back("from", "2026-12-10");
      query.emplace_back("to", "2026-12-11");
      const std::string expected = Expected(c, "2026-12-10", "2026-12-11");
      const std::string got = Export(query);
      EXPECT_EQ(got, expected) << nlohmann::json(c).dump() << " in chunks of " << chunk_rows;
      // Guards the test itself: if both sides were empty by mistake, the comparison above would
      // still hold. So a case must come out empty exactly when its JSON text is listed in kNone,
      // and a new case that matches nothing has to be added there.
      EXPECT_EQ(expected == kMeasurementsCsvHeader, kNone.count(nlohmann::json(c).dump()) == 1)
          << nlohmann::json(c).dump();
    }
    // One day of the two.
    EXPECT_EQ(Export({{"from", "2026-12-11"}, {"to", "2026-12-11"}, {"station", "10.0.0.7"}}),
              Expected({{"station", "10.0.0.7"}}, "2026-12-11", "2026-12-11"));
    view_->Stop();
  }
}

// With chunks of three, the days with 3 and 6 rows end exactly on a chunk's border, 4 and 7 leave
// a single row over, and day 0 has none. A row lost or repeated at a border shows in the
// comparison and in the line count, which is n plus the header.
TEST_P(MeasurementsExportTest, RowsAtAndAcrossAChunksEndAreEachSentOnce) {
  // Day n holds n final-test rows, read three at a time.
  for (int n = 1; n <= 7; ++n) ImportRun("tktest_final", 470010002, n, true, "10.0.0.7:1", n);
  StartView(3);
  for (int n = 0; n <= 7; ++n) {
    const std::string day = DayText(day0_ + n);
    const std::string got = Export({{"from", day}, {"to", day}, {"bench", "final"}});
    EXPECT_EQ(got, Expected({}, day, day)) << n << " rows";
    size_t lines = 0;
    for (size_t at = 0; (at = got.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(n) + 1) << got;
  }
  // The whole span holds 1 + 2 + ... + 7 = 28 rows, so here chunks also have to run on from one
  // day into the next.
  const std::string all = Export({{"from", DayText(day0_)}, {"to", DayText(day0_ + 7)}});
  EXPECT_EQ(all, Expected({}, DayText(day0_), DayText(day0_ + 7)));
}

TEST_P(MeasurementsExportTest, ALongDownloadThatMovesOutlastsTheAnswerDeadlineAndArrivesWhole) {
  // 100 runs of 300 measurements make 30000 rows. The size check further down makes sure this is
  // over two million bytes, too much to vanish into socket buffers at once.
  for (int r = 0; r < 100; ++r) {
    ImportRun("tktest_final", 470010002 + static_cast<uint64_t>(r), 0, r % 5 != 0, "10.0.0.7:1",
              300);
  }
  // Deadlines short enough that the download outlasts several, long enough that a sanitizer
  // build on a loaded two-core machine makes each piece well within one.
  HttpViewConfig config;
  config.limits.request_time = std::chrono::milliseconds(1000);
  config.limits.answer_time = std::chrono::milliseconds(1000);
  view_ = std::make_unique<HttpView>(config, db_.get());
  std::string error;
  ASSERT_TRUE(view_->Start(&error)) << error;
  const std::string day = DayText(day0_);
  const std::string expected = Expected({}, day, day);
  ASSERT_GT(expected.size(), 2000000u);

  // A client with a small window that reads slowly, at a pace that spreads the whole file over
  // four deadlines: the download takes several.
  const auto pace = 4 * config.limits.answer_time;
  httplib::Client client("127.0.0.1", view_->port());
  client.set_read_timeout(30);
  client.set_socket_options([](socket_t sock) {
    const int size = 16384;
    // A small receive buffer makes the reader's slowness reach the server: once it is full, the
    // server's writes have to wait. With a large one, much of the file could be sent long before
    // the client has read it.
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  });
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  const httplib::Result res = client.Get(
      "/measurements.csv?from=" + day + "&to=" + day, httplib::Headers{},
      [&](const httplib::Response& response) { return response.status == 200; },
      [&](const char* data, size_t n) {
        got.append(data, n);
        // Ties the time to the share received: at half of the bytes the client waits until 2 s
        // after the start, at the end until 4 s. If it is already behind this schedule it does not
        // wait at all.
        std::this_thread::sleep_until(start + pace * static_cast<double>(got.size()) /
                                                  static_cast<double>(expected.size()));
        return true;
      });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res) << httplib::to_string(res.error()) << " after " << got.size() << " bytes";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"measurements-" + day + "-to-" + day + ".csv\"");
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
  // More than three deadlines must have passed, otherwise the test would not show that the time
  // limit leaves a moving download alone.
  EXPECT_GT(took, 3 * config.limits.answer_time) << "the download was too quick to show it";
}

// Ten runs of 200 rows make 2000 rows, read in two chunks of 1000. The first chunk arrives and the
// second fails, when status 200 has already been sent, so the one way left to report the failure
// is to leave the answer incomplete.
TEST_P(MeasurementsExportTest, AStoreThatFailsMidwayCutsTheDownloadInsteadOfEndingIt) {
  for (int r = 0; r < 10; ++r) {
    ImportRun("tktest_final", 470010002 + static_cast<uint64_t>(r), 0, true, "10.0.0.7:1", 200);
  }
  // The view on a connection of its own that fails its second chunk of rows.
  std::string error;
  auto backend = std::make_unique<testing_support::FailingSqlBackend>(
      Database::OpenBackend(database_.where(), &error));
  // Kept as a plain pointer because the next line gives the backend away to view_db. It stays
  // valid for as long as view_db lives. db_ has its own connection, so Expected still reads every
  // row while the view's store fails.
  testing_support::FailingSqlBackend* failing = backend.get();
  std::unique_ptr<Database> view_db = Database::Open(std::move(backend), &error);
  ASSERT_NE(view_db, nullptr) << error;
  HttpViewConfig config;
  config.csv_chunk_rows = 1000;
  view_ = std::make_unique<HttpView>(config, view_db.get());
  ASSERT_TRUE(view_->Start(&error)) << error;
  // Part of the statement that reads rows by day and bench, which is why the queries in this test
  // name the bench.
  const std::string strand = "WHERE day = ?1 AND bench = ?2";
  // The hook runs at the first matching statement and arms a single failure, so that one passes
  // and the next one fails. The failure is then used up and later reads work again until the
  // lambda is called once more.
  auto fail_the_next_chunk = [failing, strand] {
    failing->BeforeStatement(strand, [failing, strand] { failing->FailStatements(strand, 1); });
  };
  const std::string day = DayText(day0_);
  const WebFields query = {{"from", day}, {"to", day}, {"bench", "final"}};

  // Through HTTP: the answer began (200, some lines) and ends without its last chunk, which a
  // client reports as a failed download.
  fail_the_next_chunk();
  httplib::Client client("127.0.0.1", view_->port());
  client.set_read_timeout(10);
  std::string got;
  int status = 0;
  const httplib::Result res = client.Get(
      "/measurements.csv?from=" + day + "&to=" + day + "&bench=final", httplib::Headers{},
      [&](const httplib::Response& response) {
        // True is returned for any status, so that the status is on record even though the call as
        // a whole is going to fail.
        status = response.status;
        return true;
      },
      [&](const char* data, size_t n) {
        got.append(data, n);
        return true;
      });
  EXPECT_FALSE(res) << "a cut export read as whole: " << got.size() << " bytes";
  EXPECT_EQ(status, 200);
  // More than one piece came through and yet less than the whole file, which shows that the answer
  // was cut midway and not refused at the start.
  EXPECT_GT(got.size(), MeasurementsCsvStream::kPieceBytes);
  EXPECT_LT(got.size(), Expected({}, day, day).size());
  EXPECT_EQ(failing->failures(), 1);

  // A HEAD request reads no rows beyond the first chunk and sends none.
  const httplib::Result head =
      client.Head("/measurements.csv?from=" + day + "&to=" + day + "&bench=final");
  ASSERT_TRUE(head) << httplib::to_string(head.error());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  // The same through the view's answer: its body cannot be read whole.
  fail_the_next_chunk();
  const WebResponse r = Answer("/measurements.csv", query);
  ASSERT_EQ(r.status, 200);
  std::string body;
  // The same cut seen without a socket: collecting the stream reports false instead of passing off
  // a partial text as complete.
  EXPECT_FALSE(WholeBody(r, &body));
  // A store that fails before the first byte: an error page, not a CSV.
  failing->FailStatements(strand, 1);
  const WebResponse refused = Answer("/measurements.csv", query);
  EXPECT_EQ(refused.status, 500);
  EXPECT_FALSE(refused.stream);
  // And once it works again, the whole file.
  EXPECT_EQ(Export(query), Expected({}, day, day));
  // The view holds a plain pointer to view_db, a local of this test, while view_ belongs to the
  // fixture and would outlive it. It must therefore be stopped and destroyed before the test
  // returns.
  view_->Stop();
  view_.reset();
}

INSTANTIATE_TEST_SUITE_P(Stores, MeasurementsExportTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

// The derived fixture is a suite of its own for GoogleTest, so each of the two needs its own
// instantiation; the tests of this one are not run again under the other.
INSTANTIATE_TEST_SUITE_P(Stores, OverviewFiltersTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
