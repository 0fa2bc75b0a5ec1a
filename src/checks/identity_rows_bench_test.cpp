// The identity, firmware, settings and calibration-check rows in catalogue order against the
// simulated bench, and the two utilities' procedures against the same device.

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/z5_constants.h"
#include "station/profiles.h"
#include "testing/bench.h"
#include "testing/row_runner.h"
#include "tkm/tkm.h"
#include "utilities/erase_utility.h"
#include "utilities/info_utility.h"

namespace z5 {
namespace {

using z5test::Bench;

using z5test::ExpectRow;
using z5test::Outcome;
using z5test::RunRow;

// Runs the rows one after another on a simulated bench, sharing one TestContext as a station run
// would. TestOpenTarvik comes before the rows that talk to the device, and later rows build on
// what earlier ones left in the context or the device: the edition, the serial, the settings, the
// name. The bench is built from a scenario file or inline JSON, and its registers, flash, clock
// and restart count are checked beside the row texts. The utility tests call their procedures
// without a context and compare the console output.
TestContext ContextFor(const StationProfile& profile) {
  TestContext ctx;
  ctx.Profile = &profile;
  // The mask is a copy, so a test can change the bits of one run while the shared profile stays as
  // it is.
  ctx.StationMask = profile.station_mask;
  ctx.DeviceType = 2;
  return ctx;
}

TEST(IdentityRowsBenchTest, ProvisionedProOnTheCalibrationBench) {
  Bench bench(Bench::ScenarioFile("provisioned_pro"));
  TestContext ctx = ContextFor(kCalibrationProfile);
  ExpectRow(TestProgramVersion, &ctx, kPassed, "TKtestZ5 1.06, TKM 1.0100");
  ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5-Pro Found");
  EXPECT_EQ(ctx.ProEdition, 1);
  // Opening also leaves its mark on the device: 30014 reads 0 and 48005, the register TestReset
  // writes last, reads 1.
  EXPECT_EQ(bench.Float(30014), 0.0f);
  EXPECT_EQ(bench.Reg(48005), 1);
  ExpectRow(TestFirmwareVersion, &ctx, kPassed, "FW 0.9310, BS 0.9400");
  EXPECT_EQ(ctx.FirmwareVersion, static_cast<double>(0.9310f));
  ExpectRow(TestSelfDiagnostic, &ctx, kPassed, "No problems detected.");
  ctx.DeviceSerial = 470012345;  // as "Serial Number" leaves it
  ExpectRow(TestCheckCalibration, &ctx, kPassed, "Calibration Good");

  // The clock runs 37 s behind; the calibration bench sets it from the station's clock.
  const int64_t station_clock = bench.env().CalendarTime();
  // RunRow is used here because the expected text depends on the clock reading taken just before.
  const Outcome time = RunRow(TestSystemTime, &ctx);
  EXPECT_EQ(time.el, kPassed);
  EXPECT_EQ(time.msg, "delta: -37 . Set to: " + std::to_string(station_clock + 2));
  // The station clock is read again after the row. The time written is two seconds past the first
  // reading, so comparing the device with station_clock would fail.
  EXPECT_EQ(static_cast<int64_t>(bench.device().RtcSeconds()), bench.env().CalendarTime());

  ExpectRow(TestStartupSettings, &ctx, kPassed, "Factory settings detected");
  // The name ends in the last four digits of the serial set above: 470012345 gives 2345.
  ExpectRow(TestDeviceName, &ctx, kPassed, "Name: My_Z5_2345");
  ExpectRow(TestReset, &ctx, kPassed, "Soft reset issued");
  EXPECT_EQ(bench.device().restarts(), 1);
  // The same handle reaches the device again once it is back.
  ExpectRow(TestSelfDiagnostic, &ctx, kPassed, "No problems detected.");
}

TEST(IdentityRowsBenchTest, NewStandardBoardOnTheFinalBench) {
  Bench bench(Bench::ScenarioFile("new_board"));
  TestContext ctx = ContextFor(kFinalProfile);
  ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5 Found");
  EXPECT_EQ(ctx.ProEdition, 0);
  ExpectRow(TestFirmwareVersion, &ctx, kPassed, "FW 0.9310, BS 0.9400");
  // A blank calibration is kError, unlike the bad calibration in FaultyDevices, which is kFatal on
  // this same bench.
  ExpectRow(TestCheckCalibration, &ctx, kError, "Calibration Blank");
  // With ProEdition 0 the missing clock is a pass, not a fault.
  ExpectRow(TestSystemTime, &ctx, kPassed, "RTC not present; Pro only");
  ExpectRow(TestStartupSettings, &ctx, kPassed, "Factory settings detected");
  // The serial has to be in the context before the name row runs. 470010000 also shows that the
  // leading zeros survive, giving 0000 and not 0.
  ctx.DeviceSerial = 470010000;
  ExpectRow(TestDeviceName, &ctx, kPassed, "Name: My_Z5_0000");
  // The name written is the one the device shows from then on.
  ExpectRow(TestDeviceName, &ctx, kPassed, "Name: My_Z5_0000");
}

TEST(IdentityRowsBenchTest, QuickBenchShowsItsOwnVersion) {
  Bench bench(Bench::ScenarioFile("provisioned_standard"));
  TestContext ctx = ContextFor(kQuickProfile);
  // The program version follows the profile, 0.98 here against 1.06 on the calibration bench,
  // while the TKM version is the same on both.
  ExpectRow(TestProgramVersion, &ctx, kPassed, "TKtestZ5 0.98, TKM 1.0100");
  ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5 Found");
  ExpectRow(TestFirmwareVersion, &ctx, kPassed, "FW 0.9310, BS 0.9400");
  ExpectRow(TestCheckCalibration, &ctx, kPassed, "Calibration Good");
}

// Each block builds its own Bench and context, so neither a fault nor anything a row changed
// carries over into the next block.
TEST(IdentityRowsBenchTest, FaultyDevices) {
  {
    Bench bench(Bench::ScenarioFile("fault_main_oscillator"));
    TestContext ctx = ContextFor(kCalibrationProfile);
    ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5 Found");
    ExpectRow(TestSelfDiagnostic, &ctx, kFatal, "Main OSC Failure. (2950)");
  }
  {
    Bench bench(R"({"product_id": 4.0})");
    TestContext ctx = ContextFor(kFinalProfile);
    ExpectRow(TestOpenTarvik, &ctx, kFatal, "Can not process HW ID: 4,");
  }
  {
    // Both versions are below their limits, but the row returns after the firmware check, so only
    // FW is named. The same device is kFatal on the calibration bench and kWarning on the final
    // one.
    Bench bench(R"({"firmware": 0.9307, "bootloader": 0.93})");
    TestContext ctx = ContextFor(kCalibrationProfile);
    ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5 Found");
    ExpectRow(TestFirmwareVersion, &ctx, kFatal, "FW 0.9307, BS 0.9300, FW 0.9308 Required");
    TKM_Close(ctx.UsbHandle);  // that run is over: the device is free for the next station
    // This replaces the whole context, handle included, so the handle had to be closed first.
    ctx = ContextFor(kFinalProfile);
    ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5 Found");
    ExpectRow(TestFirmwareVersion, &ctx, kWarning, "FW 0.9307, BS 0.9300, FW 0.9308 Required");
  }
  {
    Bench bench(R"({"startup_factory": false})");
    TestContext ctx = ContextFor(kFinalProfile);
    ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5 Found");
    ExpectRow(TestStartupSettings, &ctx, kWarning, "non-Factory settings detected");
    // Adding this bit turns the row from reporting the settings into restoring them. The run after
    // that reads the device again and shows that the change held.
    ctx.StationMask |= kMaskRestoreFactory;
    ExpectRow(TestStartupSettings, &ctx, kPassed, "Changed to factory settings");
    ExpectRow(TestStartupSettings, &ctx, kPassed, "Factory settings detected");
  }
  {
    Bench bench(Bench::ScenarioFile("fault_bad_calibration"));
    TestContext ctx = ContextFor(kFinalProfile);
    ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5 Found");
    Outcome o = RunRow(TestCheckCalibration, &ctx);
    EXPECT_EQ(o.el, kFatal);
    // rfind with position 0 returns 0 only if the text starts with the prefix. The slope value
    // that follows is left open.
    EXPECT_EQ(o.msg.rfind("Cal Failed: HS 10.0V PSlope ", 0), 0u) << o.msg;
    // Only the mask changes; the device and the profile stay. The row then passes with the same
    // "Cal Failed" text, so the verdict depends on the mask and the text on the calibration.
    ctx.StationMask = kCalibrationProfile.station_mask;
    o = RunRow(TestCheckCalibration, &ctx);
    EXPECT_EQ(o.el, kPassed);
    EXPECT_EQ(o.msg.rfind("Cal Failed: HS 10.0V PSlope ", 0), 0u) << o.msg;
  }
}

TEST(IdentityRowsBenchTest, DeviceThatStopsAnsweringGivesACommErrorNotAHang) {
  Bench bench(Bench::ScenarioFile("fault_stops_answering"));
  TestContext ctx = ContextFor(kFinalProfile);
  ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5-Pro Found");
  Outcome o;
  // The device opens normally and goes silent at some later exchange, so the row repeats until it
  // turns fatal. The limit of 30 ends the test if that never happens.
  for (int i = 0; i < 30 && o.el != kFatal; ++i) o = RunRow(TestSelfDiagnostic, &ctx);
  EXPECT_EQ(o.el, kFatal);
  EXPECT_EQ(o.msg.rfind("Comm Error: (", 0), 0u) << o.msg;
}

TEST(UtilitiesBenchTest, InfoReportsTheProvisionedDevice) {
  Bench bench(Bench::ScenarioFile("provisioned_pro"));
  DeviceInfoProcedure();
  // The whole output is compared, so a change in spacing, line ends or the number of decimals
  // fails here.
  EXPECT_EQ(bench.env().ConsoleOutput(),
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
            "\r\n\r\n");
}

TEST(UtilitiesBenchTest, EraseReturnsTheDeviceAsADefaultBoard) {
  Bench bench(Bench::ScenarioFile("provisioned_pro"));
  // The procedure returns the number of erased sections, the same number it prints.
  EXPECT_EQ(FlashEraseProcedure(), 12);
  EXPECT_EQ(bench.env().ConsoleOutput(), "Erased 12 sections.\r\nDevice will now reboot.\r\n");
  EXPECT_EQ(bench.device().restarts(), 1);
  // Erased flash reads as all ones, so both pages must be filled with 0xFF bytes.
  EXPECT_EQ(bench.ReadFlash(IdentityPageAddress, 32), std::string(32, '\xFF'));
  EXPECT_EQ(bench.ReadFlash(CalibrationPageAddress, 256), std::string(256, '\xFF'));

  // After the reboot the station finds a default board with a blank calibration.
  bench.env().SleepMs(10000);
  TestContext ctx = ContextFor(kFinalProfile);
  // The edition survives the erase, while the calibration is now blank and the serial falls back
  // to 470010000.
  ExpectRow(TestOpenTarvik, &ctx, kPassed, "Tarvik Z5-Pro Found");
  ExpectRow(TestCheckCalibration, &ctx, kError, "Calibration Blank");
  EXPECT_EQ(bench.device().reported_serial(), 470010000u);
}

TEST(UtilitiesBenchTest, EraseStopsAtAFailingPageAndStillReboots) {
  Bench bench(R"({"serial": 470012345, "faults": {"flash_fail_pages": ["0x3C3000"]}})");
  // The erase stops at the failing page and returns 8 instead of 12, yet the reboot still follows,
  // as the restart count shows.
  EXPECT_EQ(FlashEraseProcedure(), 8);
  EXPECT_EQ(bench.env().ConsoleOutput(), "Erased 8 sections.\r\nDevice will now reboot.\r\n");
  EXPECT_EQ(bench.device().restarts(), 1);
}

}  // namespace
}  // namespace z5
