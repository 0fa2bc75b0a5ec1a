// The web view against a database filled as stations fill it: the figures of the overview and
// of a device page (HTML and JSON), escaping of every text a station sent, and what the view
// refuses. Runs on both stores.

#include "testserver/web/http_view.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/server_databases.h"
#include "testing/web_view_fixture.h"
#include "testserver/store/database.h"
#include "testserver/web/view_index.h"

namespace tktest {
namespace {

using testing_support::ServerBackend;

constexpr const char* kStation = "TKTestZ5 0.64 TKTJ:00001702";
constexpr const char* kScript = "<script>alert(1)</script>";

// The report lines of a calibration run of serial, with one failing row when failing is given.
std::vector<std::string> CalLines(uint64_t mac, const std::string& failing = "") {
  char mac_text[32];
  std::snprintf(mac_text, sizeof(mac_text), "%02X.%02X.%02X.%02X.%02X.%02X",
                static_cast<unsigned>(mac >> 40 & 0xFF), static_cast<unsigned>(mac >> 32 & 0xFF),
                static_cast<unsigned>(mac >> 24 & 0xFF), static_cast<unsigned>(mac >> 16 & 0xFF),
                static_cast<unsigned>(mac >> 8 & 0xFF), static_cast<unsigned>(mac & 0xFF));
  std::vector<std::string> lines = {
      "Open Tarvik : Passed : Tarvik Z5 Found", "Read Test Jig Info : Passed : Jig found: (6,3,3)",
      std::string("Ethernet MAC : Passed : MAC Written: ") + mac_text};
  lines.push_back(failing.empty() ? "DAC Test : Passed : All tests passed." : failing);
  return lines;
}

class HttpViewTest : public testing_support::WebViewFixture {
 protected:
  HttpViewTest() : WebViewFixture("http_view_test", "server") {}

  // Two days of a small line: devices A and B through calibration, A through final test and
  // a quick check; B fails calibration once; a second serial of B's session never reaches a
  // device; a station sends markup in a row name, a message and its own name.
  void Fill() {
    day0_ = *ParseDay("2026-12-10");
    const int64_t t0 = day0_ * 86400 + 8 * 3600, t1 = t0 + 86400;
    const int64_t s1 = Session(kStation, t0);
    a_ = Serial(s1, t0);
    a_mac_ = Mac(s1, t0);
    Report(s1, "test", a_, CalLines(a_mac_), t0 + 60);
    std::vector<CalPoint> points;
    for (int i = 0; i < 41; ++i) {
      points.push_back({"const" + std::to_string(i), "1.000000000", 1.0});
    }
    points[32] = {"DAC0 Slope", "20000.000000000", 20000.0};
    points[34] = {"DAC1 Slope", "13201.000000000", 13201.0};
    points[16] = {"HR 10.0V PSlope", "nan", std::nan("")};
    ASSERT_TRUE(db_->StoreCal(s1, a_, points, t0 + 60));

    const int64_t s2 = Session(kStation, t0 + 3600);
    b_ = Serial(s2, t0 + 3600);
    lost_serial_ = Serial(s2, t0 + 3610);
    b_mac_ = Mac(s2, t0 + 3620);
    Report(s2, "test", b_, CalLines(b_mac_, "DAC Test : Error : DAC0 low"), t0 + 3700);

    const int64_t s3 = Session(kStation, t1);
    Report(s3, "test", b_, CalLines(b_mac_), t1 + 10);
    Report(s3, "qtest", a_, {"Open Tarvik : Passed : ok", "Connect to TKTest Server : Passed : ok"},
           t1 + 20);
    const int64_t s4 = Session(std::string("TKTestZ5 ") + kScript + " \"q\" 'a' &amp;", t1 + 30);
    Report(s4, "qtest", a_,
           {"Connect to TKTest Server : Passed : ok",
            std::string("Device Name : Error : Name: ") + kScript,
            "<script>alert(2)</script> : Fatal : x"},
           t1 + 40);
    Report(s4, "qtest", a_, {"Open Tarvik : Passed : ok", "Analog Test : Warning : low"}, t1 + 50);
  }

