// "Vs and Current", "Vmux" and "Temperature Sensor" against a scripted device whose readings a
// test chooses: limits and their edges, the frames sent, failures and readings that are not
// numbers.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "station/profiles.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5;
using testing_support::ScriptedZ5Test;

// NaN makes each ordered comparison false, so these cases fail if a limit is rewritten from "not
// at least the minimum" to "below the minimum".
constexpr float kNanReading = std::numeric_limits<float>::quiet_NaN();

// Tests choose what the scripted device will answer, set the station mask directly or through a
// profile, and call the row function itself. They then check the status and message in ctx_ and,
// where order or addresses matter, the frames the device recorded.
class SupplyTest : public ScriptedZ5Test {
 protected:
  // Input 6 reads the supply single-ended and the shunt voltage against input 7.
  void Supply(float vs, float shunt) {
    // Both readings come from register 12, so a fixed value could not tell them apart. The hook
    // reacts to the write of input 6's negative channel at 41006 and loads register 12 before the
    // read that follows: 7 selects the shunt voltage, anything else, such as 199, the supply.
    device_.write_hook = [this, vs, shunt](const ScriptedZ5::Item& item) {
      if (item.address == 41006) device_.SetFloat(12, item.U16() == 7 ? shunt : vs);
    };
  }
  // Checks the four writes of a setup frame in order: range, resolution, settling, negative
  // channel. The range is a float of two registers, hence the doubled offset; the others step by
  // one. Input 6 gives 40012, 41506, 42006 and 41006.
  static void ExpectSetup(const std::vector<ScriptedZ5::Item>& frame, int input, float range,
                          int negative) {
    // A fatal assertion leaves just this helper, which protects the indexing below; the calling
    // test carries on.
    ASSERT_EQ(frame.size(), 4u);
    EXPECT_EQ(frame[0].address, 40000 + 2 * input);
    EXPECT_EQ(frame[0].count, 2);
    float written;
    const uint32_t bits = frame[0].U32();
    // The item holds the raw 32 bits, so they are copied into a float to compare the range as a
    // number.
    std::memcpy(&written, &bits, 4);
    EXPECT_EQ(written, range);
    EXPECT_EQ(frame[1].address, 41500 + input);
    EXPECT_EQ(frame[1].U16(), 8);
    EXPECT_EQ(frame[2].address, 42000 + input);
    EXPECT_EQ(frame[2].U16(), 4);
    EXPECT_EQ(frame[3].address, 41000 + input);
    EXPECT_EQ(frame[3].U16(), negative);
  }
  static void ExpectRead(const std::vector<ScriptedZ5::Item>& frame, int address) {
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_FALSE(frame[0].write);
    EXPECT_EQ(frame[0].address, address);
    EXPECT_EQ(frame[0].count, 2);
  }
};

// Mask 0x711C1 holds both the jig bit 0x20000 and the calibration bit 0x80, while 0x20000 is a jig
// alone. That is why 4.5 V fails under the first and passes under the second. At 4.1 V the
// calibration bench still reports the general limit, because the row tests it first. The current
// is 0.025 V / 0.1 ohm = 0.25 A throughout.
TEST_F(SupplyTest, VsLimitsByBench) {
  const struct {
    uint32_t mask;
    float vs;
    int el;
    const char* msg;
  } cases[] = {
      {0x711C1, 5.0f, kPassed, "Vs: 5.000V, Is: 0.250A"},
      {0x711C1, 4.5f, kFatal, "Vs too low to Cal: 4.500"},
      {0x20000, 4.5f, kPassed, "Vs: 4.500V, Is: 0.250A"},
      {0x20000, 4.2f, kPassed, "Vs: 4.200V, Is: 0.250A"},
      {0x20000, 4.19f, kFatal, "Vs too low: 4.190"},
      {0x711C1, 4.1f, kFatal, "Vs too low: 4.100"},
      {0x711C1, 4.7f, kPassed, "Vs: 4.700V, Is: 0.250A"},
      {0x711C1, 5.5f, kPassed, "Vs: 5.500V, Is: 0.250A"},
      {0x711C1, 5.51f, kFatal, "Vs too high: 5.510"},
      {0x711C1, kNanReading, kFatal, "Vs too low: nan"},
  };
  OpenDevice();
  ctx_.JigRShunt = 0.1;
  for (const auto& c : cases) {
    Supply(c.vs, 0.025f);
    ctx_.StationMask = c.mask;
    // Reset so that a status left by the previous case cannot satisfy this one.
    ctx_.EL = kNotRun;
    TestVsAndCurrent(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el) << c.msg;
    EXPECT_STREQ(ctx_.Msg, c.msg);
  }
}

