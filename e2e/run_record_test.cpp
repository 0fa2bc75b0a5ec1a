// The run record of a station program as a process: a run killed half-way leaves no record,
// not even part of one; only its progress file, whole, as far as the run had come.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;

TEST(RunRecordProcessTest, AKilledRunLeavesNoRecordOnlyItsWholeProgress) {
  ScratchDir dir;
  // A device that stops answering after a few exchanges holds the run in a row for seconds.
  Process sim;
  ProcessOptions sim_options;
  sim_options.path = BinPath("z5sim");
  sim_options.args = {
      "--scenario", std::string(Z5_SOURCE_DIR) + "/sim/scenarios/fault_stops_answering.json",
      "--usb",      "127.0.0.1:0",
      "--net-port", "0",
      "--timing",   "fast"};
  std::string error;
  ASSERT_TRUE(sim.Start(sim_options, &error)) << error;
  std::string ready;
  ASSERT_TRUE(sim.WaitForLine(std::regex(R"(^z5sim ready usb=(\S+) )"), Millis(10000), &ready))
      << sim.Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ready, m, std::regex(R"(usb=(\S+))")));

  Process station;
  ProcessOptions options;
  options.path = BinPath("tktest_quick");
  options.working_dir = dir.path();
  options.env = {
      {"TKM_USB_ENDPOINT", m[1].str()}, {"TKM_TIMEOUT_MS", "10000"}, {"TKM_RECONNECT_MS", "0"}};
  options.unset_env = {"TKTEST_RECORD_DIR", "TKTEST_EXIT_STATUS", "TKTEST_SERVER",
                       "TKTEST_SERVER_PASSWORD"};
  ASSERT_TRUE(station.Start(options, &error)) << error;
  // Open Tarvik has passed; a later row now waits for a device that does not answer.
  ASSERT_TRUE(station.WaitForText(" Open Tarvik                 Passed", Millis(20000)))
      << station.Stdout();
  std::this_thread::sleep_for(Millis(500));
  ASSERT_TRUE(station.running()) << station.Stdout();
  kill(station.pid(), SIGKILL);
  EXPECT_EQ(station.WaitForExit(Millis(10000)), 128 + SIGKILL);

  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("runs"), ec)) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u) << "the killed run left more than its progress in runs/";
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9a-f]{16}\\.running"))) << names[0];
  std::ifstream in(dir.File("runs/" + names[0]));
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json progress = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(progress.is_object()) << text.str();
  EXPECT_EQ(progress["verdict"], "Running");
  EXPECT_EQ(progress["end"], nullptr);
  bool open_passed = false;
  for (const auto& row : progress["rows"]) {
    if (row["name"] == "Open Tarvik" && row["status"] == "Passed") open_passed = true;
  }
  EXPECT_TRUE(open_passed) << text.str();
  sim.Terminate();
}

}  // namespace
}  // namespace z5::e2e
