// The station program's entry against the in-process bench: settings refused before any
// exchange with the device, and the exit status a line script reads.
#include <gtest/gtest.h>

#include <string>

#include "core/test_functions.h"
#include "platform/settings.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "tkm/log.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

// Both rows pass with a device present; without one the open row fails, and no row has opened the
// device.
const TestDefinition kOpenOnly[] = {
    {"TKtestZ5 Version", 2, TestProgramVersion, 0x1, 0},
    {"Open Tarvik", 2, TestOpenTarvik, 0x1, 0},
    {nullptr, 2, nullptr, 0, 0},
};
// Opens the device and then fails on the last row, which separates exit status 1 (failed) from 2
// (no device opened).
const TestDefinition kOpenThenError[] = {
    {"TKtestZ5 Version", 2, TestProgramVersion, 0x1, 0},
    {"Open Tarvik", 2, TestOpenTarvik, 0x1, 0},
    {"Not built", 2, NotImplementedTest, 0x1, 0},
    {nullptr, 2, nullptr, 0, 0},
};

// Mask 0x1 matches the bit of each row in the catalogues above, so the whole catalogue is run.
StationProfile ProfileWith(const TestDefinition* catalogue) {
  StationProfile p = kQuickProfile;
  p.station_mask = 0x1;
  p.main_catalogue = catalogue;
  return p;
}

// Each case runs twice. Without the setting StationMain returns 0 whatever the verdict; with it
// the status is 0, 1 or 2. "No device" also prints "** Failed **" but returns 2, because the entry
// looks at device_opened() before passed().
TEST(StationEntryTest, ExitStatusTellsTheVerdictOnlyWhenAsked) {
  struct Case {
    const char* what;
    const TestDefinition* catalogue;
    bool device;
    int verdict_status;
  } cases[] = {
      {"passed", kOpenOnly, true, 0},
      {"failed", kOpenThenError, true, 1},
      {"no device", kOpenOnly, false, 2},
  };
  for (const Case& c : cases) {
    for (bool verdict : {false, true}) {
      // A new bench for each run, so that a setting cleared or made for one does not reach the
      // next.
      z5test::Bench bench;
      if (!c.device) bench.env().ClearSetting("TKM_USB_ENDPOINT");
      if (verdict) bench.env().SetSetting("TKTEST_EXIT_STATUS", "verdict");
      const StationProfile profile = ProfileWith(c.catalogue);
      EXPECT_EQ(StationMain(profile), verdict ? c.verdict_status : 0)
          << c.what << (verdict ? " with" : " without") << " TKTEST_EXIT_STATUS";
      const std::string& out = bench.env().ConsoleOutput();
      EXPECT_NE(out.find(c.verdict_status == 0 ? "** Passed **" : "** Failed **"),
                std::string::npos)
          << c.what;
    }
  }
}

// Gives three bad settings at once, since each of them must be reported, not just the first.
TEST(StationEntryTest, RefusedSettingStopsBeforeTheDevice) {
  z5test::Bench bench;
  bench.env().SetSetting("TKM_TIMEOUT_MS", "abc");
  bench.env().SetSetting("TKTEST_SERVER", "127.0.0.1");
  bench.env().SetSetting("TKTEST_SERVER_PASSWORD", "not-hex-secret");
  // Answers the Enter prompt of the refusal itself: StationMain returns there, before its own
  // WaitForEnter.
  bench.env().SetConsoleInput("\n");
  EXPECT_EQ(StationMain(kCalibrationProfile), kExitSettingsRefused);
  EXPECT_EQ(bench.device().exchanges(), 0u);

  const std::string& out = bench.env().ConsoleOutput();
  EXPECT_NE(out.find("Setting TKM_TIMEOUT_MS=\"abc\" refused: it must be a whole number from 1 "
                     "to 600000.\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Setting TKTEST_SERVER=\"127.0.0.1\" refused: it must be HOST:PORT"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Setting TKTEST_SERVER_PASSWORD refused"), std::string::npos) << out;
  EXPECT_EQ(out.find("-TEST-"), std::string::npos) << "no table: nothing ran";
  const std::string prompt = "Press Enter key to contine";
  EXPECT_EQ(out.substr(out.size() - prompt.size()), prompt);

  std::string log;
  ASSERT_TRUE(bench.env().GetFile(tkm::kLogFileName, &log));
  EXPECT_NE(log.find("Setting TKM_TIMEOUT_MS=\"abc\" refused"), std::string::npos) << log;
  EXPECT_NE(log.find("Setting TKTEST_SERVER_PASSWORD refused"), std::string::npos) << log;
  // The other refusals quote the value they reject; for the password only the setting's name may
  // appear, on the console and in the log alike.
  EXPECT_EQ(out.find("not-hex-secret"), std::string::npos);
  EXPECT_EQ(log.find("not-hex-secret"), std::string::npos);
}

}  // namespace
}  // namespace z5