  void StartView(HttpViewConfig config = {}) {
    view_ = std::make_unique<HttpView>(config, db_.get());
    std::string error;
    ASSERT_TRUE(view_->Start(&error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", view_->port());
    // The first page reads every stored report: generous for the sanitizer builds.
    client_->set_read_timeout(60);
  }
  std::string Get(const std::string& path, int expected_status = 200) {
    httplib::Result res = client_->Get(path.c_str());
    if (!res) {
      ADD_FAILURE() << "no answer for " << path;
      return "";
    }
    EXPECT_EQ(res->status, expected_status) << path << "\n" << res->body;
    return res->body;
  }
  int64_t Stored() {
    return db_->CountRows("sessions") + db_->CountRows("serials") + db_->CountRows("macs") +
           db_->CountRows("reports") + db_->CountRows("report_lines") + db_->CountRows("cal_sets") +
           db_->CountRows("cal_points");
  }

  std::unique_ptr<httplib::Client> client_;
  int64_t day0_ = 0;
  uint64_t a_ = 0, b_ = 0, lost_serial_ = 0, a_mac_ = 0, b_mac_ = 0;
};

TEST_P(HttpViewTest, TheOverviewCountsRunsYieldFailuresAndPools) {
  Fill();
  StartView();
  const nlohmann::json o =
      nlohmann::json::parse(Get("/api/overview?from=2026-12-10&to=2026-12-11"));
  ASSERT_EQ(o["days"].size(), 2u);
  const nlohmann::json& d0 = o["days"][0];
  const nlohmann::json& d1 = o["days"][1];
  EXPECT_EQ(d0["day"], "2026-12-10");
  EXPECT_EQ(d0["calibration"],
            nlohmann::json({{"runs", 2}, {"passed", 1}, {"first_runs", 2}, {"first_passed", 1}}));
  // B's second calibration run passed, but not first time.
  EXPECT_EQ(d1["calibration"],
            nlohmann::json({{"runs", 1}, {"passed", 1}, {"first_runs", 0}, {"first_passed", 0}}));
  EXPECT_EQ(d1["final"],
            nlohmann::json({{"runs", 2}, {"passed", 1}, {"first_runs", 1}, {"first_passed", 1}}));
  EXPECT_EQ(d1["quick"],
            nlohmann::json({{"runs", 1}, {"passed", 0}, {"first_runs", 1}, {"first_passed", 0}}));
  EXPECT_DOUBLE_EQ(o["period_totals"]["calibration"]["first_pass_yield_percent"].get<double>(),
                   50.0);
  EXPECT_EQ(o["runs_in_period"], 6);

  // Four failing rows, one each; ties in name order; the cumulative share reaches 100 %.
  ASSERT_EQ(o["pareto"].size(), 4u);
  std::vector<std::string> rows;
  for (const auto& p : o["pareto"]) {
    rows.push_back(p["row"]);
    EXPECT_EQ(p["failures"], 1);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"<script>alert(2)</script>", "Analog Test", "DAC Test",
                                            "Device Name"}));
  EXPECT_DOUBLE_EQ(o["pareto"][3]["cumulative_percent"].get<double>(), 100.0);

  // Latest runs newest first, with their verdicts and failing rows.
  ASSERT_EQ(o["latest_runs"].size(), 6u);
  EXPECT_EQ(o["latest_runs"][0]["bench"], "quick");
  EXPECT_EQ(o["latest_runs"][0]["verdict"], "Failed");
  EXPECT_EQ(o["latest_runs"][0]["failing_rows"], nlohmann::json({"Analog Test"}));
  EXPECT_EQ(o["latest_runs"][5]["serial"], a_);
  EXPECT_EQ(o["latest_runs"][5]["verdict"], "Passed");

