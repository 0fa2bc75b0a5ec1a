// The two flash records against the simulated bench: written through the device's own flash
// window and keys, kept through the device's restarts, and rolled run after run.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "calibration/cal_constants.h"
#include "core/context.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "server/reports.h"
#include "station/profiles.h"
#include "testing/bench.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

using z5test::Bench;

void ExpectRow(TestFunction row, TestContext* ctx, int el, const std::string& msg) {
  ctx->EL = kNotRun;
  SetMsg(ctx, "left over");
  row(ctx);
  EXPECT_EQ(ctx->EL, el) << ctx->Msg;
  EXPECT_EQ(std::string(ctx->Msg), msg);
}

class RecordsBenchTest : public ::testing::Test {
 protected:
  RecordsBenchTest() {
    ctx_.Profile = &kCalibrationProfile;
    ctx_.StationMask = kCalibrationProfile.station_mask;
    ctx_.DeviceType = 2;
    ctx_.JigType = 1;
    ctx_.JigCode = 3;
    ctx_.Run = &bench_.run();
  }
  // The rows of one calibration run that the records need, the reset among them; the
  // records are written on day n after the first run.
  void Run(int n) {
    std::snprintf(bench_.run().CalResultText, sizeof(bench_.run().CalResultText), "run %d", n);
    ExpectRow(TestOpenTarvik, &ctx_, kPassed, "Tarvik Z5 Found");
    ExpectRow(TestFirmwareVersion, &ctx_, kPassed, "FW 0.9310, BS 0.9400");
    ExpectRow(TestReset, &ctx_, kPassed, "Soft reset issued");
    ExpectRow(TestSelfDiagnostic, &ctx_, kPassed, "No problems detected.");
    bench_.env().SetCalendarTime(kFirstRun + 86400 * n -
                                 static_cast<int64_t>(bench_.env().NowMs() / 1000));
    ExpectRow(TestSaveManufacturingInfo, &ctx_, kPassed,
              n == 0 ? "Data written" : "Already written");
    ExpectRow(TestUpdateCalibrationLog, &ctx_, kPassed, "Data written");
    TKM_Close(ctx_.DeviceHandle);  // as "Report Test Results" ends the run
  }
  std::string Entry(int slot) {
    return bench_.ReadFlash(kCalibrationLogAddress + 512 * static_cast<uint32_t>(slot), 512);
  }

  static constexpr int64_t kFirstRun = 1796083200;  // Tue Dec  1 00:00:00 2026 UTC
  Bench bench_;
  TestContext ctx_;
};

TEST_F(RecordsBenchTest, FirstRunWritesBothRecordsAsLaidOut) {
  Run(0);
  const std::string lines =
      "  Time of test (UTC): Tue Dec  1 00:00:00 2026\n"
      "  TKM Version: 1.0100\r\n"
      "  TKTestZ5 Version: 1.0600\r\n"
      "  Jig type: 1\r\n"
      "  Jig code: 3\r\n"
      "  Firmware Version: 0.9310\r\n"
      "  Bootstrap Version: 0.9400\r\n";
  std::string record = "Z5 Manufacturing Info:\r\n" + lines;
  std::string entry =
      "Z5 Calibration Info:\r\n" + lines + "  Cal Result: run 0\r\n  Acc Result: \r\n";
  record.resize(1024, '\0');
  entry.resize(512, '\0');
  EXPECT_EQ(bench_.ReadFlash(kManufacturingRecordAddress, 1024), record);
  EXPECT_EQ(Entry(0), entry);
  EXPECT_EQ(bench_.ReadFlash(kCalibrationLogAddress + 512, 3584), std::string(3584, '\0'));
}

TEST_F(RecordsBenchTest, NineRunsKeepTheEightNewestEntries) {
  for (int n = 0; n < 9; ++n) {
    Run(n);
    // A power cycle between benches keeps both pages.
    bench_.device().Restart(100);
    bench_.env().SleepMs(200);
  }
  EXPECT_EQ(bench_.ReadFlash(kManufacturingRecordAddress, 56),
            "Z5 Manufacturing Info:\r\n  Time of test (UTC): Tue Dec  1");
  for (int slot = 0; slot < 8; ++slot) {
    const std::string entry = Entry(slot);
    const int run = 8 - slot;
    EXPECT_EQ(entry.rfind("Z5 Calibration Info:\r\n", 0), 0u) << slot;
    EXPECT_NE(entry.find("  Cal Result: run " + std::to_string(run) + "\r\n"), std::string::npos)
        << slot << ": " << entry;
    char day[16];
    std::snprintf(day, sizeof(day), "Dec %2d", run + 1);
    EXPECT_NE(entry.find(day), std::string::npos) << slot << ": " << entry;
  }
  EXPECT_EQ(bench_.ReadFlash(kCalibrationLogAddress, 4096).find("run 0\r\n"), std::string::npos);
}

}  // namespace
}  // namespace z5
