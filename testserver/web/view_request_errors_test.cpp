// What the view says to a request it cannot answer as asked: a typo'd parameter, a day that is
// not one, a period the wrong way round, a bench or verdict in another case, a serial with
// letters, a measurement, run, device or page that is not there. Each answer names what was
// given, why it does not fit, and what to give instead; nothing is silently left out of a filter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/server_databases.h"
#include "testing/web_view_fixture.h"
#include "testserver/import/run_import.h"
#include "testserver/web/http_view.h"

namespace tktest {
namespace {

using testing_support::ServerBackend;

// One calibration run of 2026-12-18 with a measurement, as a station's record holds it.
constexpr const char* kRequestErrorsRecord = R"json({
  "schema": "z5-run-record", "schema_version": 1, "run_id": "00000000000000e1",
  "program": {"name": "tktest_cal", "version": 1.06, "framework_version": 0.64,
              "title": "TKtestZ5 1.06", "device_library_version": 1.01},
  "station": {"profile": "calibration", "mask": "0x01810000"},
  "start": "2026-12-18T10:15:00Z", "end": "2026-12-18T10:15:41Z", "duration_s": 41,
  "device": {"opened": true, "serial": 470012346, "mac": null,
             "edition": "standard", "firmware_version": 0.931, "bootloader_version": 0.94},
  "jig": {"type": 3, "code": 1234},
  "rows": [{"position": 0, "name": "Open Tarvik", "status": "Passed", "status_code": 2,
            "message": "Tarvik Z5 Found", "start_ms": 0, "duration_ms": 3}],
  "measurements": [{"row": "Open Tarvik", "position": 0, "name": "supply_volts",
                    "value": 5.01, "unit": "V", "low": 4.75, "high": 5.25}],
  "measurements_dropped": 0,
  "verdict": "Passed", "overall_result": "** Passed **"
})json";

// Puts one run into the store for each test and starts a view on that store. The expected answers
// below rest on it being the only run: a device whose runs fill 1 page, counts of 1 or 0,
// supply_volts as a stored name. A second run, or another bench, verdict or start day in the
// record, changes those figures. The test parameter is the database backend, chosen in the
// instantiation at the end.
class ViewRequestErrorsTest : public testing_support::WebViewFixture {
 protected:
  ViewRequestErrorsTest() : WebViewFixture("view_request_errors", "server") {}
  void SetUp() override {
    WebViewFixture::SetUp();
    // A return inside the base's SetUp ends only that function, so this override has to ask for
    // itself before it touches db_. On false neither the run nor view_ is made here.
    if (!StoreReady()) return;
    std::string error;
    ImportedRun run;
    // A fatal failure in SetUp keeps the test body from running, so a record that no longer parses
    // shows up here with the parser's error and not as wrong answers later.
    ASSERT_TRUE(ParseRunRecord(kRequestErrorsRecord, &run, &error)) << error;
    // Takes both the parsed run and the text it was parsed from. The run is stored before the view
    // is started, so no test depends on how a running view picks up new runs.
    ASSERT_EQ(db_->ImportRun(run, "r.json", kRequestErrorsRecord, 1800000000, "share"),
              ImportResult::kStored);
    // The view gets a plain pointer and does not own the database; db_ has to outlive it.
    view_ = std::make_unique<HttpView>(HttpViewConfig{}, db_.get());
    ASSERT_TRUE(view_->Start(&error)) << error;
  }
  // Cases write query values as they are, not URL-encoded, which lets one hold a quote, a newline
  // or a control byte.
  WebResponse Get(const std::string& path, const WebFields& query) { return Answer(path, query); }
};

