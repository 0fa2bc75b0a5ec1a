// "WiFi Test" and "Ethernet test" with its stream check against the simulated bench, on the
// virtual clock: the device joins, links and streams by itself; the rows see only what it does.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "server/station_config.h"
#include "station/profiles.h"
#include "testing/bench.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

using nlohmann::json;
using z5test::Bench;

// The station configuration of the bench, as a Windows station keeps it (CR LF line ends).
std::string BenchConfig(const std::string& wifi_ip = "127.0.0.3",
                        const std::string& wifi_dhcp = "0", const std::string& ethernet_dhcp = "0",
                        const std::string& pass = "z5bench-wifi") {
  // The text holds eight settings, the number Start() insists on. The arguments cover what the
  // tests vary: the fixed WiFi address, the two DHCP flags and the password.
  return "SSID:Z5Bench\r\nPASS:" + pass + "\r\nWireless_IP:" + wifi_ip +
         "\r\nWireless_SubNet:255.0.0.0\r\nWireless_Gateway:127.0.0.1\r\nWireless_DHCP:" +
         wifi_dhcp + "\r\nEthernet_IP:127.0.0.2\r\nEthernet_DHCP:" + ethernet_dhcp + "\r\n";
}

// Holds one bench, the context the rows work on and the measurements they make. Call Start()
// first, then change the simulated device if the case needs it, then Run() a row. Start() may be
// called again within a test and gives a new bench and a new context, but the measurements stay.
class NetworkRowsBenchTest : public ::testing::Test {
 protected:
  // The bench, the configuration loaded and the device opened over USB by "Open Tarvik".
  void Start(const sim::Scenario& scenario, const StationProfile& profile,
             const std::string& config = BenchConfig()) {
    // Assigning alone would build the new bench while the old one still exists, because the
    // right-hand side is evaluated first.
    bench_.reset();  // one bench at a time: each installs its own Env
    bench_ = std::make_unique<Bench>(scenario);
    ASSERT_EQ(LoadStationConfigText(&bench_->run(), config), 8);
    // A fresh context drops the handles and the edition left by the case before.
    ctx_ = TestContext();
    ctx_.Run = &bench_->run();
    ctx_.Profile = &profile;
    ctx_.StationMask = profile.station_mask;
    ctx_.DeviceType = 2;
    TestOpenTarvik(&ctx_);
    ASSERT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
    // Clears what opening the device printed and takes the time afterwards, so that Console() and
    // ElapsedMs() cover just the row under test.
    bench_->env().ClearConsole();
    start_ms_ = bench_->env().NowMs();
  }
  // A scenario of sim/scenarios/ with the analog inputs of the stream's channels 0 and 1 set.
  void StartStreaming(sim::Scenario scenario, double ch0, double ch1) {
    Start(scenario, kCalibrationProfile);
    // These hooks belong to the bench that Start() has just made, so they must come after it. The
    // values are captured by copy because the lambdas outlive this call.
    bench_->device().SetAnalogNode(0, [ch0] { return ch0; });
    bench_->device().SetAnalogNode(1, [ch1] { return ch1; });
  }

  void Run(TestFunction row) {
    ctx_.Measurements = &measurements_;
    // The row must set both the result and the text itself: a row that forgets either leaves "not
    // run" or "left over" behind, and the comparison fails.
    ctx_.EL = kNotRun;
    SetMsg(&ctx_, "left over");
    row(&ctx_);
  }
  json State() { return json::parse(bench_->StateJson()); }
  uint64_t ElapsedMs() { return bench_->env().NowMs() - start_ms_; }
  const std::string& Console() { return bench_->env().ConsoleOutput(); }
  // The library numbers handles in order: the one a row opened after "Open Tarvik" is next.
  int HandleOpenedByTheRow() const { return ctx_.UsbHandle + 1; }
  // The check closes the handle as a side effect if it was still open, so it gives a useful answer
  // once per handle. A handle the row has already closed is reported as bad.
  static bool Closed(int handle) { return TKM_Close(handle) == TKM_errBadHandle; }

  // The value of the last measurement of that name, NaN when none was made.
  double Measured(const std::string& name) const {
    // The loop runs to the end so that the newest value wins, which matters in tests that run a
    // row several times. NaN equals nothing, so a missing measurement fails an equality check.
    double value = NAN;
    for (const Measurement& m : measurements_.all()) {
      if (m.name == name) value = m.value;
    }
    return value;
  }

