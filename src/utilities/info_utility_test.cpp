// tktest_info's report against a scripted device.

#include "utilities/info_utility.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scripted_z5.h"
#include "tkm/log.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5Test;

class InfoUtilityTest : public ScriptedZ5Test {
 protected:
  InfoUtilityTest() {
    device_.SetU32(49100, (192u << 24) | (168u << 16) | (1u << 8) | 87u);
    // The four float values differ from one another, so a report that mixed up two of them would
    // not match kReport.
    device_.SetFloat(60000, 7.0f);
    device_.SetFloat(60004, 0.9308f);
    device_.SetFloat(60006, 0.94f);
    device_.SetU16(49110, 1);
    device_.SetU16(48003, 1);
    device_.SetFloat(60008, 3.25f);
    // The two 0xEE bytes in front are not part of the printed address; if they showed up in the
    // report, the bytes would have been taken from the wrong offset.
    const uint8_t mac[8] = {0xEE, 0xEE, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    device_.SetBytes(60020, mac, 8);
  }
};

// Compared as a whole, so spacing and line ends count. The fixed precision pads 0.94 to 0.9400.
constexpr char kReport[] =
    "\r\nDevice Info:\r\n"
    "  Product ID:        7\r\n"
    "  BootStrap Version: 0.9400\r\n"
    "  Firmware Version:  0.9308\r\n"
    "  WiFi Version:      3.25\r\n"
    "\r\nEthernet Info:\r\n"
    "  MAC:               0A.1B.2C.3D.4E.5F\r\n"
    "  Ethernet Power:    1\r\n"
    "  DHCP:              1\r\n"
    "  IPv4:              0xC0A80157 (87)\r\n"
    "\r\n\r\n";

TEST_F(InfoUtilityTest, PrintsTheReportFromTwoTransactions) {
  DeviceInfoProcedure();
  EXPECT_EQ(env_.ConsoleOutput(), kReport);
  const auto& frames = device_.frames();
  ASSERT_EQ(frames.size(), 2u);
  // Address and register count of each read, in the order of the request, which is not the order
  // of the report.
  const int expected[7][2] = {{49100, 2}, {60000, 2}, {60004, 2}, {60006, 2},
                              {49110, 1}, {48003, 1}, {60008, 2}};
  ASSERT_EQ(frames[0].size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(frames[0][i].write);
    EXPECT_EQ(frames[0][i].address, expected[i][0]);
    EXPECT_EQ(frames[0][i].count, expected[i][1]);
  }
  ASSERT_EQ(frames[1].size(), 1u);
  EXPECT_EQ(frames[1][0].address, 60020);
  EXPECT_EQ(frames[1][0].count, 4);
}

TEST_F(InfoUtilityTest, WholeProgramPlacesTheWindowSetsLoggingAndWaitsForEnter) {
  // One line end is enough to answer the single Enter prompt.
  env_.SetConsoleInput("\n");
  EXPECT_EQ(InfoUtilityMain(), 0);
  EXPECT_EQ(env_.ConsoleOutput(),
            std::string("TKM Version = 1.010000\r\n\r\n") + kReport + "Press Enter key to contine");
  EXPECT_EQ(env_.window_x(), 0);
  EXPECT_EQ(env_.window_y(), 0);
  EXPECT_EQ(env_.window_width(), 810);
  EXPECT_EQ(env_.window_height(), 480);
  // Both start at 0 so that the 2.0 expected below has to come from the library.
  double mode = 0, level = 0;
  TKM_ReadLibraryConfigS("TKM_LOG_MODE", &mode);
  TKM_ReadLibraryConfigS("TKM_LOG_LEVEL", &level);
  EXPECT_EQ(mode, 2.0);
  EXPECT_EQ(level, 2.0);
}

TEST_F(InfoUtilityTest, EachFailurePrintsOneErrorLineInsteadOfTheReport) {
  env_.ClearSetting("TKM_USB_ENDPOINT");
  DeviceInfoProcedure();
  EXPECT_EQ(env_.ConsoleOutput(), "ERROR: 1227\r\n");
  EXPECT_TRUE(device_.frames().empty());

  // Attach makes the device reachable again after the cleared setting. The console is emptied
  // before each further run because its whole output is compared.
  device_.Attach(&env_);
  env_.ClearConsole();
  // The address lies in the first transaction, and 60020 further down is the one read by the
  // second. The expected code is 1240 plus the exception: 2 gives 1242 and 4 gives 1244.
  device_.FailOn(60006, {.exception = 2}, /*nth=*/1);
  DeviceInfoProcedure();
  EXPECT_EQ(env_.ConsoleOutput(), "ERROR: 1242\r\n");

  env_.ClearConsole();
  device_.FailOn(60020, {.exception = 4});
  DeviceInfoProcedure();
  EXPECT_EQ(env_.ConsoleOutput(), "ERROR: 1244\r\n");
}

// The console keeps the bare code; the log says what was tried and what to do.
TEST_F(InfoUtilityTest, TheLogExplainsEachErrorWithTheEndpointItTried) {
  // One line end for each of the two runs below.
  env_.SetConsoleInput("\n\n");
  env_.ClearSetting("TKM_USB_ENDPOINT");
  InfoUtilityMain();
  // An endpoint that nobody serves gives the same 1227 as a missing setting, so only the log text
  // tells the two cases apart.
  env_.SetSetting("TKM_USB_ENDPOINT", "127.0.0.1:1");
  InfoUtilityMain();
  std::string log;
  ASSERT_TRUE(env_.GetFile(tkm::kLogFileName, &log));
  EXPECT_NE(log.find("ERROR: 1227: No device was looked for: TKM_USB_ENDPOINT is not set"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: 1227: No device answered at TKM_USB_ENDPOINT=127.0.0.1:1 (1227)"),
            std::string::npos)
      << log;
  EXPECT_EQ(env_.ConsoleOutput().find("TKM_USB_ENDPOINT"), std::string::npos);
}

TEST_F(InfoUtilityTest, NoDeviceStillEndsWithTheEnterPrompt) {
  env_.ClearSetting("TKM_USB_ENDPOINT");
  env_.SetConsoleInput("\n");
  // The status stays 0 although no report was made, because TKTEST_EXIT_STATUS is not set to
  // verdict here.
  EXPECT_EQ(InfoUtilityMain(), 0);
  EXPECT_EQ(env_.ConsoleOutput(),
            "TKM Version = 1.010000\r\n\r\nERROR: 1227\r\nPress Enter key to contine");
}

}  // namespace
}  // namespace z5
