// The calibration rows through the real programs: tools/bench runs tktest_cal against z5sim
// (its analog front end and its meter on a pseudo-terminal) and tktest_server.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {
namespace {

using BenchRun = FinishedRun;

BenchRun RunCalBench(const std::string& scenario) {
  return RunBenchScript({"cal", "--timing", "fast", "--scenario", scenario}, BinDir(),
                        std::chrono::seconds(150));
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
  ASSERT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(HasRow(run.out, "Calibrate", "Fatal", "HP34401A not found")) << run.out;
  // The explanation after the table names the port the station tried and the setting (the
  // sentence is wrapped at blanks).
  EXPECT_TRUE(std::regex_search(
      run.out,
      std::regex(R"(  Calibrate: Fatal "HP34401A not found"\n    No HP 34401A answered\s+on\s+)"
                 R"(the\s+serial\s+port\s+(\S+)/meter\s+\(TKTEST_METER_PORT=\1/meter\))")))
      << run.out;
  EXPECT_TRUE(HasRow(run.out, "Test AIn Accuracy", "Skipped", "Skipped")) << run.out;
  EXPECT_NE(run.out.find("  calibration record: blank\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace z5::e2e
