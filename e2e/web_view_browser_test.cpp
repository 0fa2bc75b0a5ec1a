// The web view in a real browser: a test server filled by real station runs (z5sim and the
// station programs as processes: a healthy device whose name holds markup, a device with a bad
// calibration, and a quick check whose run record is imported), its pages opened in headless
// Chromium, the figures checked in the DOM Chromium renders, and a screenshot of each page
// saved in the build tree (web_view_screenshots/). Skipped where Chromium is missing.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "e2e/whole_bench.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;

constexpr const char* kChromium = kChromiumPath;
constexpr const char* kBrowserPassword = "5EC0DE";
// 40 characters, the whole name register; positions 6 to 9 are the serial's last four digits,
// so the Device Name row keeps it and reports it as it stands.
constexpr const char* kMarkupName = "<b id=2346><script>alert(1)</script></b>";

const std::vector<std::string> kSettings = {
    "TKM_USB_ENDPOINT",   "TKM_TCP_PORT",           "TKM_TIMEOUT_MS",           "TKM_RECONNECT_MS",
    "TKTEST_SERVER",      "TKTEST_SERVER_PASSWORD", "TKTEST_SERVER_TIMEOUT_MS", "TKTEST_METER_PORT",
    "TKTEST_EXIT_STATUS", "TKTEST_RECORD_DIR"};

std::string Scenario(const std::string& name) {
  return std::string(Z5_SOURCE_DIR) + "/sim/scenarios/" + name + ".json";
}

// Runs one station program against z5sim with the scenario, in dir (configuration file and
// image files made there), reporting to the server at server_port (0: no server). Returns the
// program's output.
std::string RunStation(const std::string& program, const std::string& scenario,
                       const ScratchDir& dir, int server_port) {
  Process sim;
  ProcessOptions sim_options;
  sim_options.path = BinPath("z5sim");
  sim_options.args = {"--scenario", scenario, "--usb",    "127.0.0.1:0",
                      "--net-port", "0",      "--timing", "fast"};
  std::string error;
  if (!sim.Start(sim_options, &error)) {
    ADD_FAILURE() << error;
    return "";
  }
  std::string ready;
  if (!sim.WaitForLine(std::regex(R"(^z5sim ready usb=)"), Millis(20000), &ready)) {
    ADD_FAILURE() << "z5sim not ready: " << sim.Stderr();
    return "";
  }
  std::smatch m;
  std::regex_search(ready, m, std::regex(R"(usb=(\S+) eth=(\S+):(\d+) wifi=(\S+):)"));
  const std::string usb = m[1], eth = m[2], net_port = m[3], wifi = m[4];
  dir.Write("TKTestZ5.cfg", "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:" + wifi +
                                "\nWireless_SubNet:255.0.0.0\nWireless_Gateway:127.0.0.1\n"
                                "Wireless_DHCP:0\nEthernet_IP:" +
                                eth + "\nEthernet_DHCP:0\n");
  MakeBenchImages(dir);
  Process station;
  ProcessOptions options;
  options.path = BinPath(program);
  options.working_dir = dir.path();
  options.unset_env = kSettings;
  options.env = {{"TKM_USB_ENDPOINT", usb}, {"TKM_TCP_PORT", net_port}};
  if (server_port > 0) {
    options.env.emplace_back("TKTEST_SERVER", "127.0.0.1:" + std::to_string(server_port));
    options.env.emplace_back("TKTEST_SERVER_PASSWORD", kBrowserPassword);
  }
  options.stdin_text = "\n";
  if (!station.Start(options, &error)) {
    ADD_FAILURE() << program << ": " << error;
    return "";
  }
  if (!station.WaitForExit(Millis(180000))) {
    ADD_FAILURE() << program << " still running:\n" << station.Stdout();
    station.Terminate();
  }
  sim.Terminate();
  return station.Stdout();
}

// What Chromium makes of a page: the DOM it rendered (--dump-dom), or a screenshot.
std::optional<std::string> Chromium(const std::vector<std::string>& args,
                                    const ScratchDir& profile) {
  return HeadlessChromium(args, profile);
}