  const nlohmann::json& serials = o["pools"]["serials"];
  EXPECT_EQ(serials["used"], 3);
  EXPECT_EQ(serials["left"], 480010000 - 470010002 + 1 - 3);
  EXPECT_EQ(serials["handed_out_in_period"], 3);
  EXPECT_DOUBLE_EQ(serials["per_day"].get<double>(), 1.5);
  EXPECT_EQ(serials["never_reached"], 1);
  EXPECT_EQ(serials["never_reached_latest"][0]["serial"], lost_serial_);
  EXPECT_EQ(o["pools"]["macs"]["used"], 2);
  EXPECT_EQ(o["pools"]["macs"]["never_reached"], 0);

  // The page shows the same figures, in its tables and its charts.
  const std::string html = Get("/?from=2026-12-10&to=2026-12-11");
  EXPECT_NE(html.find("calibration bench: 50.0% first-pass yield (1 of 2 devices)"),
            std::string::npos);
  EXPECT_NE(html.find("2026-12-10, calibration bench: 1 of 2 devices passed first time (50.0%)"),
            std::string::npos);
  EXPECT_NE(html.find("<td class=\"n\">1 / 2</td><td class=\"n\">50.0%</td>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/device/" + std::to_string(b_) + "\">"), std::string::npos);
  EXPECT_NE(html.find("Serials handed out that never reached a device (1, newest first)"),
            std::string::npos);
}

TEST_P(HttpViewTest, EveryTextAStationSentIsEscapedInPagesChartsAndJson) {
  Fill();
  StartView();
  const std::string overview = Get("/?from=2026-12-10&to=2026-12-11");
  const std::string device = Get("/device/" + std::to_string(a_));
  for (const std::string* page : {&overview, &device}) {
    EXPECT_EQ(page->find("<script"), std::string::npos);
    EXPECT_EQ(page->find("alert(1)</"), std::string::npos);
  }
  // The row name in the Pareto chart's label and title and in its table.
  EXPECT_NE(overview.find(">&lt;script&gt;alert(2)&lt;/script&gt;</text>"), std::string::npos);
  EXPECT_NE(overview.find("<td>&lt;script&gt;alert(2)&lt;/script&gt;</td>"), std::string::npos);
  // The message and the station's name on the device page, quotes and ampersands included.
  EXPECT_NE(device.find("Name: &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(device.find("TKTestZ5 &lt;script&gt;alert(1)&lt;/script&gt; &quot;q&quot; &#39;a&#39; "
                        "&amp;amp;"),
            std::string::npos);

  // JSON carries the text unchanged, but never a raw < > or & that a page could take as markup.
  const std::string json = Get("/api/device/" + std::to_string(a_));
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_EQ(json.find('&'), std::string::npos);
  const nlohmann::json d = nlohmann::json::parse(json);
  bool found = false;
  for (const auto& run : d["runs"]) {
    for (const auto& row : run["rows"]) {
      if (row["name"] == "Device Name") found = row["details"] == std::string("Name: ") + kScript;
    }
  }
  EXPECT_TRUE(found) << json;
}

TEST_P(HttpViewTest, ADevicePageShowsItsRunsRowsCalibrationAndAllocations) {
  Fill();
  StartView();
  const nlohmann::json a = nlohmann::json::parse(Get("/api/device/" + std::to_string(a_)));
  ASSERT_EQ(a["runs"].size(), 4u);
  std::vector<std::string> benches;
  for (const auto& run : a["runs"]) benches.push_back(run["bench"]);
  EXPECT_EQ(benches, (std::vector<std::string>{"quick", "final", "final", "calibration"}));
  EXPECT_EQ(a["runs"][1]["verdict"], "Failed");
  EXPECT_EQ(a["runs"][3]["rows"].size(), 4u);
  EXPECT_EQ(a["runs"][3]["rows"][1], nlohmann::json({{"name", "Read Test Jig Info"},
                                                     {"status", "Passed"},
                                                     {"details", "Jig found: (6,3,3)"}}));
  // Points are judged against the nominal of their slot when the name is the slot's.
  const nlohmann::json& points = a["calibration_sets"][0]["points"];
  ASSERT_EQ(points.size(), 41u);
  EXPECT_EQ(points[32]["nominal"], 13200.0);
  EXPECT_EQ(points[32]["within_tolerance"], false);
  EXPECT_EQ(points[34]["within_tolerance"], true);
  EXPECT_EQ(points[16]["value"], nullptr);
  EXPECT_FALSE(points[0].contains("nominal"));  // "const0" is no constant of slot 0
  EXPECT_EQ(a["serials_handed_out"].size(), 1u);
  EXPECT_EQ(a["serials_handed_out"][0]["this_device"], true);
  EXPECT_EQ(a["macs_handed_out"][0]["mac"], FormatMac(a_mac_));
  EXPECT_EQ(a["macs_handed_out"][0]["this_device"], true);

  // B's session handed out a second serial that no device ever reported.
  const nlohmann::json b = nlohmann::json::parse(Get("/api/device/" + std::to_string(b_)));
  ASSERT_EQ(b["serials_handed_out"].size(), 2u);
  EXPECT_EQ(b["serials_handed_out"][1]["serial"], lost_serial_);
  EXPECT_EQ(b["serials_handed_out"][1]["reached_a_device"], false);
  const std::string page = Get("/device/" + std::to_string(b_));
  EXPECT_NE(
      page.find("<td>" + std::to_string(lost_serial_) + "</td><td>2026-12-10 09:00:10 UTC</td>"),
      std::string::npos);
  EXPECT_NE(page.find("<strong>never reached a device</strong>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/api/device/" + std::to_string(b_) + "\">JSON</a>"),
            std::string::npos);
  // Newest run first, every row shown with its result in words.
  const size_t second =
      page.find("calibration run, 2026-12-11 08:00:10 UTC: <span class=\"pass\">");
  const size_t first = page.find("calibration run, 2026-12-10 09:01:40 UTC: <span class=\"fail\">");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_NE(page.find("<td>DAC Test</td><td><span class=\"fail\">Error</span></td><td "
                      "class=\"wrap\">DAC0 low</td>"),
            std::string::npos);

  // A device the server knows nothing of is an empty page, not an error.
  EXPECT_NE(Get("/device/470099999").find("No runs stored for this device."), std::string::npos);
}

TEST_P(HttpViewTest, TheViewOnlyReadsAndRefusesWhatIsNotAPlainGet) {
  Fill();
  const int64_t before = Stored();
  StartView();
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/overview";
    req.body = "x";
    httplib::Result res = client_->send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 405) << method;
  }
  Get("/api/overview?from=2026-12-10&to=2026-12-11");
  Get("/device/" + std::to_string(a_));
  Get("/api/overview?from=2026-13-01", 400);
  Get("/api/overview?from=2026-12-11&to=2026-12-10", 400);
  Get("/api/overview?from=2020-01-01&to=2026-12-10", 400);
  Get("/?to=x%27%20OR%201=1", 400);
  Get("/device/abc", 404);
  Get("/device/99999999999999999999", 400);
  Get("/nothing-here", 404);
  Get("/?from=2026-12-10&pad=" + std::string(10000, 'a'), 414);
  EXPECT_EQ(Stored(), before);
}

