// The two service utilities as processes: their reports on the console and what they do to
// a device.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {
namespace {

constexpr char kPrompt[] = "Press Enter key to contine";

struct UtilityRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a utility to its end with the given environment; Enter is pressed at once.
UtilityRun RunUtility(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset_env, const std::string& dir) {
  ProcessOptions options;
  options.path = BinPath(name);
  options.env = env;
  options.unset_env = unset_env;
  options.working_dir = dir;
  options.stdin_text = "\n";
  Process process;
  std::string error;
  UtilityRun run;
  if (!process.Start(options, &error)) {
    ADD_FAILURE() << name << ": " << error;
    return run;
  }
  std::optional<int> status = process.WaitForExit(std::chrono::seconds(60));
  if (!status) {
    ADD_FAILURE() << name << " still running; output so far:\n" << process.Stdout();
    process.Terminate();
    return run;
  }
  run.status = *status;
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

TEST(UtilitiesNoDeviceTest, EachPrintsOneErrorLineAndThePrompt) {
  for (const char* name : {"tktest_info", "tktest_erase"}) {
    ScratchDir dir;
    UtilityRun run = RunUtility(name, {}, {"TKM_USB_ENDPOINT"}, dir.path());
    EXPECT_EQ(run.status, 0) << name << run.err;
    EXPECT_EQ(run.out, std::string("TKM Version = 1.010000\r\n\r\nERROR: 1227\r\n") + kPrompt)
        << name;
  }
}

TEST(UtilitiesNoDeviceTest, NothingAnsweringAtTheEndpointIsNoDevice) {
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  for (const char* name : {"tktest_info", "tktest_erase"}) {
    ScratchDir dir;
    UtilityRun run = RunUtility(name, {{"TKM_USB_ENDPOINT", "127.0.0.1:" + std::to_string(port)}},
                                {}, dir.path());
    EXPECT_EQ(run.status, 0) << name << run.err;
    EXPECT_EQ(run.out, std::string("TKM Version = 1.010000\r\n\r\nERROR: 1227\r\n") + kPrompt)
        << name;
  }
}

}  // namespace
}  // namespace z5::e2e
