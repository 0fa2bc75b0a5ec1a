/*
 * Checks the network model through the registers of a Z5Device, as a station would use them over
 * USB. Each test builds a device from scenario JSON with Make, writes settings, moves the clock by
 * hand and then looks at status, address, reachability or final state. Because the model compares
 * stored due times with the clock, setting now_ is all it takes to finish a join or bring up a
 * link. The section parser is also tested directly, for its error messages.
 */
#include "sim/network_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sim/device.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// A device with its network on a hand-driven clock, used through its item interface as the
// station uses it over USB.
class NetworkModelTest : public ::testing::Test {
 protected:
  // Replaces any earlier device, so a test can call it repeatedly. Set now_ first: the model reads
  // the clock while it is being built, to decide the link state at boot.
  void Make(const std::string& scenario_json, Timing timing = Timing::kReal) {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(ParseScenario(scenario_json, "(test)", &scenario, &error)) << error;
    device_ = std::make_unique<Z5Device>(
        scenario, [this] { return now_; }, 1767225600, timing);
    // The returned pointer can be dropped, as the hooks in the device hold the model.
    ASSERT_NE(InstallNetworkModel(device_.get(), &error), nullptr) << error;
  }

  // Registers travel with the high byte first, so the bytes are laid out by hand and do not depend
  // on the host's byte order.
  int Write32(uint16_t address, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return device_->WriteItem(Interface::kUsb, address, 2, b);
  }
  int Write16(uint16_t address, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return device_->WriteItem(Interface::kUsb, address, 1, b);
  }
  uint32_t Read32(uint16_t address) {
    uint8_t b[4] = {};
    EXPECT_EQ(device_->ReadItem(Interface::kUsb, address, 2, b), 0) << address;
    // The top byte is widened before its shift; as an int, a value of 0x80 or more would run into
    // the sign bit.
    return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  }
  // 50 bytes as the station sends a configuration text: the text, then zero bytes.
  int WriteText(uint16_t address, const std::string& text) {
    uint8_t b[50] = {};
    // Longer text is cut at 50 bytes and then has no zero byte at all, which the 50-byte name
    // below relies on.
    std::memcpy(b, text.data(), std::min<size_t>(50, text.size()));
    return device_->WriteItem(Interface::kUsb, address, 25, b);
  }
  // The station's association writes: name, password, addresses, DHCP choice, apply.
  void Apply(const std::string& name, const std::string& password, uint32_t address,
             uint16_t dhcp) {
    ASSERT_EQ(WriteText(49325, name), 0);
    ASSERT_EQ(WriteText(49350, password), 0);
    ASSERT_EQ(Write32(49250, address), 0);
    ASSERT_EQ(Write32(49252, 0xFF000000), 0);
    ASSERT_EQ(Write32(49254, 0x7F000001), 0);
    ASSERT_EQ(Write16(49260, dhcp), 0);
    // Has to be the last write: it starts the join with the address and DHCP choice stored so far,
    // and the join time counts from now_ at this point.
    ASSERT_EQ(Write32(49400, 1), 0);
  }

  uint64_t now_ = 0;
  std::unique_ptr<Z5Device> device_;
};

constexpr uint32_t kWifiListen = 0x7F000003;  // 127.0.0.3, the scenario's WiFi address

