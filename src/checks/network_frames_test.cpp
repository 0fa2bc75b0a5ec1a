// The frames "WiFi Test" and "Ethernet test" send, as the scripted device receives them: the
// register order, counts and values a device written by another team relies on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "server/station_config.h"
#include "station/profiles.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5;

// Runs the WiFi and Ethernet rows against a scripted device and checks the frames it recorded. The
// fixture loads the eight settings below and opens the device before each test. A test then sets
// the registers the row will read, calls the row, and walks the recorded frames in the order they
// arrived. The WiFi settings reach the frames in binary form, while the Ethernet address the row
// tries comes from the device and not from these lines.
constexpr const char* kConfig =
    "SSID:Z5Bench\r\nPASS:z5bench-wifi\r\nWireless_IP:127.0.0.3\r\n"
    "Wireless_SubNet:255.255.255.0\r\nWireless_Gateway:10.1.2.254\r\nWireless_DHCP:0\r\n"
    "Ethernet_IP:10.1.2.2\r\nEthernet_DHCP:1\r\n";

class NetworkFramesTest : public testing_support::ScriptedZ5Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LoadStationConfigText(&run_, kConfig), 8);
    OpenDevice();
  }
  // The items of every frame received, in order.
  std::vector<std::vector<ScriptedZ5::Item>> Frames() const {
    std::vector<std::vector<ScriptedZ5::Item>> frames;
    for (const auto& r : device_.requests) frames.push_back(r.entries);
    return frames;
  }
};

void ExpectItem(const ScriptedZ5::Item& item, bool write, int address, int count) {
  EXPECT_EQ(item.write, write) << address;
  EXPECT_EQ(item.address, address);
  EXPECT_EQ(item.count, count) << address;
}

TEST_F(NetworkFramesTest, WifiWritesTheSettingsThenPollsThenReadsOverWifi) {
  ctx_.ProEdition = 1;
  // 3.1 is above the lowest WiFi version the row accepts, and 2900 is the status of a joined
  // device, so a single poll ends the waiting and the frame count stays fixed.
  device_.SetFloat(60008, 3.1f);
  device_.SetU32(49450, 2900);
  device_.SetU32(49600, 12);
  device_.Attach(&env_, "127.0.0.3", 502);  // the same device answers at its WiFi address
  TestWifi(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed) << ctx_.Msg;

  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 7u);
  ExpectItem(frames[0].at(0), false, 60008, 2);
  ExpectItem(frames[1].at(0), true, 49325, 25);
  const std::string name(frames[1][0].data.begin(), frames[1][0].data.end());
  // The name keeps its line feed but loses the carriage return: 8 bytes of text and 42 zeros fill
  // the 50 bytes of 25 registers.
  EXPECT_EQ(name, std::string("Z5Bench\n") + std::string(42, '\0'));
  ExpectItem(frames[2].at(0), true, 49350, 25);
  const std::string pass(frames[2][0].data.begin(), frames[2][0].data.end());
  EXPECT_EQ(pass, std::string("z5bench-wifi\n") + std::string(37, '\0'));
  ASSERT_EQ(frames[3].size(), 5u);
  ExpectItem(frames[3][0], true, 49250, 2);
  EXPECT_EQ(frames[3][0].U32(), 0x7F000003u);
  ExpectItem(frames[3][1], true, 49252, 2);
  EXPECT_EQ(frames[3][1].U32(), 0xFFFFFF00u);
  ExpectItem(frames[3][2], true, 49254, 2);
  EXPECT_EQ(frames[3][2].U32(), 0x0A0102FEu);
  ExpectItem(frames[3][3], true, 49260, 1);
  EXPECT_EQ(frames[3][3].U16(), 0u);
  // The write to 49400 comes last in the frame, after the addresses and the DHCP flag it follows.
  ExpectItem(frames[3][4], true, 49400, 2);
  EXPECT_EQ(frames[3][4].U32(), 1u);
  ExpectItem(frames[4].at(0), false, 49450, 2);
  // Over WiFi: input 14's reading, the WiFi version, the interface code, in one frame.
  ASSERT_EQ(frames[5].size(), 3u);
  ExpectItem(frames[5][0], false, 28, 2);
  ExpectItem(frames[5][1], false, 60008, 2);
  ExpectItem(frames[5][2], false, 49600, 2);
  // Back over USB: the last check.
  ExpectItem(frames[6].at(0), false, 28, 2);
}

TEST_F(NetworkFramesTest, EthernetPowerCyclesEveryFifthFailedOpenWithTheDhcpFlag) {
  UseProfile(kCalibrationProfile);
  device_.SetU32(49100, 0x7F000002);  // nothing answers there
  TestEthernet(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1227)");
  // Twenty failed attempts of 1 s and four power cycles of 3 s make 32 s. The calibration profile
  // adds no settling wait.
  EXPECT_EQ(env_.NowMs(), 20u * 1000u + 4u * 3000u);

  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 20u + 4u * 3u);
  // Walks the frames: one address read per attempt, and three more frames after attempts 5, 10, 15
  // and 20. After attempt 5 it stands at 8.
  size_t at = 0;
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    ExpectItem(frames[at++].at(0), false, 49100, 2);
    if (n % 5 != 0) continue;
    // Power goes off with 0 in 48003, the five settings follow in one frame, and 1 turns it on
    // again.
    ExpectItem(frames[at].at(0), true, 48003, 1);
    EXPECT_EQ(frames[at++][0].U16(), 0u);
    const auto& config = frames[at++];
    ASSERT_EQ(config.size(), 5u);
    const uint16_t values[5] = {1, 2, 1, 2, 0};
    for (int i = 0; i < 5; ++i) {
      ExpectItem(config[static_cast<size_t>(i)], true, 49160 + i, 1);
      EXPECT_EQ(config[static_cast<size_t>(i)].U16(), values[i]);
    }
    ExpectItem(frames[at].at(0), true, 48003, 1);
    EXPECT_EQ(frames[at++][0].U16(), 1u);
  }
  // The first 30 characters end just after the second attempt's number. The address shown is the
  // one read from 49100, not the configured 10.1.2.2.
  EXPECT_EQ(env_.ConsoleOutput().substr(0, 30), "Eth Atempts: 1 IP 127.0.0.2 2 ");
}

}  // namespace
}  // namespace z5
