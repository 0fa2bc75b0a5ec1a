#include "run/run_state.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/server_link.h"
#include "server/station_config.h"

namespace z5 {
namespace {

// What the rows leave behind through their own interfaces is gone after one reset: the
// configuration table, the server link, the upgrade record and the calibration results.
TEST(RunStateTest, OneResetStartsAFreshRun) {
  ResetRunState();
  ASSERT_EQ(LoadStationConfigText("SSID:Bench\nEthernet_DHCP:1\n"), 2);
  ServerLink* link = NewRunServerLink();
  ASSERT_NE(link, nullptr);
  CurrentRun().upgrade.step = kWriting;
  CurrentRun().upgrade.written = 7;
  NewCalConstants[0] = 1.5f;
  NewCalConstants[kCalRecordSlots - 1] = -2.0f;
  std::strcpy(CalResultText, "Cal Good");
  std::strcpy(AccuracyResultText, "Accuracy Good");

  ResetRunState();

  char text[kConfigTextSize] = "untouched";
  EXPECT_EQ(GetConfigText("SSID", text), 1);
  EXPECT_STREQ(text, "untouched");
  EXPECT_STREQ(StationConfig()[0].name, "");
  EXPECT_EQ(CurrentRun().server_link, nullptr);
  EXPECT_EQ(CurrentRun().upgrade.step, kCheckingDevice);
  EXPECT_EQ(CurrentRun().upgrade.written, 0);
  EXPECT_EQ(CurrentRun().upgrade.wait_seconds, kRestartWaitSeconds);
  for (float c : NewCalConstants) EXPECT_EQ(c, 0.0f);
  EXPECT_STREQ(CalResultText, "");
  EXPECT_STREQ(AccuracyResultText, "");
}

// The names the rows use are the run's record itself, not copies of it.
TEST(RunStateTest, TheRowsNamesAreTheRecordsMembers) {
  ResetRunState();
  NewCalConstants[3] = 4.25f;
  EXPECT_EQ(CurrentRun().new_cal_constants[3], 4.25f);
  std::strcpy(CurrentRun().cal_result_text, "from the record");
  EXPECT_STREQ(CalResultText, "from the record");
  EXPECT_EQ(sizeof(AccuracyResultText), kResultTextSize);
  ServerLink* link = NewRunServerLink();
  EXPECT_EQ(link, CurrentRun().server_link.get());
  ResetRunState();
}

}  // namespace
}  // namespace z5