TEST_F(NetworkModelTest, JoinComparesWhatTheStationSentWithTheNetworkInRange) {
  struct Case {
    const char* what;
    const char* network;  // the scenario's "network" section
    std::string name;
    std::string password;
    uint32_t status;  // once the join time is over
  };
  // An empty section means the default network. The line-end cases pass because DeviceText drops
  // CR and LF, while the blank is part of the password and gets it refused. A wrong name is not a
  // refusal: the device just keeps trying.
  const Case cases[] = {
      {"as written", "{}", "Z5Bench", "z5bench-wifi", kWifiJoined},
      {"configuration lines keep their line end", "{}", "Z5Bench\n", "z5bench-wifi\n", kWifiJoined},
      {"a CR LF line end", "{}", "Z5Bench\r\n", "z5bench-wifi\r\n", kWifiJoined},
      {"wrong password", R"({"wifi_password": "other"})", "Z5Bench\n", "z5bench-wifi\n",
       kWifiRefused},
      {"a blank after the password", "{}", "Z5Bench", "z5bench-wifi \n", kWifiRefused},
      {"another network name keeps it trying", "{}", "Z5Bench2", "z5bench-wifi", kWifiJoining},
      {"no network in range", R"({"wifi_in_range": false})", "Z5Bench", "z5bench-wifi",
       kWifiJoining},
      {"a name cut at 50 bytes",
       R"({"wifi_ssid": "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij"})",
       "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijXYZ", "z5bench-wifi", kWifiJoined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds a new device at time 0, so the join is due at 4000 in all of them.
    now_ = 0;
    Make(std::string(R"({"edition": "pro", "network": )") + c.network + "}");
    EXPECT_EQ(Read32(49450), kWifiIdle);
    Apply(c.name, c.password, kWifiListen, 0);
    // 3999 and 4000 lie on either side of the default join time, which pins the comparison in
    // Settle to the exact millisecond.
    now_ = 3999;
    EXPECT_EQ(Read32(49450), kWifiJoining) << "joining takes time";
    EXPECT_FALSE(device_->Reachable(Interface::kWifi));
    now_ = 4000;
    EXPECT_EQ(Read32(49450), c.status);
    EXPECT_EQ(device_->Reachable(Interface::kWifi), c.status == kWifiJoined);
    EXPECT_EQ(Read32(49200), c.status == kWifiJoined ? kWifiListen : 0u);
  }
}

TEST_F(NetworkModelTest, AddressInUseIsTheFixedOneOrTheLeaseGivenAMomentAfterJoining) {
  Make(R"({"edition": "pro"})", Timing::kFast);  // join 400 ms, lease 150 ms
  Apply("Z5Bench", "z5bench-wifi", 0, 1);
  now_ = 400;
  EXPECT_EQ(Read32(49450), kWifiJoined);
  EXPECT_EQ(Read32(49200), 0u) << "no lease yet";
  EXPECT_FALSE(device_->Reachable(Interface::kWifi));
  // The 150 ms count from the end of the join at 400.
  now_ = 550;
  EXPECT_EQ(Read32(49200), kWifiListen);
  EXPECT_TRUE(device_->Reachable(Interface::kWifi));

  // A fixed address that is not the device's own: joined, but nothing answers at 127.0.0.3.
  Apply("Z5Bench", "z5bench-wifi", 0x0A000005, 0);
  EXPECT_EQ(Read32(49450), kWifiJoining) << "a new apply leaves the network first";
  // The second apply came at 550, so its join was due at 950.
  now_ = 1000;
  EXPECT_EQ(Read32(49450), kWifiJoined);
  EXPECT_EQ(Read32(49200), 0x0A000005u);
  EXPECT_FALSE(device_->Reachable(Interface::kWifi));
}

TEST_F(NetworkModelTest, SettingsOutliveARestartAndTheDeviceJoinsAgain) {
  Make(R"({"edition": "pro"})");
  Apply("Z5Bench\n", "z5bench-wifi\n", kWifiListen, 0);
  now_ = 5000;
  ASSERT_EQ(Read32(49450), kWifiJoined);
  // The restart begins at 5000 and takes 3000, so the device boots at 8000 and the new join is due
  // at 12000.
  device_->Restart(3000);
  now_ = 8000;
  EXPECT_EQ(Read32(49450), kWifiJoining);
  // The fixed address reads back although nothing has written it since the restart.
  EXPECT_EQ(Read32(49250), kWifiListen);
  now_ = 12000;
  EXPECT_EQ(Read32(49450), kWifiJoined);
  EXPECT_TRUE(device_->Reachable(Interface::kWifi));
}

TEST_F(NetworkModelTest, WifiRegistersAreRefusedOnTheStandardEditionAndThePasswordIsNotReadable) {
  Make(R"({"edition": "pro"})");
  uint8_t b[50] = {};
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 49350, 25, b), kIllegalAddress);
  // The name next to it is readable, so the refusal above concerns the password and not the whole
  // WiFi range.
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 49325, 25, b), 0);
  // Only the value 1 applies the settings.
  EXPECT_EQ(Write32(49400, 2), kIllegalValue);
  EXPECT_NE(device_->StateJson().find("\"ssid\""), std::string::npos);

  // The same registers on a standard device: even a valid write or apply is refused, with an
  // address error and not a value error.
  Make(R"({"edition": "standard"})");
  EXPECT_EQ(WriteText(49325, "Z5Bench"), kIllegalAddress);
  EXPECT_EQ(Write32(49400, 1), kIllegalAddress);
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 49450, 2, b), kIllegalAddress);
}

