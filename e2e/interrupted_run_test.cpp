// An interrupted run as an operator makes one: Ctrl-C (SIGINT) to a real tktest_cal during
// "Calibrate", against a real z5sim and tktest_server. The station stops, writes its record with
// the verdict Aborted, says where it is and ends with status 130; tktest_server import of that
// record tells the server that the serial and MAC it handed out reached the device; the device
// needs a power cycle (z5sim's SIGUSR1) before the next run, which then finds its serial.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "e2e/whole_bench.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;
using Json = nlohmann::json;

constexpr const char* kInterruptPassword = "C7A1";

std::string ReadyField(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(key + R"(=(\S+))"))) return "";
  return m[1].str();
}

// Reads both helpers' output while waiting on the station, so that no pipe fills.
bool WaitForStation(Process& station, Process& server, Process& sim, const std::string& text,
                    Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (station.WaitForText(text, Millis(50))) return true;
    if (station.WaitForExit(Millis(0)).has_value()) return station.WaitForText(text, Millis(0));
    server.Pump();
    sim.Pump();
  }
  return false;
}

// Waits until the station's table shows the whole row (its line ended), reading both helpers'
// output meanwhile.
bool WaitForStationRow(Process& station, Process& server, Process& sim, const std::string& test,
                       const std::string& result, const std::string& details, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HasRow(station.Stdout(), test, result, details)) return true;
    if (station.WaitForExit(Millis(0)).has_value())
      return HasRow(station.Stdout(), test, result, details);
    station.Pump(Millis(50));
    server.Pump();
    sim.Pump();
  }
  return false;
}

std::optional<int> WaitForStationExit(Process& station, Process& server, Process& sim,
                                      Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  while (!(status = station.WaitForExit(Millis(50))) &&
         std::chrono::steady_clock::now() < deadline) {
    server.Pump();
    sim.Pump();
  }
  return status;
}

// The overview's JSON: how many serials and MACs the server handed out never reached a device.
Json Pools(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20);
  httplib::Result res = client.Get("/api/overview");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "no overview: " << (res ? res->body : std::string("no reply"));
    return Json();
  }
  const Json overview = Json::parse(res->body, nullptr, false);
  return overview.is_object() ? overview["pools"] : Json();
}

