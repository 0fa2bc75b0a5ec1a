// The factory's data in a real browser: calibration-bench runs of a board in a jig whose supply
// wears down a little each boot (the simulator's drifting jig, sim/scenarios/drifting_jig.json,
// run on the in-process bench for speed) leave their run records in a share; tktest_server
// --records stores them on its own, and the overview, the measurement page and the station's
// panel (tktest_panel) are opened in headless Chromium and checked in the DOM it renders. The
// drift must raise the alarm while the boards still pass, before the jig makes them fail.
// Skipped where Chromium is missing.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/headless_chromium.h"
#include "e2e/process.h"
#include "sim/firmware_image_writer.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "testing/scripted_server_peer.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;
using Json = nlohmann::json;

constexpr const char* kFdChromium = kChromiumPath;
constexpr int kDriftRuns = 10;

// One calibration-bench run of the drifting jig at its boot, on the in-process bench with a
// scripted server, ending at end_time; its run record is copied into share. The verdict.
std::string DriftingJigRun(int boot, int64_t start_time, const ScratchDir& share) {
  std::ifstream in(std::string(Z5_SOURCE_DIR) + "/sim/scenarios/drifting_jig.json");
  Json scenario = Json::parse(in);
  scenario["jig"]["drift"]["boot"] = boot;
  z5test::Bench bench(scenario.dump());
  FakeEnv& env = bench.env();
  env.SetCalendarTime(start_time);
  auto server = std::make_shared<ServerScript>();
  char serial[32];
  std::snprintf(serial, sizeof serial, "200 0x%08x\r\n", 470020000 + boot);
  server->replies = {"200\r\n", serial, "200 0x025a35002001\r\n", "200\r\n"};
  ServeScript(&env, "127.0.0.1", 5001, server);
  env.SetSetting("TKTEST_SERVER_PASSWORD", "5A5A");
  env.AddFile("TKTestZ5.cfg",
              "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:127.0.0.3\nWireless_SubNet:255.0.0.0\n"
              "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\n"
              "Ethernet_DHCP:0\n");
  sim::ImageSpec recovery;
  recovery.version = 1.01f;
  recovery.second_version = 1.01f;
  env.AddFile("Z5recovery_10100.bin", sim::BuildImageFile(recovery));
  env.AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(1000));
  StationMain(kCalibrationProfile);
  std::vector<DirEntry> entries;
  EXPECT_EQ(env.ListDirectory("runs", &entries), 0);
  EXPECT_EQ(entries.size(), 1u);
  if (entries.size() != 1) return "";
  std::string text;
  EXPECT_TRUE(env.GetFile("runs/" + entries[0].name, &text));
  // Into the share as a station writes it: a temporary name, then renamed.
  EXPECT_TRUE(share.Write(entries[0].name + ".tmp", text));
  std::filesystem::rename(share.File(entries[0].name + ".tmp"), share.File(entries[0].name));
  return Json::parse(text)["verdict"].get<std::string>();
}

std::optional<std::string> FdChromium(const std::string& url, const ScratchDir& profile) {
  return HeadlessChromium({"--dump-dom", url}, profile);
}

std::string FdTextOf(const std::string& dom) {
  std::string text = std::regex_replace(dom, std::regex("<[^>]*>"), " ");
  text = std::regex_replace(text, std::regex("&amp;"), "&");
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

Json GetJson(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  httplib::Result res = client.Get(path);
  if (!res || res->status != 200) return Json();
  return Json::parse(res->body, nullptr, false);
}

class FactoryDataBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kFdChromium, X_OK) != 0) {
      GTEST_SKIP() << "Chromium not found at " << kFdChromium
                   << " (Debian package chromium; tools/test installs it): skipped";
    }
  }
};

