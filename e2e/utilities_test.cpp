// The two service utilities as processes: their reports on the console and what they do to
// a device.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {
namespace {

// Runs the information and erase utilities to their end and compares their complete console
// output, with and without a device. For the runs against a device, SimulatedDevice starts z5sim
// and hands its USB endpoint to RunUtility through the environment. Start has to succeed before
// usb() is of use, and StopAndReadState comes last because it ends the simulator to get the final
// state. Both take the same ScratchDir, since the state file is written and read there.
constexpr char kPrompt[] = "Press Enter key to contine";

using UtilityRun = FinishedRun;

// Runs a utility to its end with the given environment; Enter is pressed at once.
UtilityRun RunUtility(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset_env, const std::string& dir) {
  ProcessOptions options;
  options.path = BinPath(name);
  options.env = env;
  options.unset_env = unset_env;
  options.working_dir = dir;
  // The newline answers the Enter prompt in advance, so the utility need not wait for input.
  options.stdin_text = "\n";
  return RunToEnd(options, std::chrono::seconds(60));
}

TEST(UtilitiesNoDeviceTest, EachPrintsOneErrorLineAndThePrompt) {
  for (const char* name : {"tktest_info", "tktest_erase"}) {
    ScratchDir dir;
    UtilityRun run = RunUtility(name, {}, {"TKM_USB_ENDPOINT"}, dir.path());
    EXPECT_EQ(run.status, 0) << name << run.err;
    // Equality covers the CRLF line ends and the prompt, which has no newline after it. The exit
    // status is 0 although an error is printed, so the text is what tells the failure.
    EXPECT_EQ(run.out, std::string("TKM Version = 1.010000\r\n\r\nERROR: 1227\r\n") + kPrompt)
        << name;
  }
}

TEST(UtilitiesNoDeviceTest, NothingAnsweringAtTheEndpointIsNoDevice) {
  // Declared outside the loop so that it lives through both runs, which use the same port number.
  const ClosedTcpPort closed;
  const int port = closed.port();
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

// A z5sim process on free ports, from a scenario file, that writes its final state on exit.
class SimulatedDevice {
 public:
  // On failure this records the reason and returns false, leaving usb_ unset; callers assert on
  // the result so that no utility runs without an endpoint.
  bool Start(const std::string& scenario_path, const ScratchDir& dir) {
    state_path_ = dir.File("state.json");
    ProcessOptions o;
    o.path = BinPath("z5sim");
    // USB port 0 lets the system choose a free port, so the real one has to be read back from the
    // readiness line.
    o.args = {"--scenario", scenario_path, "--usb", "127.0.0.1:0", "--net-port",
              "0",          "--timing",    "fast",  "--state-out", state_path_};
    std::string error;
    if (!sim_.Start(o, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    const std::regex ready(R"(^z5sim ready usb=(127\.0\.0\.1:\d+) eth=\S+ wifi=\S+$)");
    std::string line;
    if (!sim_.WaitForLine(ready, std::chrono::seconds(10), &line)) {
      ADD_FAILURE() << "no readiness line: " << sim_.Stderr();
      return false;
    }
    std::smatch m;
    // WaitForLine hands back only the line, so it is matched again for the capture. The match
    // results point into the local line, and str() makes the copy that outlives it.
    std::regex_match(line, m, ready);
    usb_ = m[1].str();
    return true;
  }
  const std::string& usb() const { return usb_; }

  // Ends the simulator and reads the state it wrote.
  nlohmann::json StopAndReadState(const ScratchDir& dir) {
    // Must come before the read, as the state file is written on exit. A bad exit status fails the
    // test but still lets the file be read.
    EXPECT_EQ(sim_.Terminate(), 0) << sim_.Stderr();
    const std::optional<std::string> text = dir.Read("state.json");
    if (!text) {
      ADD_FAILURE() << "no state file";
      return nlohmann::json::object();
    }
    // With exceptions off, malformed text gives a discarded value instead of a throw; contains()
    // is false for it, as it is for the empty object returned above.
    return nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  }

 private:
  Process sim_;
  std::string usb_;
  std::string state_path_;
};

std::string UtilityScenarioPath(const std::string& name) {
  return std::string(Z5_SOURCE_DIR) + "/sim/scenarios/" + name + ".json";
}

TEST(UtilitiesAgainstZ5simTest, InfoPrintsTheDeviceReport) {
  ScratchDir dir;
  SimulatedDevice sim;
  ASSERT_TRUE(sim.Start(UtilityScenarioPath("provisioned_pro"), dir));
  UtilityRun run = RunUtility("tktest_info", {{"TKM_USB_ENDPOINT", sim.usb()}}, {}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // The whole report is compared, spacing included, so a change to the scenario's identity,
  // versions or addresses may need a change here.
  EXPECT_EQ(run.out, std::string("TKM Version = 1.010000\r\n\r\n"
                                 "\r\nDevice Info:\r\n"
                                 "  Product ID:        7\r\n"
                                 "  BootStrap Version: 0.9400\r\n"
                                 "  Firmware Version:  0.9310\r\n"
                                 "  WiFi Version:      3.10\r\n"
                                 "\r\nEthernet Info:\r\n"
                                 "  MAC:               02.5A.35.00.20.45\r\n"
                                 "  Ethernet Power:    1\r\n"
                                 "  DHCP:              0\r\n"
                                 "  IPv4:              0x7F000002 (2)\r\n"
                                 "\r\n\r\n") +
                         kPrompt);
  // Reading does not restart the device.
  const nlohmann::json state = sim.StopAndReadState(dir);
  EXPECT_EQ(state["counters"]["restarts"], 0);
}

TEST(UtilitiesAgainstZ5simTest, EraseClearsTheRegionsAndRebootsTheDevice) {
  ScratchDir dir;
  SimulatedDevice sim;
  ASSERT_TRUE(sim.Start(UtilityScenarioPath("provisioned_pro"), dir));
  UtilityRun run = RunUtility("tktest_erase", {{"TKM_USB_ENDPOINT", sim.usb()}}, {}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string("TKM Version = 1.010000\r\n\r\n"
                                 "Erased 12 sections.\r\nDevice will now reboot.\r\n") +
                         kPrompt);

  const nlohmann::json state = sim.StopAndReadState(dir);
  // Stops the test before the lookups below, because [] on a const json object requires the key to
  // exist.
  ASSERT_TRUE(state.contains("counters")) << state.dump();
  EXPECT_EQ(state["counters"]["restarts"], 1);
  // This equals the sum of the table below, 128 + 2 + 2 + 3 + 1 + 2 + 32, so no erase falls
  // outside the listed regions.
  EXPECT_EQ(state["counters"]["flash_erases"], 170);
  EXPECT_EQ(state["identity"]["blank"], true);
  EXPECT_EQ(state["calibration"]["blank"], true);
  const struct {
    const char* region;
    int erases;
  } regions[] = {
      {"0x000000", 0}, {"0x200000", 128}, {"0x380000", 2}, {"0x382000", 2}, {"0x3C0000", 3},
      {"0x3C3000", 1}, {"0x3C4000", 2},   {"0x3C6000", 0}, {"0x3C7000", 0}, {"0x3E0000", 32},
  };
  // The regions with 0 matter as much as the others: they show what the erase must leave alone.
  // The keys are looked up as strings, so their spelling has to match the state file exactly.
  for (const auto& r : regions) {
    EXPECT_EQ(state["regions"][r.region]["erases"], r.erases) << r.region;
  }
}

TEST(UtilitiesAgainstZ5simTest, EraseFailingOnTheSecondPageCountsNothingAndStillReboots) {
  ScratchDir dir;
  // The two raw strings join into one JSON object. The failing page, 0x201000, lies just after the
  // start of the region at 0x200000, so the erase can begin before it fails.
  ASSERT_TRUE(dir.Write("second_page_fails.json",
                        R"({"serial": 470012345, "calibration": "good",)"
                        R"( "faults": {"flash_fail_pages": ["0x201000"]}})"));
  SimulatedDevice sim;
  ASSERT_TRUE(sim.Start(dir.File("second_page_fails.json"), dir));
  UtilityRun run = RunUtility("tktest_erase", {{"TKM_USB_ENDPOINT", sim.usb()}}, {}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string("TKM Version = 1.010000\r\n\r\n"
                                 "Erased 0 sections.\r\nDevice will now reboot.\r\n") +
                         kPrompt);
  const nlohmann::json state = sim.StopAndReadState(dir);
  ASSERT_TRUE(state.contains("counters")) << state.dump();
  EXPECT_EQ(state["counters"]["restarts"], 1);
  // The first page's erase is counted and the failed one is not, yet the utility reports 0
  // sections: a partly erased region does not count as erased.
  EXPECT_EQ(state["regions"]["0x200000"]["erases"], 1);
  // Identity and calibration are still there, in contrast to the full erase above, so the utility
  // did not go on to clear them after the failure.
  EXPECT_EQ(state["identity"]["blank"], false);
  EXPECT_EQ(state["calibration"]["blank"], false);
}

}  // namespace
}  // namespace z5::e2e