TEST(InterruptedRunE2eTest, CtrlCDuringCalibrateLeavesARecordThatImportTellsTheServerAbout) {
  WholeBench bench;  // its directory holds the image files the station loads
  const ScratchDir& dir = bench.dir();
  std::string error, line;

  Process server;
  ProcessOptions so;
  so.path = BinPath("tktest_server");
  so.args = {"--listen", "127.0.0.1:0", "--db", dir.File("server.db"), "--http", "127.0.0.1:0"};
  so.env = {{"TKTEST_SERVER_PASSWORD", kInterruptPassword}};
  ASSERT_TRUE(server.Start(so, &error)) << error;
  ASSERT_TRUE(server.WaitForText("tktest_server ready port=", Millis(20000))) << server.Stderr();
  ASSERT_TRUE(server.WaitForText("tktest_server view http://127.0.0.1:", Millis(20000)))
      << server.Stderr();
  std::smatch found;
  const std::string server_out = server.Stdout();
  ASSERT_TRUE(std::regex_search(server_out, found, std::regex(R"(ready port=(\d+))")));
  const std::string server_port = found[1].str();
  ASSERT_TRUE(
      std::regex_search(server_out, found, std::regex(R"(view http://127\.0\.0\.1:(\d+))")));
  const int view_port = std::atoi(found[1].str().c_str());

  Process sim;
  ProcessOptions mo;
  mo.path = BinPath("z5sim");
  mo.args = {"--scenario",   std::string(Z5_SOURCE_DIR) + "/sim/scenarios/new_board.json",
             "--usb",        "127.0.0.1:0",
             "--net-port",   "0",
             "--timing",     "fast",
             "--meter-link", dir.File("meter")};
  ASSERT_TRUE(sim.Start(mo, &error)) << error;
  ASSERT_TRUE(sim.WaitForLine("z5sim ready ", Millis(10000), &line)) << sim.Stderr();
  const std::string usb = ReadyField(line, "usb");
  const std::string eth = ReadyField(line, "eth");
  const std::string wifi = ReadyField(line, "wifi");
  std::ostringstream cfg;
  cfg << "SSID:Z5Bench\r\nPASS:z5bench-wifi\r\nWireless_IP:" << wifi.substr(0, wifi.rfind(':'))
      << "\r\nWireless_SubNet:255.0.0.0\r\nWireless_Gateway:127.0.0.1\r\nWireless_DHCP:0\r\n"
      << "Ethernet_IP:" << eth.substr(0, eth.rfind(':')) << "\r\nEthernet_DHCP:0\r\n";
  ASSERT_TRUE(dir.Write("TKTestZ5.cfg", cfg.str()));

  ProcessOptions po;
  po.path = BinPath("tktest_cal");
  po.working_dir = dir.path();
  po.env = {{"TKM_USB_ENDPOINT", usb},
            {"TKM_TCP_PORT", eth.substr(eth.rfind(':') + 1)},
            {"TKTEST_SERVER", "127.0.0.1:" + server_port},
            {"TKTEST_SERVER_PASSWORD", kInterruptPassword},
            {"TKTEST_METER_PORT", dir.File("meter")}};
  po.unset_env = {"TKM_TIMEOUT_MS", "TKM_RECONNECT_MS", "TKTEST_SERVER_TIMEOUT_MS",
                  "TKTEST_EXIT_STATUS", "TKTEST_RECORD_DIR"};
  Process station;
  ASSERT_TRUE(station.Start(po, &error)) << error;
  // In the middle of "Calibrate": its second range is being measured.
  ASSERT_TRUE(WaitForStation(station, server, sim, "Cal Step: 1 2", Millis(240000)))
      << station.Stdout();
  ASSERT_EQ(kill(station.pid(), SIGINT), 0);
  const auto interrupted_at = std::chrono::steady_clock::now();
  const std::optional<int> status = WaitForStationExit(station, server, sim, Millis(30000));
  ASSERT_TRUE(status.has_value()) << "still running after Ctrl-C:\n" << station.Stdout();
  EXPECT_EQ(*status, 130);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, std::chrono::seconds(10));

  const std::string& out = station.Stdout();
  EXPECT_TRUE(HasRow(out, "Serial Number", "Passed", "New Serial: 470010002")) << out;
  EXPECT_TRUE(HasRow(out, "Calibrate", "-", "Aborted")) << out;
  EXPECT_NE(out.find("Run aborted by Ctrl-C during \"Calibrate\""), std::string::npos) << out;
  EXPECT_EQ(out.find("Press Enter key to contine"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Run record: (runs/\S+\.json))"))) << out;
  const std::string record_path = dir.File(m[1].str());
  const std::optional<std::string> text = dir.Read(m[1].str());
  ASSERT_TRUE(text.has_value()) << record_path;
  const Json record = Json::parse(*text);
  EXPECT_EQ(record["verdict"], "Aborted");
  EXPECT_EQ(record["device"]["serial"], 470010002);
  const std::optional<std::string> log = dir.Read("TKM_log.txt");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("run aborted by Ctrl-C during \"Calibrate\""), std::string::npos) << *log;

  // The server handed the serial and MAC out and heard nothing since.
  const Json before = Pools(view_port);
  EXPECT_EQ(before["serials"]["never_reached"], 1) << before.dump(1);
  EXPECT_EQ(before["serials"]["never_reached_latest"][0]["serial"], 470010002) << before.dump(1);
  EXPECT_EQ(before["macs"]["never_reached"], 1) << before.dump(1);

  ProcessOptions io;
  io.path = BinPath("tktest_server");
  io.args = {"import", record_path, "--db", dir.File("server.db")};
  const FinishedRun imported = RunToEnd(io, Millis(30000));
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("an aborted run"), std::string::npos) << imported.out;
  const Json after = Pools(view_port);
  EXPECT_EQ(after["serials"]["never_reached"], 0) << after.dump(1);
  EXPECT_EQ(after["macs"]["never_reached"], 0) << after.dump(1);

  // The rerun: without a power cycle the device still reports the default serial; after z5sim's
  // power cycle "Serial Number" finds the serial its flash holds.
  ASSERT_EQ(kill(sim.pid(), SIGUSR1), 0);
  ASSERT_TRUE(sim.WaitForLine("z5sim powered up serial=470010002", Millis(10000))) << sim.Stdout();
  Process rerun;
  ASSERT_TRUE(rerun.Start(po, &error)) << error;
  // The row's text may arrive before the rest of its line: wait for the whole row.
  ASSERT_TRUE(WaitForStationRow(rerun, server, sim, "Serial Number", "Passed",
                                "Serial Number: 470010002", Millis(120000)))
      << rerun.Stdout();
  // SIGTERM ends the rerun as an interrupted one too.
  kill(rerun.pid(), SIGTERM);
  EXPECT_EQ(WaitForStationExit(rerun, server, sim, Millis(30000)), std::optional<int>(143));
  EXPECT_EQ(sim.Terminate(), 0);
  EXPECT_EQ(server.Terminate(), 0);
}

}  // namespace
}  // namespace z5::e2e