// The device page's bounds as docs/web-view.md gives them.
constexpr int kRunsPerPage = 25;
constexpr int kRowsShown = 50;
constexpr size_t kDetailsShown = 160;
constexpr int kRowsPerRunPage = 500;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A device with more runs than a page holds, the newest with more rows than a page shows, a
// failing row beyond those shown and a line too long to show whole.
TEST_P(HttpViewTest, ADevicesRunsArePagedAndLongRunsCutWithALinkToTheWholeRecord) {
  constexpr int kRuns = kRunsPerPage + 3;
  constexpr int kRows = 120;
  const int64_t t0 = *ParseDay("2026-12-10") * 86400;
  const int64_t s = Session(kStation, t0);
  const uint64_t serial = Serial(s, t0);
  for (int i = 0; i < kRuns - 1; ++i) {
    Report(s, "qtest", serial, {"Open Tarvik : Passed : run " + std::to_string(i)}, t0 + i);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < kRows; ++i) lines.push_back("Row " + std::to_string(i) + " : Passed : ok");
  const std::string long_details = std::string(1000, 'x') + "<b>end";
  lines[1] = "Long Row : Passed : " + long_details;
  lines[kRowsShown + 20] = "Late Row : Error : deep failure";
  Report(s, "qtest", serial, lines, t0 + kRuns);
  StartView();
  const std::string device = "/device/" + std::to_string(serial);

  // Page 1: the newest runs, the first rows of each, the rest behind a link; the verdict and
  // the failing rows still count every row.
  const std::string first = Get(device);
  EXPECT_EQ(Occurrences(first, "<section class=\"run\""), static_cast<size_t>(kRunsPerPage));
  EXPECT_NE(first.find("Page 1 of 2: <a href=\"" + device + "?page=2\">older runs</a>"),
            std::string::npos);
  const size_t newest = first.find("<section class=\"run\"");
  const std::string newest_run = first.substr(newest, first.find("</section>", newest) - newest);
  EXPECT_EQ(Occurrences(newest_run, "<tr id=\"row-"), static_cast<size_t>(kRowsShown));
  EXPECT_NE(newest_run.find("<span class=\"fail\">&#10008; FAILED</span>"), std::string::npos);
  EXPECT_NE(newest_run.find("<p>Failing rows: Late Row</p>"), std::string::npos) << newest_run;
  EXPECT_NE(newest_run.find("The first 50 of 120 rows, long texts cut"), std::string::npos);
  EXPECT_EQ(newest_run.find("deep failure"), std::string::npos);
  EXPECT_NE(newest_run.find(std::string(kDetailsShown, 'x') + "&hellip;"), std::string::npos);
  EXPECT_EQ(newest_run.find(std::string(kDetailsShown + 1, 'x')), std::string::npos);
  const size_t link = newest_run.find("<a href=\"/run/");
  ASSERT_NE(link, std::string::npos);
  const std::string run_path =
      newest_run.substr(link + 9, newest_run.find('"', link + 9) - (link + 9));
  // Page 2: the oldest three, and the way back; no page 3.
  const std::string second = Get(device + "?page=2");
  EXPECT_EQ(Occurrences(second, "<section class=\"run\""), 3u);
  EXPECT_NE(second.find("run 0"), std::string::npos);
  EXPECT_NE(second.find("Page 2 of 2: <a href=\"" + device + "?page=1\">newer runs</a></p>"),
            std::string::npos);
  Get(device + "?page=3", 404);
  for (const char* bad : {"0", "-1", "x", "", "1000001", "99999999999"}) {
    Get(device + "?page=" + bad, 400);
  }

  // The same as JSON.
  const nlohmann::json j = nlohmann::json::parse(Get("/api" + device));
  EXPECT_EQ(j["runs_total"], kRuns);
  EXPECT_EQ(j["pages"], 2);
  EXPECT_EQ(j["more_runs"], true);
  ASSERT_EQ(j["runs"].size(), static_cast<size_t>(kRunsPerPage));
  const nlohmann::json& run = j["runs"][0];
  EXPECT_EQ(run["rows"].size(), static_cast<size_t>(kRowsShown));
  EXPECT_EQ(run["rows_total"], kRows);
  EXPECT_EQ(run["verdict"], "Failed");
  EXPECT_EQ(run["rows"][1]["cut"], true);
  EXPECT_EQ(run["rows"][1]["details"], std::string(kDetailsShown, 'x'));
  EXPECT_FALSE(run["rows"][0].contains("cut"));
  EXPECT_EQ(run["record"], "/api" + run_path);
  EXPECT_EQ(nlohmann::json::parse(Get("/api" + device + "?page=2"))["more_runs"], false);

  // The whole record: every row, every text in full, escaped.
  const std::string whole = Get(run_path);
  EXPECT_EQ(Occurrences(whole, "<tr id=\"row-"), static_cast<size_t>(kRows));
  EXPECT_NE(whole.find(std::string(1000, 'x') + "&lt;b&gt;end"), std::string::npos);
  EXPECT_NE(whole.find("<td>Late Row</td>"), std::string::npos);
  EXPECT_NE(whole.find("<p>Failing rows: Late Row</p>"), std::string::npos);
  const nlohmann::json r = nlohmann::json::parse(Get("/api" + run_path));
  EXPECT_EQ(r["serial"], serial);
  EXPECT_EQ(r["rows"].size(), static_cast<size_t>(kRows));
  EXPECT_EQ(r["rows"][1]["details"], long_details);
  EXPECT_EQ(r["failing_rows"], nlohmann::json({"Late Row"}));
  Get("/run/999999", 404);
  Get("/run/x", 404);
  Get(run_path + "?page=2", 404);
}