  std::unique_ptr<Bench> bench_;
  TestContext ctx_;
  RunMeasurements measurements_;
  uint64_t start_ms_ = 0;
};

TEST_F(NetworkRowsBenchTest, AProJoinsWifiAndReadsItsVersionOverIt) {
  Start(Bench::ScenarioFile("provisioned_pro"), kCalibrationProfile);
  Run(TestWifi);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "WiFi Good. Ver: 3.10");
  EXPECT_FLOAT_EQ(static_cast<float>(Measured("wifi.version_over_wifi")), 3.10f);
  // Each dot is one wait of 1 s followed by an attempt to open the WiFi connection; here the first
  // attempt succeeds.
  EXPECT_EQ(Console(), "WiFi Step 1 2 3 . 4 5 6 7 8\r\n");
  // 8 s after the apply, one poll (the device joined in 4 s), 1 s before the open, 100 ms after
  // the first WiFi read, 1 s before the last USB read.
  EXPECT_EQ(ElapsedMs(), 8000u + 1000u + 1000u + 100u + 1000u);

  const json state = State();
  EXPECT_EQ(state["network"]["wifi"]["status"], 2900);
  EXPECT_EQ(state["network"]["wifi"]["ssid"], "Z5Bench") << "the line end is not the name";
  EXPECT_EQ(state["counters"]["interfaces"]["wifi"]["connections"], 1);
  // The input, the version and the interface code are read over WiFi in a single frame, hence one
  // exchange.
  EXPECT_EQ(state["counters"]["interfaces"]["wifi"]["exchanges"], 1);
  // After a pass the context still holds the handle's number, although the row has closed the
  // connection. A failed check leaves 0 instead.
  EXPECT_NE(ctx_.WifiHandle, 0);
  EXPECT_TRUE(Closed(ctx_.WifiHandle)) << "closed by the test itself";
}

TEST_F(NetworkRowsBenchTest, AStandardZ5PassesWithoutTouchingTheDevice) {
  Start(Bench::ScenarioFile("provisioned_standard"), kFinalProfile);
  // Taken after Start(), because opening the device has already cost some exchanges.
  const uint64_t exchanges = bench_->device().exchanges();
  Run(TestWifi);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "WiFi is Pro only.");
  EXPECT_EQ(bench_->device().exchanges(), exchanges);
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(ElapsedMs(), 0u);
}

