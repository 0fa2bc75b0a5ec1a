// "TKtestZ5 Version" and "Open Tarvik" against a scripted device.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "station/profiles.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5Test;

// Checks the version row and the row that opens and identifies the device, using a scripted device
// that records each frame and can refuse chosen registers. The tests set the identity registers or
// a fault first, call the row, then compare the result, the text, the handles and the frames. The
// version row needs no device, so its test also checks that no frame was sent.
class ProgramVersionTest : public ScriptedZ5Test {};

TEST_F(ProgramVersionTest, ShowsProgramAndLibraryVersionsOfEachBuild) {
  const struct {
    const StationProfile* profile;
    const char* msg;
  } cases[] = {
      {&kCalibrationProfile, "TKtestZ5 1.06, TKM 1.0100"},
      {&kFinalProfile, "TKtestZ5 1.06, TKM 1.0100"},
      {&kQuickProfile, "TKtestZ5 0.98, TKM 1.0100"},
  };
  for (const auto& c : cases) {
    UseProfile(*c.profile);
    // Starting from a failure shows that the row sets the pass itself.
    ctx_.EL = kFatal;
    TestProgramVersion(&ctx_);
    EXPECT_EQ(ctx_.EL, kPassed);
    EXPECT_STREQ(ctx_.Msg, c.msg);
  }
  EXPECT_TRUE(device_.frames().empty());
}

class OpenTarvikTest : public ScriptedZ5Test {
 protected:
  // The default is a standard Z5 that passes: product ID 7 and edition 2, whose lowest bit is
  // clear. Each test changes just what it is about.
  OpenTarvikTest() {
    device_.SetFloat(60000, 7.0f);
    device_.SetU32(60010, 2);
  }
};

TEST_F(OpenTarvikTest, NoDeviceIsFatalWithTheLibraryCode) {
  // Without this setting the library finds no USB device. The edition and handle set below are
  // stale values that the row must clear before it tries to open, so that a failed open leaves
  // nothing of an earlier device.
  env_.ClearSetting("TKM_USB_ENDPOINT");
  ctx_.ProEdition = 1;
  ctx_.DeviceHandle = 77;
  EXPECT_EQ(TestOpenTarvik(&ctx_), 1);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "No Tarviks found (1227)");
  EXPECT_EQ(ctx_.DeviceHandle, 0);
  EXPECT_EQ(ctx_.ProEdition, 0);
}

TEST_F(OpenTarvikTest, StandardAndProEditions) {
  const struct {
    uint32_t edition;
    const char* msg;
    uint8_t pro;
  } cases[] = {
      {2, "Tarvik Z5 Found", 0},
      {3, "Tarvik Z5-Pro Found", 1},
      {1, "Tarvik Z5-Pro Found", 1},
      {0, "Tarvik Z5 Found", 0},
  };
  for (const auto& c : cases) {
    device_.SetU32(60010, c.edition);
    // Starts from the opposite edition, so a row that left the flag alone would fail.
    ctx_.ProEdition = 1 - c.pro;
    EXPECT_EQ(TestOpenTarvik(&ctx_), 0);
    EXPECT_EQ(ctx_.EL, kPassed);
    EXPECT_STREQ(ctx_.Msg, c.msg);
    EXPECT_EQ(ctx_.ProEdition, c.pro);
    EXPECT_NE(ctx_.DeviceHandle, 0);
    EXPECT_EQ(ctx_.UsbHandle, ctx_.DeviceHandle);
  }
}

TEST_F(OpenTarvikTest, ProductIdMustBeSeven) {
  const struct {
    float id;
    int el;
    const char* msg;
  } cases[] = {
      {4.0f, kFatal, "Can not process HW ID: 4,"},
      {7.000005f, kPassed, "Tarvik Z5 Found"},
      {6.999995f, kPassed, "Tarvik Z5 Found"},
      {7.0001f, kFatal, "Can not process HW ID: 7,"},
      {12.7f, kFatal, "Can not process HW ID: 12,"},
      {0.0f, kFatal, "Can not process HW ID: 0,"},
      {std::numeric_limits<float>::quiet_NaN(), kFatal, "Can not process HW ID: 0,"},
      {std::numeric_limits<float>::infinity(), kFatal, "Can not process HW ID: 0,"},
  };
  for (const auto& c : cases) {
    device_.SetFloat(60000, c.id);
    TestOpenTarvik(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el) << c.id;
    EXPECT_STREQ(ctx_.Msg, c.msg) << c.id;
  }
}

TEST_F(OpenTarvikTest, PreparesTheDeviceThenReadsItsIdentityInOneFrame) {
  UseProfile(kCalibrationProfile);  // has the jig bit
  ASSERT_EQ(TestOpenTarvik(&ctx_), 0);
  const auto& frames = device_.frames();
  ASSERT_EQ(frames.size(), 5u);
  // Address, register count and value of each write, in order. The loop compares the first two;
  // the values are checked after it, because two-register items are read with U32() and single
  // ones with U16().
  const int expected_writes[4][3] = {{4992, 2, 0}, {48005, 1, 1}, {48003, 1, 1}, {30014, 2, 0}};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(frames[i].size(), 1u);
    EXPECT_TRUE(frames[i][0].write);
    EXPECT_EQ(frames[i][0].address, expected_writes[i][0]);
    EXPECT_EQ(frames[i][0].count, expected_writes[i][1]);
  }
  EXPECT_EQ(frames[0][0].U32(), 0u);
  EXPECT_EQ(frames[1][0].U16(), 1u);
  EXPECT_EQ(frames[2][0].U16(), 1u);
  EXPECT_EQ(frames[3][0].U32(), 0u);  // float 0.0
  // Product ID and edition share one frame, so a single result covers both.
  ASSERT_EQ(frames[4].size(), 2u);
  EXPECT_FALSE(frames[4][0].write);
  EXPECT_EQ(frames[4][0].address, 60000);
  EXPECT_EQ(frames[4][0].count, 2);
  EXPECT_FALSE(frames[4][1].write);
  EXPECT_EQ(frames[4][1].address, 60010);
  EXPECT_EQ(frames[4][1].count, 2);
}

TEST_F(OpenTarvikTest, WithoutTheJigTheSetPointIsLeftAlone) {
  UseProfile(kFinalProfile);
  ASSERT_EQ(TestOpenTarvik(&ctx_), 0);
  EXPECT_TRUE(device_.WritesTo(30014).empty());
  // The three remaining writes and the identity read; the set point's frame is the one that is
  // gone.
  EXPECT_EQ(device_.frames().size(), 4u);
}

TEST_F(OpenTarvikTest, RefusedPreparationWritesAreIgnored) {
  // The row does not look at the results of these writes, so the refusals must change neither the
  // result nor the text.
  device_.FailOn(4992, {.exception = 2});
  device_.FailOn(48005, {.exception = 4});
  EXPECT_EQ(TestOpenTarvik(&ctx_), 0);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Tarvik Z5 Found");
}

TEST_F(OpenTarvikTest, FailedIdentityReadIsACommError) {
  // Refusing the edition fails the whole frame, so the valid product ID in it is not used.
  // Exception 2 comes back from the library as 1242.
  device_.FailOn(60010, {.exception = 2});
  EXPECT_EQ(TestOpenTarvik(&ctx_), 1);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");
  EXPECT_NE(ctx_.DeviceHandle, 0);  // the device stays open; the report row closes it
}

}  // namespace
}  // namespace z5