TEST_F(FactoryDataBrowserTest, ADriftingJigRaisesTheAlarmBeforeItsBoardsFail) {
  ScratchDir share, server_dir, profile;
  Process server;
  ProcessOptions so;
  so.path = BinPath("tktest_server");
  so.args = {"--listen",    "127.0.0.1:0", "--db",       server_dir.File("server.db"), "--http",
             "127.0.0.1:0", "--records",   share.path(), "--records-poll-ms",          "100"};
  so.env = {{"TKTEST_SERVER_PASSWORD", "5A5A"}};
  std::string error, line;
  ASSERT_TRUE(server.Start(so, &error)) << error;
  ASSERT_TRUE(server.WaitForLine("tktest_server view http://127.0.0.1:", Millis(20000), &line))
      << server.Stderr();
  const std::string url = line.substr(std::strlen("tktest_server view "));
  const int view_port = std::atoi(url.c_str() + std::strlen("http://127.0.0.1:"));

  // Ten minutes between runs, the last one now.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto start_of = [&](int boot) { return now - (kDriftRuns - boot) * 600; };
  auto stored_runs = [&] {
    const Json o = GetJson(view_port, "/api/overview");
    return o.is_object() ? o["runs_stored"].get<int>() : -1;
  };
  auto wait_for_runs = [&](int n) {
    for (int i = 0; i < 300 && stored_runs() < n; ++i) std::this_thread::sleep_for(Millis(100));
    return stored_runs() == n;
  };

  // The first six boots: every board passes, and the supply falls each run.
  for (int boot = 0; boot < 6; ++boot) {
    EXPECT_EQ(DriftingJigRun(boot, start_of(boot), share), "Passed") << "boot " << boot;
  }
  ASSERT_TRUE(wait_for_runs(6)) << server.Stderr();
  Json alarms = GetJson(view_port, "/api/alarms");
  ASSERT_TRUE(alarms.is_object());
  const auto supply_alarm = [](const Json& list) -> Json {
    for (const Json& a : list["alarms"]) {
      if (a["name"] == "supply.vs") return a;
    }
    return Json();
  };
  const Json early = supply_alarm(alarms);
  ASSERT_TRUE(early.is_object()) << "no alarm while the boards still pass: " << alarms.dump(1);
  EXPECT_EQ(early["jig"], "3");
  EXPECT_EQ(early["alarm"], "6 in a row falling, toward the low limit");

  // The jig goes on wearing until the boards fail.
  std::vector<std::string> verdicts;
  for (int boot = 6; boot < kDriftRuns; ++boot) {
    verdicts.push_back(DriftingJigRun(boot, start_of(boot), share));
  }
  EXPECT_EQ(verdicts.back(), "Failed");
  ASSERT_TRUE(wait_for_runs(kDriftRuns)) << server.Stderr();

  // The measurement's figures: Cp and Cpk recomputed here from the values it lists.
  const Json m = GetJson(view_port, "/api/measurement/supply.vs");
  ASSERT_TRUE(m.is_object());
  ASSERT_EQ(m["series"].size(), 1u) << m.dump(1);
  const Json& series = m["series"][0];
  ASSERT_EQ(series["latest_values"].size(), static_cast<size_t>(kDriftRuns));
  double sum = 0, squares = 0;
  std::vector<double> values;
  for (const Json& v : series["latest_values"]) values.push_back(v["value"].get<double>());
  for (double v : values) sum += v;
  const double mean = sum / kDriftRuns;
  for (double v : values) squares += (v - mean) * (v - mean);
  const double s = std::sqrt(squares / (kDriftRuns - 1));
  EXPECT_NEAR(series["mean"].get<double>(), mean, 1e-9);
  EXPECT_NEAR(series["cp"].get<double>(), (5.5 - 4.2) / (6 * s), 1e-6);
  EXPECT_NEAR(series["cpk"].get<double>(), std::min(5.5 - mean, mean - 4.2) / (3 * s), 1e-6);
  EXPECT_LT(values.back(), values.front() - 0.3) << "the supply drifted down";

  // The overview in Chromium: the alarm at the top, naming the measurement and the jig.
  const std::optional<std::string> overview = FdChromium(url, profile);
  ASSERT_TRUE(overview.has_value());
  const std::string overview_text = FdTextOf(*overview);
  EXPECT_NE(overview->find("<table id=\"alarms\">"), std::string::npos) << overview_text;
  EXPECT_NE(overview_text.find("supply.vs jig 3 " + std::to_string(kDriftRuns)), std::string::npos)
      << overview_text;
  EXPECT_NE(overview_text.find("in a row falling, toward the low limit"), std::string::npos)
      << overview_text;
  EXPECT_LT(overview_text.find("Alarms"), overview_text.find("Runs per day"));
  // For a manager: a serial search, today per bench, runs per day as a chart, and a page that
  // reloads itself without script.
  EXPECT_NE(overview->find("<form id=\"serial-search\" method=\"get\" action=\"/find\">"),
            std::string::npos);
  EXPECT_NE(overview->find("<table id=\"today\">"), std::string::npos);
  EXPECT_NE(overview->find("<svg class=\"runs-per-day\""), std::string::npos);
  EXPECT_NE(overview->find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(overview->find("<script"), std::string::npos);
  EXPECT_LT(overview_text.find("Today ("), overview_text.find("Alarms"));
  {
    httplib::Client client("127.0.0.1", view_port);
    httplib::Result found = client.Get("/find?serial=470020003");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, 303);
    EXPECT_EQ(found->get_header_value("Location"), "/device/470020003");
    httplib::Result bad = client.Get("/find?serial=47002x");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    httplib::Result csv = client.Get("/csv/measurement/supply.vs");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->body.rfind("name,jig,time,serial,value,low,high\r\nsupply.vs,3,", 0), 0u)
        << csv->body;
    size_t lines = 0;
    for (char c : csv->body) lines += c == '\n';
    EXPECT_EQ(lines, static_cast<size_t>(kDriftRuns + 1));
  }
  // The Pareto names the failure messages of each failing row.
  {
    const Json o = GetJson(view_port, "/api/overview");
    ASSERT_TRUE(o.is_object());
    Json vs;
    for (const Json& p : o["pareto"]) {
      if (p["row"] == "Vs and Current") vs = p;
    }
    ASSERT_TRUE(vs.is_object()) << o["pareto"].dump(1);
    EXPECT_EQ(vs["failures"], 1);
    ASSERT_EQ(vs["messages"].size(), 1u);
    EXPECT_NE(vs["messages"][0]["message"].get<std::string>().find(" : Vs too low to Cal"),
              std::string::npos)
        << vs.dump(1);
    EXPECT_NE(overview_text.find("Vs too low to Cal"), std::string::npos) << overview_text;
  }
  // The runs, filtered, paged and exported: the station is the share the records came from.
  {
    const Json failed = GetJson(view_port, "/api/runs?verdict=failed&bench=calibration");
    ASSERT_TRUE(failed.is_object());
    EXPECT_EQ(failed["matching"], 1);
    ASSERT_EQ(failed["runs"].size(), 1u);
    EXPECT_EQ(failed["runs"][0]["station"], share.path());
    EXPECT_EQ(failed["runs"][0]["failing_rows"][0], "Vs and Current");
    EXPECT_TRUE(failed["runs"][0]["duration_s"].is_number_integer()) << failed.dump(1);
    EXPECT_EQ(GetJson(view_port, "/api/runs?bench=final")["matching"], 0);
    EXPECT_EQ(GetJson(view_port, "/api/runs?station=elsewhere")["matching"], 0);
    const Json second = GetJson(view_port, "/api/runs?page=2");
    EXPECT_EQ(second["matching"], kDriftRuns);
    EXPECT_TRUE(second["runs"].empty());
    httplib::Client client("127.0.0.1", view_port);
    httplib::Result csv = client.Get("/csv/runs?verdict=passed");
    ASSERT_TRUE(csv);
    size_t lines = 0;
    for (char c : csv->body) lines += c == '\n';
    EXPECT_EQ(lines, static_cast<size_t>(kDriftRuns));  // the header and 9 passed runs
    EXPECT_EQ(client.Get("/api/runs?verdict=maybe")->status, 400);
  }
  const std::optional<std::string> runs_page = FdChromium(url + "runs?verdict=failed", profile);
  ASSERT_TRUE(runs_page.has_value());
  const std::string runs_text = FdTextOf(*runs_page);
  EXPECT_NE(runs_text.find("1 runs, page 1 of 1"), std::string::npos) << runs_text;
  EXPECT_TRUE(
      std::regex_search(runs_text, std::regex(share.path() + " [0-9]+ s ✘ FAILED Vs and Current")))
      << runs_text;
  EXPECT_NE(runs_page->find("<option value=\"failed\" selected"), std::string::npos);

  // The measurement page: the capability table, the histogram and the trend with their lines.
  const std::optional<std::string> page = FdChromium(url + "measurement/supply.vs", profile);
  ASSERT_TRUE(page.has_value());
  const std::string page_text = FdTextOf(*page);
  char cpk[32];
  std::snprintf(cpk, sizeof cpk, "%.2f", series["cpk"].get<double>());
  EXPECT_NE(page_text.find(std::string("4.2 5.5 ")), std::string::npos) << page_text;
  EXPECT_NE(page->find(std::string("<td class=\"n cpk\">") + cpk + "</td>"), std::string::npos)
      << page_text;
  EXPECT_NE(page->find("<svg class=\"histogram\""), std::string::npos);
  EXPECT_NE(page->find("<svg class=\"trend\""), std::string::npos);
  EXPECT_EQ(std::regex_search(*page, std::regex("<circle class=\"point\"")), true);
  size_t points = 0;
  for (size_t at = page->find("class=\"point\""); at != std::string::npos;
       at = page->find("class=\"point\"", at + 1)) {
    ++points;
  }
  EXPECT_EQ(points, static_cast<size_t>(kDriftRuns));
  EXPECT_NE(page->find("mean + 3 sigma"), std::string::npos);
  EXPECT_NE(page->find("low limit"), std::string::npos);

  // The operator's panel of the station: the last board failed, and why.
  Process panel;
  ProcessOptions po;
  po.path = BinPath("tktest_panel");
  po.args = {"--dir", share.path(), "--listen", "127.0.0.1:0"};
  ASSERT_TRUE(panel.Start(po, &error)) << error;
  ASSERT_TRUE(panel.WaitForLine("tktest_panel http://127.0.0.1:", Millis(20000), &line))
      << panel.Stderr();
  const std::string panel_url =
      line.substr(std::strlen("tktest_panel "), line.find(' ', 13) - std::strlen("tktest_panel "));
  const std::optional<std::string> shown = FdChromium(panel_url, profile);
  ASSERT_TRUE(shown.has_value());
  EXPECT_NE(shown->find("class=\"failed\">FAILED</div>"), std::string::npos) << *shown;
  const std::string panel_text = FdTextOf(*shown);
  EXPECT_NE(panel_text.find("Vs and Current"), std::string::npos) << panel_text;
  EXPECT_NE(panel_text.find("Vs too low to Cal"), std::string::npos) << panel_text;
  EXPECT_NE(panel_text.find("Serial 4700200"), std::string::npos) << panel_text;
  EXPECT_NE(shown->find("http-equiv=\"refresh\""), std::string::npos);
  panel.Terminate();
  server.Terminate();
}

}  // namespace
}  // namespace z5::e2e