// Reports of thousands of empty lines (a station may send 16 000 bytes of ';'): a device page
// and a run's page stay small, where showing every row made pages of hundreds of megabytes.
TEST_P(HttpViewTest, APageStaysSmallWhateverTheReportsHold) {
  constexpr int kLines = 7999;
  const int64_t t0 = *ParseDay("2026-12-10") * 86400;
  const int64_t s = Session(kStation, t0);
  const uint64_t serial = Serial(s, t0);
  const std::vector<std::string> empty_lines(kLines, "");
  for (int i = 0; i < kRunsPerPage; ++i) Report(s, "test", serial, empty_lines, t0 + i);
  StartView();
  // Every row shown would be 25 runs x 8000 rows x over 100 bytes: 20 MB and more.
  const std::string device = Get("/device/" + std::to_string(serial));
  EXPECT_LT(device.size(), 512u * 1024) << device.size();
  EXPECT_EQ(Occurrences(device, "<tr id=\"row-"), static_cast<size_t>(kRunsPerPage * kRowsShown));
  EXPECT_LT(Get("/api/device/" + std::to_string(serial)).size(), 512u * 1024);
  const nlohmann::json j = nlohmann::json::parse(Get("/api/device/" + std::to_string(serial)));
  const std::string record = j["runs"][0]["record"];
  const nlohmann::json last = nlohmann::json::parse(Get(record + "?page=16"));
  EXPECT_EQ(last["pages"], (kLines + kRowsPerRunPage - 1) / kRowsPerRunPage);
  EXPECT_EQ(last["first_row"], 15 * kRowsPerRunPage + 1);
  EXPECT_EQ(last["rows"].size(), static_cast<size_t>(kLines - 15 * kRowsPerRunPage));
  EXPECT_LT(Get(record.substr(4)).size(), 512u * 1024);
  // The overview names each failing row of a run once.
  EXPECT_LT(Get("/?from=2026-12-10&to=2026-12-10").size(), 512u * 1024);
  const nlohmann::json o =
      nlohmann::json::parse(Get("/api/overview?from=2026-12-10&to=2026-12-10"));
  EXPECT_EQ(o["latest_runs"][0]["failing_rows"], nlohmann::json({"(unreadable line)"}));
  EXPECT_EQ(o["pareto"][0]["failures"], kRunsPerPage * kLines);
}