// Goes through a table of requests and compares status and wording, so a changed message in the
// view needs its case changed too. A bad query parameter gives 400; a path that names nothing
// stored gives 404, even when the name could never be valid (run "abc"). A page number splits the
// two ways: "x" is 400, while 9 is well formed but past the device's last page, hence 404.
TEST_P(ViewRequestErrorsTest, EachRefusalNamesWhatWasGivenAndWhatToGive) {
  const std::string days = "give one as YYYY-MM-DD, e.g. 2026-12-18";
  // The field said holds the plain text, before JSON or HTML escaping. Some texts are worked out
  // from the input: 2025-01-01 to 2026-12-18 counts both end days, 365 + 352 = 717; a station of
  // 300 letters is shown as its first 40 and "..."; in the last case the \x01 and the newline each
  // become "?", while the quote and <b> stay. Parameter names are matched by case, so "Verdict" is
  // refused beside "verdict".
  const struct {
    std::string path;
    WebFields query;
    int status;
    std::string said;
  } kCases[] = {
      // A parameter the page does not take is not silently dropped from the filter.
      {"/api/overview",
       {{"bnch", "final"}},
       400,
       "\"bnch\" is not a parameter of this page; it takes bench, verdict, station, serial, "
       "from, to and page"},
      {"/runs.csv",
       {{"verdict", "failed"}, {"Verdict", "x"}},
       400,
       "\"Verdict\" is not a parameter of this page; it takes bench, verdict, station, serial, "
       "from, to and page"},
      {"/api/measurement/supply_volts",
       {{"from", "2026-12-01"}, {"day", "2026-12-18"}},
       400,
       "\"day\" is not a parameter of this page; it takes from, to and jig"},
      {"/measurements.csv",
       {{"bench", "final"}, {"statoin", "10.0.0.7"}},
       400,
       "\"statoin\" is not a parameter of this page; it takes bench, verdict, station, serial, "
       "from, to and page"},
      {"/csv/measurement/supply_volts",
       {{"jig", "1"}},
       400,
       "\"jig\" is not a parameter of this page; it takes from and to"},
      {"/api/measurements",
       {{"name", "x"}},
       400,
       "\"name\" is not a parameter of this page; it takes none"},
      {"/api/alarms",
       {{"jig", "1"}},
       400,
       "\"jig\" is not a parameter of this page; it takes from and to"},
      {"/api/device/470012346",
       {{"pag", "2"}},
       400,
       "\"pag\" is not a parameter of this page; it takes page"},
      // Days and periods.
      {"/api/overview",
       {{"from", "2026-13-01"}},
       400,
       "from: \"2026-13-01\" is not a day; " + days},
      {"/api/overview", {{"to", "yesterday"}}, 400, "to: \"yesterday\" is not a day; " + days},
      {"/api/measurement/supply_volts",
       {{"to", "2026-02-30"}},
       400,
       "to: \"2026-02-30\" is not a day; " + days},
      {"/api/alarms", {{"from", "18.12.2026"}}, 400, "from: \"18.12.2026\" is not a day; " + days},
      {"/api/overview",
       {{"from", "2026-12-20"}, {"to", "2026-12-01"}},
       400,
       "from 2026-12-20 is after to 2026-12-01: give the earlier day as from"},
      {"/api/overview",
       {{"from", "2025-01-01"}, {"to", "2026-12-18"}},
       400,
       "the period 2025-01-01 to 2026-12-18 is 717 days; choose at most 366"},
      // Filters.
      {"/api/overview",
       {{"bench", "Fnal"}},
       400,
       "bench: \"Fnal\" is not a bench; give calibration, final or quick"},
      {"/api/overview",
       {{"verdict", "pass"}},
       400,
       "verdict: \"pass\" is not a verdict; give passed or failed"},
      {"/api/overview",
       {{"serial", "47001234x"}},
       400,
       "serial: \"47001234x\" is not a serial; give its decimal digits, all of them or the last "
       "few (e.g. 470012346 or 2346)"},
      {"/api/overview",
       {{"station", std::string(300, 'a')}},
       400,
       "station: \"" + std::string(40, 'a') +
           "...\" is longer than an address (at most 256 bytes); give the station's address as "
           "the run list shows it"},
      {"/api/overview",
       {{"page", "0"}},
       400,
       "page: \"0\" is not a page number; pages count from 1"},
      {"/api/measurement/supply_volts",
       {{"jig", "J12"}},
       400,
       "jig: \"J12\" is not a jig code; give it in decimal, or empty for runs without one"},
      // What is not there.
      {"/api/measurement/supply_volt",
       {},
       404,
       "no measurement \"supply_volt\" is stored; /measurements lists the names stored"},
      {"/csv/measurement/supply_volt",
       {},
       404,
       "no measurement \"supply_volt\" is stored; /measurements lists the names stored"},
      {"/api/measurement/Supply_Volts",
       {},
       404,
       "no measurement \"Supply_Volts\": a name is 1 to 64 of a-z 0-9 _ . (lower case); "
       "/measurements lists the names stored"},
      {"/api/run/999999",
       {},
       404,
       "no run 999999 is stored; the run list (/runs) and a device's page link the runs there "
       "are"},
      {"/api/run/abc",
       {},
       404,
       "no run \"abc\": a run is named by its number, as the run list links it"},
      {"/api/device/47001234x",
       {},
       404,
       "no device \"47001234x\": a serial is a decimal number, e.g. /device/470012346"},
      {"/api/device/470012346",
       {{"page", "9"}},
       404,
       "page 9: the device's runs fill 1 page; the last is page 1"},
      {"/api/device/470012346",
       {{"page", "x"}},
       400,
       "page: \"x\" is not a page number; pages count from 1"},
      {"/api/runs",
       {{"bench", "Fnal"}},
       400,
       "bench: \"Fnal\" is not a bench; give calibration, final or quick"},
      {"/api/runs", {{"to", "yesterday"}}, 400, "to: \"yesterday\" is not a day; " + days},
      {"/api/runs", {{"page", "0"}}, 400, "page: \"0\" is not a page number; pages count from 1"},
      {"/api/runs",
       {{"stations", "10.0.0.1"}},
       400,
       "\"stations\" is not a parameter of this page; it takes bench, verdict, station, serial, "
       "from, to and page"},
      // A value shown back is cut short and holds nothing but printable text.
      {"/api/overview",
       {{"bench", "\x01\"\n<b>"}},
       400,
       "bench: \"?\"?<b>\" is not a bench; give calibration, final or quick"},
  };
  for (const auto& c : kCases) {
    // Names the case in failure output. dump() throws on bytes that are not UTF-8, so a case with
    // such a value would need another way to print it.
    const std::string what = c.path + " " + nlohmann::json(c.query).dump();
    const WebResponse r = Get(c.path, c.query);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.body;
    if (c.path.rfind("/api/", 0) != 0) {
      // A page for people (and a download) says it in an HTML page.
      std::string html;
      // Only quotes are replaced, which is enough because no case outside /api/ has <, > or & in
      // its text. One that does needs those escaped here as well.
      for (char ch : c.said) html += ch == '"' ? std::string("&quot;") : std::string(1, ch);
      // The surrounding tags make this match the whole paragraph, so extra words before or after
      // the message fail too.
      EXPECT_NE(r.body.find("<p>" + html + "</p>"), std::string::npos) << what << "\n" << r.body;
      continue;
    }
    // With exceptions off, a body that is not JSON gives a discarded value, which the next check
    // reports together with the body.
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << what << "\n" << r.body;
    EXPECT_EQ(body.value("error", ""), c.said) << what;
  }
  // A page for people says the same, in its HTML.
  const WebResponse page = Get("/", {{"verdict", "<pass>"}});
  EXPECT_EQ(page.status, 400);
  // Covers the angle brackets that the loop's quote-only replacement leaves out: "<pass>" must
  // come back with both its quotes and its brackets escaped.
  EXPECT_NE(page.body.find("verdict: &quot;&lt;pass&gt;&quot; is not a verdict; give passed or "
                           "failed"),
            std::string::npos)
      << page.body;
}