TEST_F(NetworkRowsBenchTest, WifiFaults) {
  struct Case {
    const char* what;
    const char* scenario;
    json network;  // replaces the scenario's "network" section when not null
    std::string config;
    int el;
    const char* msg;
    const char* console;
    uint64_t elapsed_ms;
  };
  // An attempt to join costs 8 s and up to 30 polls of 1 s, so a wrong password ends after 38 s
  // and five attempts without a network after 190 s. Once joined after one poll, 9 s have passed;
  // twenty failed opens bring that to 29 s. In the DHCP case eight dots, the 100 ms pause and the
  // last second give 18.1 s.
  const Case cases[] = {
      {"wrong password: one attempt, 30 polls", "fault_wifi_wrong_password", nullptr, BenchConfig(),
       kFatal, "Failed to Associate: 2902", "WiFi Step 1", 8000 + 30 * 1000},
      {"no network: five attempts", "fault_no_wifi_network", nullptr, BenchConfig(), kFatal,
       "Failed to Associate: 2901", "WiFi Step 1 1 1 1 1 2", 5 * (8000 + 30 * 1000)},
      {"old WiFi firmware", "fault_old_wifi_firmware", nullptr, BenchConfig(), kFatal,
       "WiFi Ver too low: 3.05", "", 0},
      {"a fixed address the device does not have", "provisioned_pro", nullptr,
       BenchConfig("127.0.0.9"), kFatal, "Comm Error: (1227)",
       "WiFi Step 1 2 3 . . . . . . . . . . . . . . . . . . . .", 9000 + 20 * 1000},
      {"DHCP: the address in use is read again until the lease is there (7 s after joining)",
       "provisioned_pro",
       {{"wifi_dhcp_ms", 12000}},
       BenchConfig("0.0.0.0", "1"),
       kPassed,
       "WiFi Good. Ver: 3.10",
       "WiFi Step 1 2 3 . . . . . . . . 4 5 6 7 8\r\n",
       9000 + 8 * 1000 + 100 + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario scenario = Bench::ScenarioFile(c.scenario);
    // The whole section is replaced, not merged, so a case has to list each network value it wants
    // to differ from the simulator's own.
    if (!c.network.is_null()) scenario.sections["network"] = c.network;
    Start(scenario, kCalibrationProfile, c.config);
    Run(TestWifi);
    EXPECT_EQ(ctx_.EL, c.el);
    EXPECT_EQ(std::string(ctx_.Msg), c.msg);
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(ElapsedMs(), c.elapsed_ms);
    // Counted on the device's side: the failing cases here never get as far as a WiFi connection,
    // not even the one that tries twenty times to open a wrong address.
    EXPECT_EQ(bench_->device().counters(sim::Interface::kWifi).connections,
              c.el == kPassed ? 1u : 0u);
  }
}

TEST_F(NetworkRowsBenchTest, AnOldFirmwareIsRefusedBeforeAnyWifiSettingIsWritten) {
  Start(Bench::ScenarioFile("fault_old_wifi_firmware"), kCalibrationProfile);
  Run(TestWifi);
  EXPECT_EQ(ctx_.EL, kFatal);
  const json state = State();
  // Status 0 and an empty name show that the version check comes before the settings are sent, so
  // a refused device is left as it was.
  EXPECT_EQ(state["network"]["wifi"]["status"], 0) << "never applied";
  EXPECT_EQ(state["network"]["wifi"]["ssid"], "");
}

// The WiFi firmware must be at least 3.0999: that version passes, the float just under it is
// refused before any setting is written.
TEST_F(NetworkRowsBenchTest, WifiVersionThreshold) {
  const struct {
    float version;
    // The two versions are neighbouring floats, so the test pins the limit exactly: a comparison
    // that excluded the limit itself would fail the first case.
    int el;
  } cases[] = {{3.0999f, kPassed}, {std::nextafter(3.0999f, 0.0f), kFatal}};
  for (const auto& c : cases) {
    sim::Scenario scenario = Bench::ScenarioFile("provisioned_pro");
    scenario.wifi_version = c.version;
    Start(scenario, kCalibrationProfile);
    Run(TestWifi);
    EXPECT_EQ(ctx_.EL, c.el) << c.version << ": " << ctx_.Msg;
    // rfind with position 0 asks whether the text starts with these words. Comparing that with the
    // expected result checks both directions: a refusal must carry the text and a pass must not.
    EXPECT_EQ(std::string(ctx_.Msg).rfind("WiFi Ver too low:", 0) == 0, c.el == kFatal) << ctx_.Msg;
  }
}

TEST_F(NetworkRowsBenchTest, ThePasswordCutAt50BytesJoinsANetworkWithThatPassword) {
  const std::string pass60 = "z5bench-wifi-0123456789012345678901234567890123456789-abcdefg";
  sim::Scenario scenario = Bench::ScenarioFile("provisioned_pro");
  // The network's password is the first 50 bytes of the configured one, as many as the 25 password
  // registers hold. The cut also removes the line end, so joining shows that those 50 bytes
  // arrived unchanged.
  scenario.sections["network"] = {{"wifi_password", pass60.substr(0, 50)}};
  Start(scenario, kCalibrationProfile, BenchConfig("127.0.0.3", "0", "0", pass60));
  Run(TestWifi);
  EXPECT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
}

TEST_F(NetworkRowsBenchTest, AWifiConnectionThatFailsItsChecksIsClosed) {
  Start(Bench::ScenarioFile("provisioned_pro"), kCalibrationProfile);
  // A device whose WiFi connections report the USB interface.
  bench_->device().AddRegisterHook(
      49600, 49601,
      [](const sim::Access&, uint16_t, uint16_t count, uint8_t* data) {
        // The value is a 32-bit one in two registers, so a read of another length is refused.
        if (count != 2) return sim::kIllegalAddress;
        // Registers travel high byte first: 0, 0, 0, 10 reads as 10, where a WiFi connection
        // should report 12.
        data[0] = data[1] = data[2] = 0;
        data[3] = 10;
        return 0;
      },
      nullptr);
  Run(TestWifi);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Failed to connect to WiFi.");
  EXPECT_EQ(ctx_.WifiHandle, 0);
  // The context no longer knows the handle, so its number is worked out from the USB handle.
  EXPECT_TRUE(Closed(HandleOpenedByTheRow()));
}

TEST_F(NetworkRowsBenchTest, TheFinalBenchGoesOnOverEthernet) {
  Start(Bench::ScenarioFile("provisioned_standard"), kFinalProfile);
  Run(TestEthernet);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Ethernet connection good.");
  EXPECT_EQ(Console(), "Eth Atempts: 1 IP 127.0.0.2");
  EXPECT_EQ(ElapsedMs(), 10000u) << "the final bench's settling wait, then at once";
  // From here on DeviceHandle is the Ethernet connection, while UsbHandle keeps the first one.
  EXPECT_NE(ctx_.DeviceHandle, ctx_.UsbHandle);
  EXPECT_EQ(ctx_.EthernetHandle, ctx_.DeviceHandle);
  EXPECT_EQ(Measured("ethernet.open_attempts"), 1.0);

  // A later row talks to the device over Ethernet.
  const uint64_t usb_exchanges = bench_->device().counters(sim::Interface::kUsb).exchanges;
  Run(TestFirmwareVersion);
  EXPECT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
  // An unchanged USB count proves that the later row took the new connection, not just that the
  // handle was replaced.
  EXPECT_EQ(bench_->device().counters(sim::Interface::kUsb).exchanges, usb_exchanges);
  const json state = State();
  EXPECT_EQ(state["counters"]["last_exchange_interface"], "ethernet");
  EXPECT_EQ(state["counters"]["interfaces"]["ethernet"]["connections"], 1);
  EXPECT_GE(state["counters"]["interfaces"]["ethernet"]["exchanges"], 3);
}

TEST_F(NetworkRowsBenchTest, EthernetLinkFaults) {
  struct Case {
    const char* what;
    const char* scenario;
    const char* ethernet_dhcp;
    int el;
    const char* msg;
    int attempts;
    int power_cycles;
    uint16_t dhcp_reported;  // register 49110 afterwards
  };
  // A power cycle follows each fifth failure, so a link that comes up at the sixth attempt has had
  // one, and twenty failures have had four. The DHCP setting counts as on for 1 and 1.0 but not
  // for 0.98 or 2. It reaches the device during a power cycle, which is why the device that
  // answers at once still reports 0.
  const Case cases[] = {
      {"a link that needs a power cycle: up at the sixth attempt", "fault_ethernet_power_cycle",
       "1", kPassed, "Ethernet connection good.", 6, 1, 1},
      {"DHCP 1.0 is on", "fault_ethernet_power_cycle", "1.0", kPassed, "Ethernet connection good.",
       6, 1, 1},
      {"DHCP 0.98 is off", "fault_ethernet_power_cycle", "0.98", kPassed,
       "Ethernet connection good.", 6, 1, 0},
      {"DHCP 2 is off", "fault_ethernet_power_cycle", "2", kPassed, "Ethernet connection good.", 6,
       1, 0},
      {"a link that never comes up", "fault_ethernet_never_up", "1", kFatal, "Comm Error: (1227)",
       20, 4, 1},
      {"a device that answers at once keeps its own settings", "provisioned_standard", "1", kPassed,
       "Ethernet connection good.", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(Bench::ScenarioFile(c.scenario), kFinalProfile,
          BenchConfig("127.0.0.3", "0", c.ethernet_dhcp));
    Run(TestEthernet);
    EXPECT_EQ(ctx_.EL, c.el);
    EXPECT_EQ(std::string(ctx_.Msg), c.msg);
    // The expected text is built from the number of attempts: each prints its number and then the
    // address it tries.
    std::string console = "Eth Atempts:";
    for (int n = 1; n <= c.attempts; ++n) {
      console += " ";
      console += std::to_string(n);
      console += " IP 127.0.0.2";
    }
    EXPECT_EQ(Console(), console);
    // Each failed attempt waits 1 s, each power cycle 3 s more.
    const int failed = c.el == kPassed ? c.attempts - 1 : c.attempts;
    EXPECT_EQ(ElapsedMs(), 10000u + 1000u * failed + 3000u * c.power_cycles);
    const json state = State();
    EXPECT_EQ(state["network"]["ethernet"]["power_cycles"], c.power_cycles);
    EXPECT_EQ(bench_->Reg(49110), c.dhcp_reported);
    // The run moves to Ethernet exactly when the row passes; after a failure the later rows still
    // have USB.
    EXPECT_EQ(ctx_.DeviceHandle == ctx_.UsbHandle, c.el != kPassed);
  }
}

TEST_F(NetworkRowsBenchTest, AnEthernetConnectionThatIsNotVerifiedIsClosed) {
  Start(Bench::ScenarioFile("provisioned_standard"), kFinalProfile);
  bench_->device().AddRegisterHook(
      49600, 49601,
      [](const sim::Access&, uint16_t, uint16_t, uint8_t* data) {
        data[0] = data[1] = data[2] = 0;
        // 12 is the code of a WiFi connection, so the row opens the link but must not accept it as
        // Ethernet.
        data[3] = 12;
        return 0;
      },
      nullptr);
  Run(TestEthernet);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Could not verify connection.");
  EXPECT_EQ(ctx_.DeviceHandle, ctx_.UsbHandle);
  EXPECT_EQ(ctx_.EthernetHandle, 0);
  EXPECT_TRUE(Closed(HandleOpenedByTheRow()));
}

TEST_F(NetworkRowsBenchTest, AUsbFailureDuringTheAttemptsIsACommError) {
  sim::Scenario scenario = Bench::ScenarioFile("fault_ethernet_never_up");
  Start(scenario, kFinalProfile);
  // The device goes silent after it was opened, so the first USB read of the address fails. The
  // row stops there instead of trying again, and the console shows the attempt's number without an
  // address.
  bench_->device().StopAnswering();
  Run(TestEthernet);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1228)");
  EXPECT_EQ(Console(), "Eth Atempts: 1");
}

// A device hook that refuses writes (or reads) of one register once armed.
void Refuse(Bench* bench, uint16_t reg, bool reads) {
  // One of the two functions stays empty, so the hook refuses a single direction and has no
  // handler for the other.
  sim::RegisterReadFn on_read = nullptr;
  sim::RegisterWriteFn on_write = nullptr;
  if (reads) {
    on_read = [](const sim::Access&, uint16_t, uint16_t, uint8_t*) { return sim::kDeviceFailure; };
  } else {
    on_write = [](const sim::Access&, uint16_t, uint16_t, const uint8_t*) {
      return sim::kDeviceFailure;
    };
  }
  bench->device().AddRegisterHook(reg, static_cast<uint16_t>(reg + 1), on_read, on_write);
}

TEST_F(NetworkRowsBenchTest, TheStreamCheckCountsItsScansAndJudgesChannels0And1) {
  struct Case {
    const char* what;
    const char* scenario;
    double ch0;
    double ch1;
    int el;
    const char* msg;
    bool running_after;
  };
  // 5 s at 1000 scans per second give 5000 scans, and a stall after 1.5 s still passes with 1500.
  // 0.65 and 3.7 lie on the edges of their windows and pass, while 0.66 does not. The NaN case
  // guards against range checks written so that a value failing both comparisons slips through.
  // After a bad value the stream is still running; after a bad block count it is not.
  const Case cases[] = {
      {"healthy loops: 5 s at 1000 scans per second", "provisioned_pro", 0.625, 3.75, kPassed,
       "Passed 5000 Stream Scans.", false},
      {"the windows' edges pass", "provisioned_pro", 0.65, 3.7, kPassed,
       "Passed 5000 Stream Scans.", false},
      {"channel 0 high", "provisioned_pro", 0.66, 3.75, kFatal, "Bad Value CH0: 0.660000", true},
      {"channel 0 low", "provisioned_pro", 0.59, 3.75, kFatal, "Bad Value CH0: 0.590000", true},
      {"channel 1 high", "provisioned_pro", 0.625, 3.81, kFatal, "Bad Value CH1: 3.810000", true},
      {"channel 0 not a number", "provisioned_pro", NAN, 3.75, kFatal, "Bad Value CH0: nan", true},
      {"a stream that stalls after 1.5 s", "fault_stream_stalls", 0.625, 3.75, kPassed,
       "Passed 1500 Stream Scans.", false},
      {"a block claiming 120 values", "fault_stream_long_block", 0.625, 3.75, kFatal,
       "Bad Block Count: 120", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartStreaming(Bench::ScenarioFile(c.scenario), c.ch0, c.ch1);
    Run(TestEthernet);
    EXPECT_EQ(ctx_.EL, c.el);
    EXPECT_EQ(std::string(ctx_.Msg), c.msg);
    const json state = State();
    EXPECT_EQ(state["stream"]["running"], c.running_after);
    // The scan list and the two values below are checked in the failing cases too, since the
    // stream is set up before any block is judged.
    EXPECT_EQ(state["stream"]["scan_list"], json({0, 1, 2, 15}));
    EXPECT_EQ(bench_->U32(51000), 0x2000u);
    EXPECT_EQ(bench_->U32(51002), 0xC000u);
    EXPECT_EQ(ctx_.DeviceHandle, ctx_.UsbHandle) << "the stream check keeps the run on USB";
    if (c.el == kPassed) {
      // Rebuilds the text from the recorded measurement, so the number in the report and the one
      // shown to the operator must agree.
      EXPECT_EQ(std::string("Passed ") +
                    std::to_string(static_cast<int>(Measured("ethernet.stream_scans"))) +
                    " Stream Scans.",
                c.msg);
      // A pass leaves the connection's handle in the context; a failure must close it and store 0.
      EXPECT_EQ(ctx_.EthernetHandle, HandleOpenedByTheRow());
    } else {
      EXPECT_EQ(ctx_.EthernetHandle, 0);
      EXPECT_TRUE(Closed(HandleOpenedByTheRow()));
    }
  }
}

TEST_F(NetworkRowsBenchTest, TheJigsDacLoopsFeedTheStream) {
  struct Case {
    const char* what;
    const char* faults;  // the scenario's "faults" section
    int el;
    const char* msg;
  };
  for (const Case& c : {
           Case{"a healthy jig", "{}", kPassed, "Passed 5000 Stream Scans."},
           Case{"DAC1 dead", R"({"dead_dac": 1})", kFatal, "Bad Value CH1: 0.000000"},
           Case{"DAC0 dead", R"({"dead_dac": 0})", kFatal, "Bad Value CH0: 0.000000"},
       }) {
    SCOPED_TRACE(c.what);
    std::string error;
    sim::Scenario with_faults;
    // Start() is used here without fixed inputs, so channels 0 and 1 carry what the simulated jig
    // feeds back from DAC0 and DAC1. A dead DAC therefore shows as 0 V on its own channel, and the
    // text names that channel.
    json root = json::parse(R"({"edition": "pro", "calibration": "good", "serial": 470012345})");
    root["faults"] = json::parse(c.faults);
    ASSERT_TRUE(sim::ParseScenario(root.dump(), "(test)", &with_faults, &error)) << error;
    Start(with_faults, kCalibrationProfile);
    Run(TestEthernet);
    EXPECT_EQ(ctx_.EL, c.el);
    EXPECT_EQ(std::string(ctx_.Msg), c.msg);
  }
}

TEST_F(NetworkRowsBenchTest, FailedStreamTransactions) {
  // A block read that fails gives no text of its own; a failed stop after a good stream is a
  // Comm Error with the library's code (1244: the device's failure exception).
  StartStreaming(Bench::ScenarioFile("provisioned_pro"), 0.625, 3.75);
  // The hook goes in after Start(), so opening the device is not affected.
  Refuse(bench_.get(), 4500, /*reads=*/true);
  Run(TestEthernet);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Stream failed to run.");
  EXPECT_TRUE(Closed(HandleOpenedByTheRow()));

  StartStreaming(Bench::ScenarioFile("provisioned_pro"), 0.625, 3.75);
  // 4992 is the register that "Open Tarvik" clears to stop a stream. Refusing writes to it lets
  // the stream start and pass its scans but not stop, so the device is still running at the end
  // and the good data does not save the row.
  Refuse(bench_.get(), 4992, /*reads=*/false);
  Run(TestEthernet);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1244)");
  EXPECT_EQ(State()["stream"]["running"], true);
  EXPECT_EQ(ctx_.EthernetHandle, 0);
  EXPECT_TRUE(Closed(HandleOpenedByTheRow()));
}

}  // namespace
}  // namespace z5
