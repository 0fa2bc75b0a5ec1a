// Whole station runs in-process against the simulated bench and a scripted test server: what
// the report rows send and leave in flash follows from the rows that ran before them, whatever
// those rows' results, on the calibration bench (twice on one board) and on the final bench.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/test_status.h"
#include "server/reports.h"
#include "server/server_link.h"
#include "sim/firmware_image_writer.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "testing/scripted_server_peer.h"

namespace z5 {
namespace {

using z5test::Bench;

void AddBenchFiles(FakeEnv* env) {
  env->AddFile("TKTestZ5.cfg",
               "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:127.0.0.3\nWireless_SubNet:255.0.0.0\n"
               "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\n"
               "Ethernet_DHCP:0\n");
  sim::ImageSpec recovery;
  recovery.version = 1.01f;
  recovery.second_version = 1.01f;
  env->AddFile("Z5recovery_10100.bin", sim::BuildImageFile(recovery));
  env->AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(1000));
}

int RowIndex(const TestSequencer& s, const std::string& name) {
  for (int i = 0; i < kMaxTests; ++i) {
    if (s.entry(i).name != nullptr && name == s.entry(i).name) return i;
  }
  return -1;
}

// The request the report row must have sent: the summary lines of the rows before it, all but
// the last `left_out` rows of the list, up to the first row that made none, each byte that
// would add, split or end a row replaced (a message such as "RTC not present; Pro only").
std::string ExpectedReport(TestSequencer& s, const char* keyword, int left_out) {
  const TestContext& ctx = s.context();
  char serial[32];
  std::snprintf(serial, sizeof(serial), "%016llx",
                static_cast<unsigned long long>(ctx.DeviceSerial));
  std::string text = std::string(keyword) + " 0x" + serial + " {";
  for (int i = 0; i < ctx.TestCount - left_out && ctx.SummaryLine[i] != nullptr; ++i) {
    if (i > 0) text += ";";
    for (const char* c = ctx.SummaryLine[i]; *c != '\0'; ++c) text += ReportLineChar(*c);
  }
  return text + "}\r\n";
}

std::vector<std::string> RequestsStartingWith(const ServerScript& script, const std::string& word) {
  std::vector<std::string> found;
  for (const std::string& r : script.requests) {
    if (r.rfind(word, 0) == 0) found.push_back(r);
  }
  return found;
}

class ReportStationRunTest : public ::testing::Test {
 protected:
  void Serve(Bench* bench, std::vector<std::string> replies) {
    script_ = std::make_shared<ServerScript>();
    script_->replies = std::move(replies);
    ServeScript(&bench->env(), "127.0.0.1", 5001, script_);
    bench->env().SetSetting("TKTEST_SERVER_PASSWORD", "5A5A");
    AddBenchFiles(&bench->env());
  }
  std::shared_ptr<ServerScript> script_;
};

TEST_F(ReportStationRunTest, TwoCalibrationRunsOnOneBoard) {
  Bench bench(Bench::ScenarioFile("new_board"));
  Serve(&bench, {"200\r\n", "200 0x1c03c892\r\n", "200 0x025a35002001\r\n", "200\r\n"});
  std::string first_entry;
  {
    TestSequencer s(kCalibrationProfile);
    s.RunTests();
    const int report = RowIndex(s, "Report Test Results");
    ASSERT_EQ(report, s.context().TestCount - 1);
    EXPECT_EQ(s.entry(report).status, kPassed) << s.entry(report).details;
    const std::vector<std::string> sent = RequestsStartingWith(*script_, "test ");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ExpectedReport(s, "test", 2));

    const bool cal_ran = s.entry(RowIndex(s, "Report Calibraion")).status != kSkipped;
    EXPECT_EQ(RequestsStartingWith(*script_, "cal ").size(), cal_ran ? 1u : 0u);
    if (s.entry(RowIndex(s, "Save Manufacturing Info")).status == kPassed) {
      EXPECT_STREQ(s.entry(RowIndex(s, "Save Manufacturing Info")).details, "Data written");
      EXPECT_EQ(bench.ReadFlash(kManufacturingRecordAddress, 24), "Z5 Manufacturing Info:\r\n");
    }
    EXPECT_STREQ(s.entry(RowIndex(s, "Update Calibration Log")).details, "Data written");
    first_entry = bench.ReadFlash(kCalibrationLogAddress, 512);
    EXPECT_EQ(first_entry.rfind("Z5 Calibration Info:\r\n  Time of test (UTC): ", 0), 0u);
    EXPECT_NE(
        first_entry.find("  Cal Result: " + std::string(s.run_state().CalResultText) + "\r\n"),
        std::string::npos);
    EXPECT_EQ(bench.ReadFlash(kCalibrationLogAddress + 512, 3584), std::string(3584, '\0'));
  }

  // The operator power-cycles the board and tests it again: a new run with a state of its own.
  bench.device().Restart(100);
  bench.env().SleepMs(1000);
  Serve(&bench, {"200\r\n"});
  TestSequencer s(kCalibrationProfile);
  s.RunTests();
  EXPECT_EQ(RequestsStartingWith(*script_, "serial").size(), 0u);
  const std::vector<std::string> sent = RequestsStartingWith(*script_, "test ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], ExpectedReport(s, "test", 2));
  EXPECT_NE(sent[0].find("Serial Number : Passed : Serial Number: 470010002"), std::string::npos);
  const TestEntry& save = s.entry(RowIndex(s, "Save Manufacturing Info"));
  if (save.status != kSkipped) {
    EXPECT_STREQ(save.details, "Already written");
  }
  // The first run's entry moved back one place.
  EXPECT_EQ(bench.ReadFlash(kCalibrationLogAddress + 512, 512), first_entry);
  EXPECT_EQ(bench.ReadFlash(kCalibrationLogAddress, 22), "Z5 Calibration Info:\r\n");
}

TEST_F(ReportStationRunTest, AFinalRunSendsEveryLineButItsOwn) {
  Bench bench(Bench::ScenarioFile("provisioned_standard"));
  Serve(&bench, {"200\r\n"});
  TestSequencer s(kFinalProfile);
  s.RunTests();
  const TestContext& ctx = s.context();
  const TestEntry& report = s.entry(ctx.TestCount - 1);
  EXPECT_STREQ(report.name, "Report Test Results");
  const std::vector<std::string> sent = RequestsStartingWith(*script_, "qtest ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], ExpectedReport(s, "qtest", 1));
  EXPECT_EQ(RequestsStartingWith(*script_, "test ").size(), 0u);
  // Every row before the report ran on this healthy board: N - 1 lines.
  bool skipped = false;
  for (int i = 0; i < ctx.TestCount; ++i) skipped = skipped || s.entry(i).status == kSkipped;
  if (!skipped) {
    EXPECT_EQ(std::string(report.details),
              "Sent " + std::to_string(ctx.TestCount - 1) + " results. ");
  }
  // The records are the calibration bench's: this bench leaves the pages alone.
  EXPECT_EQ(bench.ReadFlash(kManufacturingRecordAddress, 4096), std::string(4096, '\xFF'));
  EXPECT_EQ(bench.ReadFlash(kCalibrationLogAddress, 4096), std::string(4096, '\xFF'));
}

}  // namespace
}  // namespace z5