// The index reads reports of many lines a part at a time (a report is never split, however
// long): every run is counted once with the verdict of all its lines.
TEST_P(HttpViewTest, ReportsOfManyLinesAreReadInPartsAndEachCountedOnce) {
  const int64_t t0 = *ParseDay("2026-12-10") * 86400;
  const int64_t s = Session(kStation, t0);
  const uint64_t serial = Serial(s, t0);
  // Larger and smaller than the lines the view reads at once (100 000), in turn.
  const int sizes[] = {60000, 60000, 3, 120000, 1, 60000};
  int failing_runs = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<std::string> lines(static_cast<size_t>(sizes[i]), "Row : Passed : ok");
    if (i % 2 == 1) {
      lines.back() = "Last Row : Error : at the very end";
      ++failing_runs;
    }
    Report(s, "qtest", serial, lines, t0 + static_cast<int64_t>(i));
  }
  StartView();
  const nlohmann::json o =
      nlohmann::json::parse(Get("/api/overview?from=2026-12-10&to=2026-12-10"));
  EXPECT_EQ(o["runs_stored"], static_cast<int>(std::size(sizes)));
  EXPECT_EQ(o["period_totals"]["quick"]["runs"], static_cast<int>(std::size(sizes)));
  EXPECT_EQ(o["period_totals"]["quick"]["passed"],
            static_cast<int>(std::size(sizes)) - failing_runs);
  ASSERT_EQ(o["pareto"].size(), 1u);
  EXPECT_EQ(o["pareto"][0]["failures"], failing_runs);
}