// The benches and verdicts are the page's own words in any case: "Final" is the final bench.
TEST_P(ViewRequestErrorsTest, ABenchOrVerdictInAnotherCaseIsTheSameFilter) {
  // The same day as from and to is a valid period of one day, the day the stored run started.
  // Giving it keeps the counts independent of the date on which the test runs.
  const WebFields period = {{"from", "2026-12-18"}, {"to", "2026-12-18"}};
  // The cases expecting 0 show that the filter is really applied: were "FINAL" ignored, the
  // calibration run would still be counted and give 1. Each filter holds one field, which the
  // failure messages read as filter[0].
  const struct {
    WebFields filter;
    int matching;
  } kCases[] = {
      {{{"bench", "calibration"}}, 1}, {{{"bench", "Calibration"}}, 1}, {{{"bench", "FINAL"}}, 0},
      {{{"verdict", "Passed"}}, 1},    {{{"verdict", "FAILED"}}, 0},
  };
  for (const auto& c : kCases) {
    WebFields query = period;
    query.insert(query.end(), c.filter.begin(), c.filter.end());
    const WebResponse r = Get("/api/overview", query);
    // Checked before parsing, so that a word refused for its case shows the view's own message.
    ASSERT_EQ(r.status, 200) << r.body;
    // The overview keeps the count under "runs"; the run list below has it at the top level. A
    // missing key reads as null and fails the comparison.
    EXPECT_EQ(nlohmann::json::parse(r.body)["runs"]["matching"], c.matching)
        << c.filter[0].first << "=" << c.filter[0].second;
    // The run list takes the same words.
    const WebResponse list = Get("/api/runs", query);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(nlohmann::json::parse(list.body)["matching"], c.matching)
        << "/api/runs " << c.filter[0].first << "=" << c.filter[0].second;
  }
}

// Runs both tests once on each backend, so the wording and the counts have to be the same on
// SQLite and PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Stores, ViewRequestErrorsTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           // Becomes the end of the test's name; GoogleTest requires it to be
                           // unique and made of letters, digits and underscores only.
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
