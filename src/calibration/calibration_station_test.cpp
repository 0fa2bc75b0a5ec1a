// Whole station runs on the simulated calibration bench: a new board goes through the
// calibration bench's list, then the final-test bench finds its calibration good.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "calibration/cal_constants.h"
#include "sim/firmware_image_writer.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "testing/scripted_server_peer.h"

namespace z5 {
namespace {

using z5test::Bench;

// The files and the test server a station finds on the bench.
void PrepareStation(Bench* bench, const char* serial_reply, const char* mac_reply) {
  FakeEnv& env = bench->env();
  auto server = std::make_shared<ServerScript>();
  // Four replies make up one station run, in this order; the caller supplies the second and third
  // because the calibration run is handed values there and the final run a bare 200.
  server->replies = {"200\r\n", serial_reply, mac_reply, "200\r\n"};
  ServeScript(&env, "127.0.0.1", 5001, server);
  env.SetSetting("TKTEST_SERVER_PASSWORD", "5A5A");
  env.AddFile("TKTestZ5.cfg",
              "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:127.0.0.3\nWireless_SubNet:255.0.0.0\n"
              "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\n"
              "Ethernet_DHCP:0\n");
  sim::ImageSpec recovery;
  recovery.version = 1.01f;
  recovery.second_version = 1.01f;
  env.AddFile("Z5recovery_10100.bin", sim::BuildImageFile(recovery));
  env.AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(1000));
}

// Slots without a name are passed over first, because comparing a std::string with a null pointer
// is undefined. The result points at the sequencer's own entry, so use it only while that
// sequencer lives; nullptr means no row has the name.
const TestEntry* Row(const TestSequencer& s, const std::string& name) {
  for (int i = 0; i < kMaxTests; ++i) {
    if (s.entry(i).name != nullptr && name == s.entry(i).name) return &s.entry(i);
  }
  return nullptr;
}

class CalibrationStationTest : public testing::TestWithParam<const char*> {};

TEST_P(CalibrationStationTest, NewBoardIsCalibratedAndTheFinalBenchFindsItGood) {
  // One bench serves both stations, so the record the first one writes to flash is what the second
  // one reads.
  Bench bench(Bench::ScenarioFile(GetParam()));
  PrepareStation(&bench, "200 0x1c03c892\r\n", "200 0x025a35002001\r\n");
  {
    // The block destroys the calibration station before the final one is built.
    TestSequencer station(kCalibrationProfile);
    station.RunTests();
    for (const char* name : {"AIn Noise (16b counts)", "Calibrate", "Test AIn Accuracy"}) {
      const TestEntry* row = Row(station, name);
      ASSERT_NE(row, nullptr) << name;
      EXPECT_EQ(row->status, kPassed) << name << ": " << row->details;
    }
    // The loop's ASSERT_NE has already shown that this row exists, so it is dereferenced
    // unchecked.
    EXPECT_STREQ(Row(station, "Calibrate")->details, "Cal Constants Written");
  }
  // Looks at the flash itself rather than relying on the row's text.
  EXPECT_FALSE(bench.device().flash().IsBlank(kCalRecordAddress, kCalRecordSize));

  // The final-test bench, later, on the same device.
  PrepareStation(&bench, "200\r\n", "200\r\n");
  TestSequencer final_station(kFinalProfile);
  final_station.RunTests();
  const TestEntry* check = Row(final_station, "Check Calibration");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->status, kPassed);
  EXPECT_STREQ(check->details, "Calibration Good");
}

INSTANTIATE_TEST_SUITE_P(Boards, CalibrationStationTest,
                         testing::Values("new_board", "calibration_pro"));

}  // namespace
}  // namespace z5