// The DOM's text without its tags and with the character references that matter here read.
std::string TextOf(const std::string& dom) {
  std::string text = std::regex_replace(dom, std::regex("<[^>]*>"), " ");
  text = std::regex_replace(text, std::regex("&lt;"), "<");
  text = std::regex_replace(text, std::regex("&gt;"), ">");
  text = std::regex_replace(text, std::regex("&nbsp;"), " ");
  text = std::regex_replace(text, std::regex("&amp;"), "&");
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

class WebViewBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << "Chromium not found at " << kChromium
                   << " (Debian package chromium; tools/test installs it): the browser test "
                      "is skipped";
    }
  }
};

TEST_F(WebViewBrowserTest, PagesFilledByRealBenchRunsShowTheirFiguresInChromium) {
  ScratchDir server_dir;
  Process server;
  ProcessOptions so;
  so.path = BinPath("tktest_server");
  so.args = {"--listen", "127.0.0.1:0", "--db", server_dir.File("server.db"),
             "--http",   "127.0.0.1:0"};
  so.env = {{"TKTEST_SERVER_PASSWORD", kBrowserPassword}};
  std::string error, line;
  ASSERT_TRUE(server.Start(so, &error)) << error;
  ASSERT_TRUE(server.WaitForLine("tktest_server ready port=", Millis(20000), &line))
      << server.Stderr();
  const int port = std::atoi(line.c_str() + std::strlen("tktest_server ready port="));
  ASSERT_TRUE(server.WaitForLine("tktest_server view http://127.0.0.1:", Millis(20000), &line));
  const std::string url = line.substr(std::strlen("tktest_server view "));
  const int view_port = std::atoi(url.c_str() + std::strlen("http://127.0.0.1:"));

  // A healthy standard board whose name holds markup, and a board with a bad calibration
  // record, through the final-test bench at once; then a quick check of the healthy board
  // made without the server, its run record imported.
  ScratchDir healthy_dir, faulty_dir, quick_dir;
  std::ifstream in(Scenario("provisioned_standard"));
  nlohmann::json scenario = nlohmann::json::parse(in);
  scenario["name"] = kMarkupName;
  healthy_dir.Write("markup_name.json", scenario.dump());
  std::string healthy_out, faulty_out;
  std::thread healthy([&] {
    healthy_out =
        RunStation("tktest_final", healthy_dir.File("markup_name.json"), healthy_dir, port);
  });
  std::thread faulty([&] {
    faulty_out = RunStation("tktest_final", Scenario("fault_bad_calibration"), faulty_dir, port);
  });
  healthy.join();
  faulty.join();
  ASSERT_NE(healthy_out.find("** Passed **"), std::string::npos) << healthy_out;
  ASSERT_NE(faulty_out.find("** Failed **"), std::string::npos) << faulty_out;
  RunStation("tktest_quick", healthy_dir.File("markup_name.json"), quick_dir, 0);
  std::vector<std::string> records;
  for (const auto& e : std::filesystem::directory_iterator(quick_dir.File("runs"))) {
    records.push_back(e.path().string());
  }
  ASSERT_EQ(records.size(), 1u);
  {
    Process import;
    ProcessOptions io;
    io.path = BinPath("tktest_server");
    io.args = {"import", records[0], "--db", server_dir.File("server.db")};
    ASSERT_TRUE(import.Start(io, &error)) << error;
    ASSERT_EQ(import.WaitForExit(Millis(30000)), 0) << import.Stderr();
  }

  // The figures as JSON first: what the pages must show.
  httplib::Client client("127.0.0.1", view_port);
  client.set_read_timeout(30);
  httplib::Result res = client.Get("/api/overview");
  ASSERT_TRUE(res);
  const nlohmann::json o = nlohmann::json::parse(res->body);
  EXPECT_EQ(o["runs_in_period"], 3);
  EXPECT_EQ(o["period_totals"]["final"]["runs"], 2);
  EXPECT_EQ(o["period_totals"]["final"]["first_passed"], 1);
  EXPECT_EQ(o["period_totals"]["quick"]["first_passed"], 1);
  ASSERT_FALSE(o["pareto"].empty());
  EXPECT_EQ(o["pareto"][0]["row"], "Check Calibration");

  const std::string shots = BinDir() + "/web_view_screenshots";
  std::filesystem::create_directories(shots);
  ScratchDir profile;

  const std::optional<std::string> overview = Chromium({"--dump-dom", url}, profile);
  ASSERT_TRUE(overview.has_value());
  const std::string overview_text = TextOf(*overview);
  EXPECT_NE(overview_text.find("3 runs from"), std::string::npos) << overview_text;
  EXPECT_NE(overview_text.find("final bench: 50.0% first-pass yield (1 of 2 devices)"),
            std::string::npos)
      << overview_text;
  EXPECT_NE(overview_text.find("quick bench: 100.0% first-pass yield (1 of 1 devices)"),
            std::string::npos);
  EXPECT_NE(overview_text.find("Check Calibration 1 100.0% 100.0%"), std::string::npos)
      << overview_text;
  EXPECT_NE(overview_text.find("final 470012347 ✘ FAILED 127.0.0.1"), std::string::npos)
      << overview_text;
  EXPECT_NE(overview_text.find("quick 470012346 ✔ PASSED import"), std::string::npos);
  EXPECT_NE(overview->find("<svg"), std::string::npos);
  // Today at the top, before the charts: the final-test bench's two devices, one passed.
  const size_t today = overview_text.find("Today (");
  ASSERT_NE(today, std::string::npos) << overview_text;
  EXPECT_LT(today, overview_text.find("Runs per day"));
  EXPECT_NE(
      overview_text.find("final 2 1 50.0% 50.0% (1 of 2 devices) 50.0% (1 of 2 devices)", today),
      std::string::npos)
      << overview_text;
  // The Pareto names the failing row's message.
  EXPECT_NE(overview_text.find("Check Calibration 1 100.0% 100.0% Fatal : Cal Failed"),
            std::string::npos)
      << overview_text;
  EXPECT_NE(overview->find("<meta http-equiv=\"refresh\" content=\"60\">"), std::string::npos);

  // The filters, as the form sends them: the failed final runs, then a serial's last digits.
  const std::optional<std::string> failed = Chromium(
      {"--dump-dom", url + "?serial=&bench=final&verdict=failed&station=127.0.0.1"}, profile);
  ASSERT_TRUE(failed.has_value());
  const std::string failed_text = TextOf(*failed);
  EXPECT_NE(failed_text.find("1 run found"), std::string::npos) << failed_text;
  EXPECT_NE(failed_text.find("final 470012347 ✘ FAILED 127.0.0.1"), std::string::npos);
  EXPECT_EQ(failed_text.find("470012346 ✔ PASSED"), std::string::npos) << failed_text;
  // The form shows what it filters by.
  EXPECT_NE(failed->find("<option value=\"failed\" selected=\"\">"), std::string::npos) << *failed;
  const std::optional<std::string> found = Chromium({"--dump-dom", url + "?serial=2346"}, profile);
  ASSERT_TRUE(found.has_value());
  const std::string found_text = TextOf(*found);
  EXPECT_NE(found_text.find("2 runs found; device page: 470012346"), std::string::npos)
      << found_text;
  EXPECT_EQ(found_text.find("470012347"), std::string::npos) << found_text;
  // The same runs as CSV, the station's markup name kept as text.
  res = client.Get("/runs.csv?serial=2346");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 3) << res->body;

  const std::string device_url = url + "device/470012346";
  const std::optional<std::string> device = Chromium({"--dump-dom", device_url}, profile);
  ASSERT_TRUE(device.has_value());
  // The device's name is text on the page, not an element.
  EXPECT_EQ(device->find("<script"), std::string::npos);
  EXPECT_EQ(device->find("<b id"), std::string::npos);
  const std::string device_text = TextOf(*device);
  EXPECT_NE(device_text.find(std::string("Device Name Passed Name: ") + kMarkupName),
            std::string::npos)
      << device_text;
  const size_t quick_run = device_text.find("quick run, ");
  const size_t final_run = device_text.find("final run, ");
  ASSERT_NE(quick_run, std::string::npos) << device_text;
  ASSERT_NE(final_run, std::string::npos);
  EXPECT_LT(quick_run, final_run);  // newest first
  EXPECT_NE(device_text.find("Check Calibration Passed Calibration Good"), std::string::npos);

  for (const auto& [name, page] : std::vector<std::pair<std::string, std::string>>{
           {"overview", url},
           {"overview_failed_final", url + "?bench=final&verdict=failed"},
           {"device_470012346", device_url},
           {"device_470012347", url + "device/470012347"}}) {
    const std::string file = shots + "/" + name + ".png";
    std::filesystem::remove(file);
    ASSERT_TRUE(Chromium({"--window-size=1100,2200", "--screenshot=" + file, page}, profile));
    EXPECT_GT(std::filesystem::file_size(file), 10000u) << file;
  }
  server.Terminate();
}

}  // namespace
}  // namespace z5::e2e