TEST_F(NetworkModelTest, ThePasswordNeverAppearsInTheFinalState) {
  Make(R"({"edition": "pro", "network": {"wifi_password": "s3cret-Wifi"}})");
  Apply("Z5Bench", "s3cret-Wifi", kWifiListen, 0);
  now_ = 5000;
  // Reaching the joined state proves that the device really held and compared this password.
  ASSERT_EQ(Read32(49450), kWifiJoined);
  // Searches for the first part only, so a shortened copy of the password would be found too.
  EXPECT_EQ(device_->StateJson().find("s3cret"), std::string::npos);
}

TEST_F(NetworkModelTest, EthernetLinkAndThePowerCycle) {
  struct Case {
    const char* link;
    bool up_at_boot;
    bool up_after_cycle;
  };
  for (const Case& c : {Case{"up", true, true}, Case{"needs_power_cycle", false, true},
                        Case{"never_up", false, false}}) {
    SCOPED_TRACE(c.link);
    now_ = 0;
    Make(std::string(R"({"network": {"ethernet_link": ")") + c.link + "\"}}");
    EXPECT_EQ(device_->Reachable(Interface::kEthernet), c.up_at_boot);

    // Switching off drops the link at once, whatever state it booted in.
    ASSERT_EQ(Write16(48003, 0), 0);
    EXPECT_FALSE(device_->Reachable(Interface::kEthernet));
    // The first register is the DHCP flag and gets 1; the other four get a plain 2, which shows
    // that all five take writes while the power is off.
    for (uint16_t i = 0; i < 5; ++i) {
      ASSERT_EQ(Write16(static_cast<uint16_t>(49160 + i), i == 0 ? 1 : 2), 0);
    }
    now_ = 1000;
    ASSERT_EQ(Write16(48003, 1), 0);
    EXPECT_FALSE(device_->Reachable(Interface::kEthernet)) << "the link takes a moment";
    // Power came back at 1000 and the default delay is 1500, so the link is due exactly now.
    now_ = 2500;
    EXPECT_EQ(device_->Reachable(Interface::kEthernet), c.up_after_cycle);
    // Holds for the link that never comes up as well: the configuration is taken at power-up,
    // independently of the link.
    EXPECT_EQ(device_->Reg(49110), 1) << "the DHCP flag written while off took effect";
  }
}

TEST_F(NetworkModelTest, OnlyAConfigurationWrittenWhileOffTakesEffectAndItOutlivesARestart) {
  // Starts with the flag at 0, so that a 1 in register 49110 can only come from a configuration
  // that was applied.
  Make(R"({"ethernet": {"dhcp": 0}})");
  ASSERT_EQ(Write16(49160, 1), 0);  // while on: waits for the next power-up
  ASSERT_EQ(Write16(48003, 0), 0);
  ASSERT_EQ(Write16(48003, 1), 0);
  // Switching off discarded the mark set by the earlier write, so this power-up had nothing to
  // apply.
  EXPECT_EQ(device_->Reg(49110), 0);
  // The same value again, this time written between off and on, is taken over.
  ASSERT_EQ(Write16(48003, 0), 0);
  ASSERT_EQ(Write16(49160, 1), 0);
  ASSERT_EQ(Write16(48003, 1), 0);
  EXPECT_EQ(device_->Reg(49110), 1);
  device_->Restart(10);
  // The restart lasts 10 ms, so this is the moment the device is back.
  now_ = 10;
  EXPECT_FALSE(device_->restarting());
  // The flag comes from the value the model kept at power-up, which OnBoot writes to the register
  // again.
  EXPECT_EQ(device_->Reg(49110), 1);
  EXPECT_EQ(Write16(48003, 2), kIllegalValue);
}

TEST_F(NetworkModelTest, MalformedSectionsAreRefusedByName) {
  struct Case {
    const char* section;
    const char* error;
  };
  // The misspelt key shows that an unknown name is refused instead of being skipped, which would
  // leave a default in force unnoticed.
  for (const Case& c : {
           Case{R"({"wifi_pasword": "x"})", "network.wifi_pasword: unknown field"},
           Case{R"({"wifi_in_range": 1})", "network.wifi_in_range: must be true or false"},
           Case{R"({"ethernet_link": "down"})", "network.ethernet_link: must be"},
           Case{R"({"wifi_join_ms": -1})", "network.wifi_join_ms: must be a whole number"},
           Case{R"({"wifi_ssid": 5})", "network.wifi_ssid: must be text"},
       }) {
    NetworkScenario s;
    std::string error;
    EXPECT_FALSE(ParseNetworkScenario(nlohmann::json::parse(c.section), &s, &error)) << c.section;
    // rfind with position 0 matches only at the start, so the table needs just the beginning of
    // each message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace sim
