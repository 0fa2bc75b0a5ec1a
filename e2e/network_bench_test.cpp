// The network rows as an operator sees them: tools/bench runs a station program against z5sim
// on real loopback sockets, the device's Ethernet and WiFi addresses each a listener of its own.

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

BenchRun RunNetworkBench(const std::vector<std::string>& args) {
  FinishedRun run = RunBenchScript(args, BinDir(), std::chrono::seconds(120));
  run.out += run.err;
  return run;
}

// The results-table row of the test, with its result and details as the last table shows them.
std::string LastRow(const std::string& out, const std::string& test) {
  const std::regex row(" " + test + " +([A-Za-z]+) +([^\r\n]*)\r?\n");
  std::string last;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator();
       ++it) {
    last = (*it)[1].str() + " | " + (*it)[2].str();
  }
  return last;
}

TEST(NetworkBenchTest, FinalBenchPowerCyclesTheEthernetLinkAndRunsItsLastRowsOverEthernet) {
  const BenchRun run =
      RunNetworkBench({"final", "--scenario", "fault_ethernet_power_cycle", "--timing", "fast"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(LastRow(run.out, "WiFi Test"), "Passed | WiFi is Pro only.");
  EXPECT_EQ(LastRow(run.out, "Ethernet test"), "Passed | Ethernet connection good.");
  EXPECT_NE(run.out.find("Eth Atempts: 1 IP 127.0.0.2 2 IP 127.0.0.2 3 IP 127.0.0.2 4 IP "
                         "127.0.0.2 5 IP 127.0.0.2 6 IP 127.0.0.2"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Ethernet link up, 1 power cycle(s)"), std::string::npos) << run.out;
  // The rows after "Ethernet test" talked to the device over its Ethernet address.
  const std::regex ethernet(R"(ethernet 1 connection (\d+) exchanges)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, ethernet)) << run.out;
  EXPECT_GT(std::stoi(m[1].str()), 2);
  EXPECT_NE(run.out.find("last exchange over ethernet"), std::string::npos) << run.out;
}

TEST(NetworkBenchTest, CalibrationBenchProJoinsWifiAndIsReachedOverIt) {
  const BenchRun run =
      RunNetworkBench({"cal", "--scenario", "provisioned_pro", "--timing", "fast"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(LastRow(run.out, "WiFi Test"), "Passed | WiFi Good. Ver: 3.10");
  // The jig's DAC loops feed inputs 0 and 1 while the device streams for 5 s at 1000 scans/s.
  const std::regex scans(R"(Passed \| Passed (\d+) Stream Scans\.)");
  std::smatch m;
  const std::string ethernet = LastRow(run.out, "Ethernet test");
  ASSERT_TRUE(std::regex_match(ethernet, m, scans)) << ethernet;
  EXPECT_GT(std::stoi(m[1].str()), 4000);
  EXPECT_LE(std::stoi(m[1].str()), 5100);
  EXPECT_NE(run.out.find("WiFi Step 1 2 3 . 4 5 6 7 8"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("WiFi: status 2900, network \"Z5Bench\", address 127.0.0.3"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("wifi 1 connection 1 exchanges"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("z5bench-wifi"), std::string::npos) << "the password is never shown";
}

}  // namespace
}  // namespace z5::e2e