TEST_P(HttpViewTest, AnAddressBeyondLoopbackNeedsAPasswordGivenByBasicAuth) {
  HttpViewConfig open;
  open.host = "0.0.0.0";
  HttpView refused(open, db_.get());
  std::string error;
  EXPECT_FALSE(refused.Start(&error));
  EXPECT_NE(error.find("--http-password-file"), std::string::npos) << error;

  HttpViewConfig guarded;
  guarded.password = "s3cret pass";
  guarded.login_throttle.free_failures = 10;  // the four wrong ones below shut nothing out
  StartView(guarded);
  httplib::Result res = client_->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"),
            "Basic realm=\"tktest_server\", charset=\"UTF-8\"");
  EXPECT_EQ(res->body.find("s3cret"), std::string::npos);
  for (const char* wrong : {"s3cret pas", "s3cret pass!", "", "S3CRET PASS"}) {
    client_->set_basic_auth("viewer", wrong);
    res = client_->Get("/api/overview");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << wrong;
  }
  client_->set_basic_auth("viewer", "s3cret pass");
  Get("/api/overview");
  Get("/");
}

// Password guessing at the view is slowed as at the stations' port: wrong passwords shut their
// address out (429 and Retry-After, the password not looked at, so the right one is refused
// too), then its network and everyone; an address that gave the right password lately is still
// served while its network or everyone else is shut out. No password at all is not a guess.
TEST_P(HttpViewTest, WrongPasswordsShutTheirAddressNetworkAndEveryoneOutButNotTrustedOnes) {
  HttpViewConfig config;
  config.password = "s3cret pass";
  config.login_throttle.free_failures = 2;
  config.login_throttle.network_free_failures = 3;
  config.login_throttle.total_free_failures = 8;
  config.login_throttle.first_shut_out_ms = 600000;  // outlasts the test
  config.login_throttle.max_shut_out_ms = 600000;
  StartView(config);
  auto ask = [&](const std::string& peer, const char* password) {
    WebRequest r;
    r.method = "GET";
    r.path = "/api/overview";
    r.peer = peer;
    if (password != nullptr) {
      r.headers.emplace_back("Authorization",
                             "Basic " + std::string(password));  // already base64
    }
    return view_->Answer(r);
  };
  constexpr const char* kRight = "dmlld2VyOnMzY3JldCBwYXNz";  // viewer:s3cret pass
  constexpr const char* kWrong = "dmlld2VyOndyb25n";          // viewer:wrong
  auto expect_shut_out = [](const WebResponse& r, const std::string& who) {
    EXPECT_EQ(r.status, 429) << who;
    bool retry_after = false;
    for (const auto& [name, value] : r.headers) {
      // The seconds left of the shut-out, rounded up (600 unless the test ran slowly).
      if (name == "Retry-After") {
        const int seconds = std::atoi(value.c_str());
        retry_after = seconds > 590 && seconds <= 600;
      }
    }
    EXPECT_TRUE(retry_after) << who;
  };

  // A station that logs in first is trusted from here on.
  EXPECT_EQ(ask("10.9.1.5", kRight).status, 200);
  // One address: two free wrong ones, then a third starts the shut-out.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ask("10.9.1.7", nullptr).status, 401) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("10.9.1.7", kWrong).status, 401) << i;
  expect_shut_out(ask("10.9.1.7", kWrong), "the address, wrong");
  expect_shut_out(ask("10.9.1.7", kRight), "the address, right");
  // Its network: a fourth wrong one there, from 10.9.1.8, shuts the whole /24 out, not 10.9.2.x.
  EXPECT_EQ(ask("10.9.1.8", kWrong).status, 401);
  expect_shut_out(ask("10.9.1.9", kRight), "the network");
  EXPECT_EQ(ask("10.9.1.5", kRight).status, 200);  // trusted
  EXPECT_EQ(ask("10.9.2.1", kRight).status, 200);  // another network, now trusted too
  // Everyone: many addresses in many networks, one wrong password each.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ask("10.8." + std::to_string(i) + ".1", kWrong).status, 401) << i;
  }
  expect_shut_out(ask("2001:db8:5::1", kRight), "everyone");
  expect_shut_out(ask("10.9.1.7", kRight), "the address, still");
  EXPECT_EQ(ask("10.9.1.5", kRight).status, 200);
  EXPECT_EQ(ask("10.9.2.1", kRight).status, 200);

  // Over the transport too: the peer is the connection's address.
  client_->set_basic_auth("viewer", "s3cret pass");
  httplib::Result res = client_->Get("/api/overview");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_GT(std::atoi(res->get_header_value("Retry-After").c_str()), 590);
}

