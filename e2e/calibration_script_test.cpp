// The calibration rows through the real programs: tools/bench runs tktest_cal against z5sim
// (its analog front end and its meter on a pseudo-terminal) and tktest_server.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {
namespace {

using BenchRun = FinishedRun;

BenchRun RunCalBench(const std::string& scenario) {
  ProcessOptions options;
  options.path = std::string(Z5_SOURCE_DIR) + "/tools/bench";
  options.args = {"cal", "--timing", "fast", "--scenario", scenario, "--build", BinDir()};
  options.unset_env = {
      "Z5_BUILD_DIR",     "TKTEST_SERVER", "TKTEST_SERVER_PASSWORD",   "TKTEST_METER_PORT",
      "TKM_USB_ENDPOINT", "TKM_TCP_PORT",  "TKTEST_SERVER_TIMEOUT_MS", "TKTEST_EXIT_STATUS",
      "TKTEST_RECORD_DIR"};
  return RunToEnd(options, std::chrono::seconds(150));
}

// A row of the last results table: name, result and details in their columns.
bool HasRow(const std::string& out, const std::string& test, const std::string& result,
            const std::string& details) {
  std::string row = " " + test;
  row.resize(29, ' ');
  row += result;
  row.resize(41, ' ');
  row += details;
  return out.find(row + "\r\n") != std::string::npos || out.find(row + "\n") != std::string::npos;
}

TEST(CalibrationScriptTest, NewProBoardIsCalibratedAndPassesNoiseAndAccuracy) {
  const BenchRun run = RunCalBench("calibration_pro");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(HasRow(run.out, "Calibrate", "Passed", "Cal Constants Written")) << run.out;
  for (const char* row : {"AIn Noise (16b counts)", "Test AIn Accuracy"}) {
    EXPECT_NE(run.out.find(std::string(" ") + row + std::string(28 - std::string(row).size(), ' ') +
                           "Passed"),
              std::string::npos)
        << row << "\n"
        << run.out;
  }
  EXPECT_NE(run.out.find("  calibration record: written (first constants "), std::string::npos)
      << run.out;
}

TEST(CalibrationScriptTest, NoMeterOnTheBenchWritesNoCalibration) {
  const BenchRun run = RunCalBench("fault_no_meter");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(HasRow(run.out, "Calibrate", "Fatal", "HP34401A not found")) << run.out;
  EXPECT_TRUE(HasRow(run.out, "Test AIn Accuracy", "Skipped", "Skipped")) << run.out;
  EXPECT_NE(run.out.find("  calibration record: blank\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace z5::e2e
