// Two stations pointed at one z5sim: the device serves one at a time on USB, as a device that a
// program has open is in use for any other. The second station finds no device (and its record
// says why); the first runs on undisturbed; once it ends, the device is free again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "e2e/process.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;

class SharedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions o;
    o.path = BinPath("z5sim");
    o.args = {"--scenario", std::string(Z5_SOURCE_DIR) + "/sim/scenarios/provisioned_standard.json",
              "--usb",      "127.0.0.1:0",
              "--net-port", "0",
              "--timing",   "fast"};
    std::string error;
    ASSERT_TRUE(sim_.Start(o, &error)) << error;
    std::string line;
    const std::regex ready(R"(^z5sim ready usb=(127\.0\.0\.1:\d+) )");
    ASSERT_TRUE(sim_.WaitForLine(ready, Millis(10000), &line)) << sim_.Stderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, ready));
    usb_ = m[1].str();
  }

  // tktest_quick against the simulator in dir; with hold_at_prompt its standard input stays
  // open, so it waits at the Enter prompt with the device still open.
  ProcessOptions Station(const ScratchDir& dir, bool hold_at_prompt) const {
    ProcessOptions o;
    o.path = BinPath("tktest_quick");
    o.working_dir = dir.path();
    o.env = {{"TKM_USB_ENDPOINT", usb_}, {"TKTEST_EXIT_STATUS", "verdict"}};
    o.unset_env = {"TKTEST_RECORD_DIR", "TKTEST_METER_PORT", "TKM_TCP_PORT"};
    o.stdin_open = hold_at_prompt;
    return o;
  }

  static nlohmann::json OnlyRecord(const ScratchDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.File("runs"))) {
      std::ifstream in(e.path());
      return nlohmann::json::parse(in, nullptr, false);
    }
    return nlohmann::json();
  }

  Process sim_;
  std::string usb_;
};

TEST_F(SharedDeviceTest, ASecondStationFindsNoDeviceAndTheFirstRunsOnUndisturbed) {
  ScratchDir first_dir;
  Process first;
  std::string error;
  ASSERT_TRUE(first.Start(Station(first_dir, true), &error)) << error;
  // The first station has the device: its run ends and it waits at the prompt.
  ASSERT_TRUE(first.WaitForText("Press Enter key to contine", Millis(60000))) << first.Stdout();
  EXPECT_TRUE(HasRow(first.Stdout(), "Open Tarvik", "Passed", "Tarvik Z5 Found")) << first.Stdout();

  ScratchDir second_dir;
  const FinishedRun second = RunToEnd(Station(second_dir, false), Millis(60000));
  EXPECT_EQ(second.status, 2) << second.out;  // no device was opened
  EXPECT_TRUE(HasRow(second.out, "Open Tarvik", "Fatal", "No Tarviks found (1227)")) << second.out;
  const nlohmann::json record = OnlyRecord(second_dir);
  ASSERT_TRUE(record.is_object());
  const std::string explanation = record["rows"][1]["explanation"];
  EXPECT_NE(explanation.find("TKM_USB_ENDPOINT=" + usb_), std::string::npos) << explanation;
  EXPECT_NE(explanation.find("one station at a time"), std::string::npos) << explanation;

  // The first station's run was its own: every row passed, none saw the other station.
  EXPECT_NE(first.Stdout().find("Overall Result:           ** Passed **"), std::string::npos)
      << first.Stdout();
  EXPECT_EQ(first.Stdout().find("Possible short"), std::string::npos) << first.Stdout();
  first.CloseStdin();
  EXPECT_EQ(first.WaitForExit(Millis(10000)), std::optional<int>(0)) << first.Stdout();

  // Once the first has ended, the device is free for the next one (z5sim takes the first's
  // close a moment after the process has gone: a station started in that moment finds the
  // device still held, so a few starts are allowed).
  FinishedRun third;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ScratchDir third_dir;
    third = RunToEnd(Station(third_dir, false), Millis(60000));
    if (third.status != 2) break;
    std::this_thread::sleep_for(Millis(200));
  }
  EXPECT_EQ(third.status, 0) << third.out;
  EXPECT_TRUE(HasRow(third.out, "Open Tarvik", "Passed", "Tarvik Z5 Found")) << third.out;
}

}  // namespace
}  // namespace z5::e2e