// On a database several servers share, a report can commit after one with a higher id was
// read: the view still counts it, once.
TEST_P(HttpViewTest, AReportCommittedLateBelowTheHighestIdSeenIsCountedOnce) {
  const int64_t s = Session(kStation, 1700000000);
  std::string error;
  // A report and its lines commit together, as a server stores them: the view's first read
  // runs on a thread of its own and may come at any moment, also after the first request.
  auto insert = [&](int id, const char* status) {
    const std::string n = std::to_string(id);
    // A report and its lines in one transaction, as the store writes them (the view, reading
    // on its own connection meanwhile, never sees one without the other).
    ASSERT_TRUE(database_.Exec(
        "BEGIN; INSERT INTO reports(id, kind, serial, session, time, body) VALUES(" + n +
            ", 'qtest', 47001000" + n + ", " + std::to_string(s) +
            ", 1700000000, 'x'); INSERT INTO report_lines(report, idx, text) VALUES(" + n +
            ", 0, 'Load web pages : " + status + " : x'); COMMIT;",
        &error))
        << error;
  };
  insert(5, "Passed");
  StartView();
  EXPECT_EQ(nlohmann::json::parse(Get("/api/overview"))["runs_stored"], 1);
  insert(3, "Error");
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json o = nlohmann::json::parse(Get("/api/overview"));
    EXPECT_EQ(o["runs_stored"], 2);
    EXPECT_EQ(o["period_totals"]["final"]["runs"], 2);
    EXPECT_EQ(o["period_totals"]["final"]["passed"], 1);
    ASSERT_EQ(o["latest_runs"].size(), 2u);
    EXPECT_EQ(o["latest_runs"][1]["id"], 3);  // in id order, newest first
  }
}

TEST(HttpViewHelpersTest, LoopbackAndBasicAuthAreReadStrictly) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "", "127.0.0.1.evil", "127.0.0", "127.0.0.256", "10.0.0.1",
                           "::", "127.0.0.1 "}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
  EXPECT_EQ(BasicAuthPassword("Basic dmlld2VyOnMzY3JldDpwYXNz"),
            "s3cret:pass");                                      // viewer:s3cret:pass
  EXPECT_EQ(BasicAuthPassword("Basic Og=="), "");                // ":"
  EXPECT_EQ(BasicAuthPassword("Basic dmlld2Vy"), std::nullopt);  // no colon
  EXPECT_EQ(BasicAuthPassword("Bearer dmlld2VyOnB3"), std::nullopt);
  EXPECT_EQ(BasicAuthPassword("Basic dmll*2VyOnB3"), std::nullopt);
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_FALSE(SameSecret("", "a"));
}

INSTANTIATE_TEST_SUITE_P(Stores, HttpViewTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