// Each setup must be followed at once by its own read, since the second setup changes what
// register 12 returns. The current shown is 0.0123 V / 0.05 ohm = 0.246 A.
TEST_F(SupplyTest, ReadsTheSupplyThenTheShuntAgainstInputSeven) {
  Supply(5.02f, 0.0123f);
  UseProfile(kCalibrationProfile);
  OpenDevice();
  ctx_.JigRShunt = 0.05;
  TestVsAndCurrent(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Vs: 5.020V, Is: 0.246A");
  const auto& frames = device_.frames();
  ASSERT_EQ(frames.size(), 4u);
  ExpectSetup(frames[0], 6, 9.9f, 199);
  ExpectRead(frames[1], 12);
  ExpectSetup(frames[2], 6, 0.09f, 7);
  ExpectRead(frames[3], 12);
}

// The current has no limits, so the row fails on a separate NaN check after composing its usual
// message; the text therefore still shows both readings.
TEST_F(SupplyTest, ShuntReadingThatIsNotANumberFails) {
  Supply(5.0f, kNanReading);
  UseProfile(kCalibrationProfile);
  OpenDevice();
  ctx_.JigRShunt = 0.1;
  TestVsAndCurrent(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Vs: 5.000V, Is: nanA");
}

TEST_F(SupplyTest, NeedsTheJigAndStopsAtTheFirstFailedTransaction) {
  OpenDevice();
  // Neither the jig bit nor the calibration bit is set in this mask, so the row must refuse before
  // sending a frame.
  ctx_.StationMask = 0x810000;
  TestVsAndCurrent(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Test Jig Required.");
  EXPECT_TRUE(device_.frames().empty());

  ctx_.StationMask = 0x711C1;
  device_.FailOn(41006, {.exception = 4}, 2);  // the shunt's setup frame
  TestVsAndCurrent(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  // The code is the library's exception base plus the device's exception: 1240 + 4.
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1244)");
  // Supply setup, supply read and the failed shunt setup; the shunt read is never sent. The
  // refused run above added no frames.
  EXPECT_EQ(device_.frames().size(), 3u);
}

TEST_F(SupplyTest, VmuxJudgesBothRailsAndAlwaysShowsThem) {
  const struct {
    float minus_reading;
    float plus_reading;
    int el;
    const char* msg;
  } cases[] = {
      {-3.25f, 3.25f, kPassed, "Vm+: 13.000V, Vm-: -13.000V"},
      {-2.5f, 3.0f, kFatal, "Vm+: 12.000V, Vm-: -10.000V"},
      {-2.825f, 3.5f, kPassed, "Vm+: 14.000V, Vm-: -11.300V"},
      {-3.5f, 2.825f, kPassed, "Vm+: 11.300V, Vm-: -14.000V"},
      {-3.25f, 3.51f, kFatal, "Vm+: 14.040V, Vm-: -13.000V"},
      {-3.51f, 3.25f, kFatal, "Vm+: 13.000V, Vm-: -14.040V"},
      {-3.25f, 2.8f, kFatal, "Vm+: 11.200V, Vm-: -13.000V"},
      {-3.25f, kNanReading, kFatal, "Vm+: nanV, Vm-: -13.000V"},
      {kNanReading, 3.25f, kFatal, "Vm+: 13.000V, Vm-: nanV"},
  };
  OpenDevice();
  // Scaling by 4 is exact in binary floating point, so 2.825f becomes exactly 11.3f and 3.5f
  // exactly 14.0f, and the inclusive edges are really hit.
  ctx_.JigVmPlusScale = 4.0;
  ctx_.JigVmMinusScale = 4.0;
  for (const auto& c : cases) {
    device_.SetFloat(24, c.minus_reading);
    device_.SetFloat(26, c.plus_reading);
    ctx_.EL = kNotRun;
    TestVmux(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el) << c.msg;
    EXPECT_STREQ(ctx_.Msg, c.msg);
  }
  const auto& frames = device_.frames();
  // Frames pile up over all the cases, so this asks for at least four and looks at the first case
  // alone. Both inputs are set up before either is read, which works because each rail has its own
  // reading register.
  ASSERT_GE(frames.size(), 4u);
  ExpectSetup(frames[0], 12, 9.9f, 199);
  ExpectSetup(frames[1], 13, 9.9f, 199);
  ExpectRead(frames[2], 24);
  ExpectRead(frames[3], 26);
}

TEST_F(SupplyTest, VmuxReadFailure) {
  OpenDevice();
  // Register 26 is the last read of the row, so the minus rail has already been read; the message
  // must still be the error alone.
  device_.FailOn(26, {.exception = 2});
  TestVmux(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");
}

// The jig sensor's voltage for a temperature in kelvin (10 mV per degree Fahrenheit).
float SensorVolts(double kelvin) {
  // The inverse of the row's formula: 297 K is 23.85 °C or 74.93 °F, which gives 0.7493 V.
  return static_cast<float>(((kelvin - 273.15) * 9 / 5 + 32) / 100);
}

// On the calibration bench the internal reading is judged before the jig's, and a failure replaces
// the readings in the message with the offending one and its window. Elsewhere the wider 280 K to
// 315 K window applies to the internal reading, and even NaN gives just a warning.
TEST_F(SupplyTest, TemperatureWindowsByBench) {
  const struct {
    uint32_t mask;
    float tin;
    double tex;
    int el;
    const char* msg;
  } cases[] = {
      {0x711C1, 300.0f, 297.0, kPassed, "Tin: 300.00K, Tex: 297.00K"},
      {0x711C1, 300.0f, 310.0, kFatal, "Ext Temp: 310.00K, 290.00 to 305.00 required"},
      {0x711C1, 305.5f, 300.0, kFatal, "Int Temp: 305.50K, 290.00 to 305.00 required"},
      {0x711C1, 290.0f, 305.0, kPassed, "Tin: 290.00K, Tex: 305.00K"},
      {0x711C1, kNanReading, 300.0, kFatal, "Int Temp: nanK, 290.00 to 305.00 required"},
      // Final bench: no jig reading; far off only warns.
      {0x810000, 320.0f, 0, kWarning, "Tin: 320.00K"},
      {0x810000, 315.0f, 0, kPassed, "Tin: 315.00K"},
      {0x810000, 279.9f, 0, kWarning, "Tin: 279.90K"},
      {0x810000, kNanReading, 0, kWarning, "Tin: nanK"},
      // Calibration bit without the jig: only the internal reading is judged.
      {0x80, 300.0f, 0, kPassed, "Tin: 300.00K"},
      {0x80, 289.0f, 0, kFatal, "Int Temp: 289.00K, 290.00 to 305.00 required"},
  };
  OpenDevice();
  for (const auto& c : cases) {
    device_.SetFloat(28, c.tin);
    // Going through a float voltage costs at most about 2 µK, well under half a float step near
    // 305 K (15 µK), so a Tex of 305.0 comes back exactly on its limit. Masks without the jig bit
    // never read this register.
    device_.SetFloat(10, SensorVolts(c.tex));
    ctx_.StationMask = c.mask;
    ctx_.EL = kNotRun;
    TestTemperatureSensor(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el) << c.msg;
    EXPECT_STREQ(ctx_.Msg, c.msg);
  }
}

TEST_F(SupplyTest, TemperatureFrames) {
  device_.SetFloat(28, 299.0f);
  device_.SetFloat(10, SensorVolts(298.0));
  device_.FailOn(48005, {.exception = 4});  // does not stop the test
  UseProfile(kCalibrationProfile);
  OpenDevice();
  TestTemperatureSensor(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Tin: 299.00K, Tex: 298.00K");
  const auto& frames = device_.frames();
  // The enable write, then a setup and a read for each of two inputs. The failed enable write is
  // still recorded as the first frame.
  ASSERT_EQ(frames.size(), 5u);
  ASSERT_EQ(frames[0].size(), 1u);
  EXPECT_EQ(frames[0][0].address, 48005);
  EXPECT_EQ(frames[0][0].U16(), 1);
  ExpectSetup(frames[1], 14, 9.9f, 199);
  ExpectRead(frames[2], 28);
  ExpectSetup(frames[3], 5, 9.9f, 199);
  ExpectRead(frames[4], 10);
}

// Under this profile just the range item is redirected, to 40014 (40000 + 2 * 7), while the
// negative channel is still written for input 14 at 41014. Input 14's own range register, 40028,
// must stay untouched. Three frames and no Tex show that the jig sensor is not read.
TEST_F(SupplyTest, QuickBuildWritesTheTemperatureRangeToInputSevensRegister) {
  device_.SetFloat(28, 299.0f);
  UseProfile(kQuickProfile);
  OpenDevice();
  TestTemperatureSensor(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Tin: 299.00K");
  const auto& frames = device_.frames();
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_EQ(frames[1].size(), 4u);
  EXPECT_EQ(frames[1][0].address, 40014);
  EXPECT_EQ(frames[1][3].address, 41014);
  EXPECT_TRUE(device_.WritesTo(40028).empty());
}

TEST_F(SupplyTest, TemperatureReadFailureReportsNoReading) {
  UseProfile(kCalibrationProfile);
  OpenDevice();
  // The jig read fails after "Tin" is already in the message, so this checks that the error
  // replaces the partial text.
  device_.FailOn(10, {.exception = 2});
  TestTemperatureSensor(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");
}

}  // namespace
}  // namespace z5
