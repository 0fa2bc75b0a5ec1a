// "Firmware Version", "Self Diagnostic" and "Reset" against a scripted device.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "station/profiles.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5Test;

// Runs the version, diagnostic and reset rows against a scripted device, whose registers and
// faults each test sets by address. A row leaves its verdict in ctx_.EL and its text in ctx_.Msg,
// and the tests judge those two along with the frames or items the device received. The version
// checks are table-driven, one case per bench and version pair. Faults scripted by address show
// how a failed exchange reaches the verdict.
constexpr float kNanVersion = std::numeric_limits<float>::quiet_NaN();

// The double a version register was widened to; NaN matches NaN.
void ExpectWidened(double actual, float expected) {
  // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correctly stored NaN.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    // Widening a float to double is exact, so equality holds without a tolerance. The expected
    // value has to start as a float too: 0.9308f widened is not the double 0.9308.
    EXPECT_EQ(actual, static_cast<double>(expected));
  }
}

// The versions are floats because the row reads them as kFloat32, so a boundary case such as
// 0.9308f is exactly the value the row compares.
struct FirmwareCase {
  const char* bench;
  float firmware;
  float bootloader;
  int el;
  const char* msg;
};

// Copying the name into a std::string makes == compare characters, not pointers. A name other than
// "cal" or "quick" selects the final profile.
const StationProfile& ProfileNamed(const char* name) {
  const std::string n = name;
  if (n == "cal") return kCalibrationProfile;
  if (n == "quick") return kQuickProfile;
  return kFinalProfile;
}

class FirmwareVersionTest : public ScriptedZ5Test,
                            public testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareVersionTest, JudgesVersionsAgainstTheBenchLimits) {
  const FirmwareCase& c = GetParam();
  UseProfile(ProfileNamed(c.bench));
  device_.SetFloat(60004, c.firmware);
  device_.SetFloat(60006, c.bootloader);
  OpenDevice();
  TestFirmwareVersion(&ctx_);
  EXPECT_EQ(ctx_.EL, c.el);
  EXPECT_STREQ(ctx_.Msg, c.msg);
  ExpectWidened(ctx_.FirmwareVersion, c.firmware);
  ExpectWidened(ctx_.BootloaderVersion, c.bootloader);
  // Both versions must come from one transaction: a single frame with firmware first and
  // bootloader second. The ASSERTs stop the test before the indexing below can run past the end.
  ASSERT_EQ(device_.frames().size(), 1u);
  ASSERT_EQ(device_.frames()[0].size(), 2u);
  EXPECT_EQ(device_.frames()[0][0].address, 60004);
  EXPECT_EQ(device_.frames()[0][1].address, 60006);
}

// The bench decides two things: the limits, and whether a miss is kFatal ("cal") or kWarning. The
// quick bench differs from final only in the firmware limit here, so 0.93 for both versions passes
// the firmware check against 0.9206 and is then stopped by the bootloader limit of 0.9400.
INSTANTIATE_TEST_SUITE_P(
    Benches, FirmwareVersionTest,
    testing::Values(
        FirmwareCase{"cal", 0.9308f, 0.94f, kPassed, "FW 0.9308, BS 0.9400"},
        FirmwareCase{"final", 0.9308f, 0.94f, kPassed, "FW 0.9308, BS 0.9400"},
        FirmwareCase{"cal", 0.9307f, 0.94f, kFatal, "FW 0.9307, BS 0.9400, FW 0.9308 Required"},
        FirmwareCase{"final", 0.9307f, 0.94f, kWarning, "FW 0.9307, BS 0.9400, FW 0.9308 Required"},
        // Both too old: only the firmware is named.
        FirmwareCase{"final", 0.9f, 0.9f, kWarning, "FW 0.9000, BS 0.9000, FW 0.9308 Required"},
        FirmwareCase{"cal", 1.02f, 0.9399f, kFatal, "FW 1.0200, BS 0.9399, BS 0.9400 Required"},
        FirmwareCase{"final", 1.02f, 0.9399f, kWarning, "FW 1.0200, BS 0.9399, BS 0.9400 Required"},
        // The quick-check bench accepts older firmware.
        FirmwareCase{"quick", 0.9206f, 0.94f, kPassed, "FW 0.9206, BS 0.9400"},
        FirmwareCase{"quick", 0.9307f, 0.94f, kPassed, "FW 0.9307, BS 0.9400"},
        FirmwareCase{"quick", 0.9205f, 0.94f, kWarning, "FW 0.9205, BS 0.9400, FW 0.9206 Required"},
        FirmwareCase{"quick", 0.93f, 0.93f, kWarning, "FW 0.9300, BS 0.9300, BS 0.9400 Required"},
        // A version that is not a number is not taken as new enough.
        FirmwareCase{"cal", kNanVersion, 0.94f, kFatal, "FW nan, BS 0.9400, FW 0.9308 Required"},
        FirmwareCase{"final", 1.02f, kNanVersion, kWarning,
                     "FW 1.0200, BS nan, BS 0.9400 Required"}));

TEST_F(ScriptedZ5Test, FirmwareReadFailureIsACommError) {
  // Only the second item of the frame is scripted to fail, yet the whole read counts as failed.
  // Exception 2 shows up as 1242, just as exception 4 gives 1244 further down.
  device_.FailOn(60006, {.exception = 2});
  OpenDevice();
  TestFirmwareVersion(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");
}

TEST_F(ScriptedZ5Test, SelfDiagnosticCodes) {
  const struct {
    uint16_t code;
    int el;
    const char* msg;
  } cases[] = {
      {0, kPassed, "No problems detected."},
      {2950, kFatal, "Main OSC Failure. (2950)"},
      {17, kFatal, "Diagnostic code: 17"},
      {65535, kFatal, "Diagnostic code: 65535"},
  };
  OpenDevice();
  for (const auto& c : cases) {
    device_.SetU16(60050, c.code);
    // A value the row does not set in these cases, so a verdict left over from the previous case
    // cannot pass for a new one.
    ctx_.EL = kError;
    TestSelfDiagnostic(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el) << c.code;
    EXPECT_STREQ(ctx_.Msg, c.msg);
  }
  device_.FailOn(60050, {.exception = 4});
  // EL is still kFatal from the last case, but the row sets kPassed before it reads, so the kFatal
  // expected next comes from the failed read.
  TestSelfDiagnostic(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1244)");
}

TEST_F(ScriptedZ5Test, ResetWritesTheResetThenEnablesTheAnalogSide) {
  OpenDevice();
  // Starts from a failing verdict to prove that the row itself sets kPassed.
  ctx_.EL = kFatal;
  TestReset(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Soft reset issued");
  const auto& items = device_.items();
  // Order matters: the two-register reset write comes first, then the one-register write of 1 to
  // 48005.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].write);
  EXPECT_EQ(items[0].address, 61994);
  EXPECT_EQ(items[0].count, 2);
  EXPECT_EQ(items[0].U32(), 0u);
  EXPECT_TRUE(items[1].write);
  EXPECT_EQ(items[1].address, 48005);
  EXPECT_EQ(items[1].U16(), 1u);
}

TEST_F(ScriptedZ5Test, ResetPassesWhenTheDeviceIsAlreadyGone) {
  OpenDevice();
  // The faults are set after OpenDevice so that they hit the row's own writes. TestReset ignores
  // both results, so neither failure changes the verdict or the text.
  device_.FailOn(61994, {.exception = 4});
  device_.FailOn(48005, {.exception = 4});
  TestReset(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Soft reset issued");
}

}  // namespace
}  // namespace z5
