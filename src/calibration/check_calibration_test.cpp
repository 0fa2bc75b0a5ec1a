// "Check Calibration" against a scripted device's calibration record.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "calibration/cal_constants.h"
#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "station/profiles.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5Test;

// Holds the record as decoded floats: a test changes slots in constants_, StoreRecord puts them
// into the device's flash, Run performs the check, and the verdict is read from ctx_.EL and
// ctx_.Msg. Without StoreRecord the flash stays erased.
class CheckCalibrationTest : public ScriptedZ5Test {
 protected:
  CheckCalibrationTest() {
    for (int i = 0; i < kCalRecordSlots; ++i) {
      // The table has entries for the first kCalConstantCount slots only, so the spare slots at
      // the end of the record get 0 instead of an out-of-range read.
      constants_[i] = i < kCalConstantCount ? static_cast<float>(CalConstantTable[i].nominal) : 0;
    }
  }
  void StoreRecord() {
    uint8_t record[kCalRecordSize];
    EncodeCalRecord(constants_, record);
    // Copies straight into the flash array, not through the device's registers, so it needs no
    // open device and leaves no trace among the logged accesses.
    std::memcpy(device_.flash().data() + kCalRecordAddress, record, sizeof(record));
  }
  // Later checks in a test may call TestCheckCalibration directly, as the device is open by then.
  void Run() {
    OpenDevice();
    TestCheckCalibration(&ctx_);
  }
  float constants_[kCalRecordSlots];
};

// The run record gets each stored constant with its nominal and the limits it was judged by;
// a standard device's HR rows are not judged and not recorded.
TEST_F(CheckCalibrationTest, StoredConstantsGoToTheRunRecordWithTheirLimits) {
  // Half the nominal 100 with the sign turned gives -50, a passing value that needs a lower limit
  // below zero.
  constants_[kDac0OffsetSlot] =
      static_cast<float>(-0.5 * CalConstantTable[kDac0OffsetSlot].nominal);
  constants_[1] = static_cast<float>(CalConstantTable[1].nominal * 1.2);  // outside its 5 %
  StoreRecord();
  RunMeasurements measurements;
  ctx_.Measurements = &measurements;
  Run();
  // Cleared before the first assertion can return, so ctx_ never keeps a pointer to a local that
  // is gone.
  ctx_.Measurements = nullptr;
  EXPECT_EQ(ctx_.EL, kFatal) << ctx_.Msg;
  // 41 constants less 16 HR rows leaves 25. The failure in slot 1 does not shorten the list,
  // because the check records the constants before it looks for a failing one.
  ASSERT_EQ(measurements.all().size(), static_cast<size_t>(kCalConstantCount - 16));
  const Measurement& first = measurements.all()[0];
  EXPECT_EQ(first.name, "cal.hs_10_0v_pslope");
  EXPECT_DOUBLE_EQ(first.nominal, CalConstantTable[0].nominal);
  // The tolerance is a share of the nominal's size; fabs keeps low below high for negative
  // nominals too. Here 0.05 * 0.00031580578 gives a span of about 0.0000158.
  const double span = CalConstantTable[0].tolerance * std::fabs(CalConstantTable[0].nominal);
  EXPECT_DOUBLE_EQ(first.low, CalConstantTable[0].nominal - span);
  EXPECT_DOUBLE_EQ(first.high, CalConstantTable[0].nominal + span);
  const Measurement& second = measurements.all()[1];
  EXPECT_TRUE(second.value < second.low || second.value > second.high)  // the failing one
      << second.low << " " << second.value << " " << second.high;
  // A DAC offset (slot 33, the 18th recorded after the 16 HR rows left out) is bounded by its
  // nominal's size on both sides of zero.
  const Measurement& offset = measurements.all()[kDac0OffsetSlot - 16];
  EXPECT_DOUBLE_EQ(offset.low, -offset.high) << offset.name;
  EXPECT_GE(offset.value, offset.low);
  EXPECT_LE(offset.value, offset.high);
}

TEST_F(CheckCalibrationTest, BlankRecordIsAnErrorExceptOnTheCalibrationBench) {
  Run();  // the flash is erased
  EXPECT_EQ(ctx_.EL, kError);
  EXPECT_STREQ(ctx_.Msg, "Calibration Blank");

  // Same erased flash and same open device; just the profile changes, so the different EL comes
  // from the station mask.
  UseProfile(kCalibrationProfile);
  TestCheckCalibration(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Calibration Blank");
}

TEST_F(CheckCalibrationTest, FirstByteErasedMeansBlankWhateverFollows) {
  StoreRecord();
  // The other bytes still hold good nominals, so the message can come only from the first byte.
  // The blank test runs before decoding, hence no constant is named.
  device_.flash()[kCalRecordAddress] = 0xFF;
  Run();
  EXPECT_EQ(ctx_.EL, kError);
  EXPECT_STREQ(ctx_.Msg, "Calibration Blank");
}

TEST_F(CheckCalibrationTest, GoodRecordOnEveryBench) {
  StoreRecord();
  // Brings the HR rows into the judgement as well.
  ctx_.ProEdition = 1;
  for (const StationProfile* p : {&kCalibrationProfile, &kFinalProfile, &kQuickProfile}) {
    UseProfile(*p);
    // Starts from a failing status to show that the check sets kPassed itself rather than leaving
    // an old value.
    ctx_.EL = kFatal;
    Run();
    EXPECT_EQ(ctx_.EL, kPassed);
    EXPECT_STREQ(ctx_.Msg, "Calibration Good");
  }
}

TEST_F(CheckCalibrationTest, ReadsTheRecordWithTheCalibrationKey) {
  StoreRecord();
  Run();
  // The flags are gathered with |= over the logged writes, so one matching write to each register
  // is enough, whatever else was written there. The order of key and address is not tested.
  bool keyed = false;
  bool pointed = false;
  for (const auto& item : device_.items()) {
    if (item.write && item.address == 61800) keyed |= item.U32() == CalRecordKey;
    if (item.write && item.address == 61810) pointed |= item.U32() == kCalRecordAddress;
  }
  EXPECT_TRUE(keyed);
  EXPECT_TRUE(pointed);
  EXPECT_STREQ(ctx_.Msg, "Calibration Good");
}

TEST_F(CheckCalibrationTest, FailingConstantIsFatalButOnlyShownOnTheCalibrationBench) {
  const struct {
    int slot;
    float value;
    const char* msg;
  } cases[] = {
      {33, 250.0f, "Cal Failed: DAC0 Offset 2.500e+02"},
      {35, -201.0f, "Cal Failed: DAC1 Offset -2.010e+02"},
      {0, 0.0f, "Cal Failed: HS 10.0V PSlope 0.000e+00"},
      {40, 7.0e-08f, "Cal Failed: I Bias 7.000e-08"},
      {36, -100.0f, "Cal Failed: Temp Slope -1.000e+02"},
  };
  for (const auto& c : cases) {
    // Put back at the end of the pass, because the check names the first failing slot: slot 0 left
    // at zero would hide the failures of slots 40 and 36 in the later cases.
    const float saved = constants_[c.slot];
    constants_[c.slot] = c.value;
    StoreRecord();
    UseProfile(kFinalProfile);
    Run();
    EXPECT_EQ(ctx_.EL, kFatal) << c.msg;
    EXPECT_STREQ(ctx_.Msg, c.msg);
    UseProfile(kCalibrationProfile);
    TestCheckCalibration(&ctx_);
    EXPECT_EQ(ctx_.EL, kPassed) << c.msg;
    EXPECT_STREQ(ctx_.Msg, c.msg);
    constants_[c.slot] = saved;
  }
}

// Each of the 41 constants, by its place in the record: the check passes it just inside its
// tolerance of its nominal (the DAC offsets: of zero, with the nominal as a bound) and fails it
// just outside, naming it. A record of all nominals is good.
TEST_F(CheckCalibrationTest, EveryConstantIsJudgedByItsOwnNominalAndToleranceAndNamed) {
  // Written out here instead of being read from CalConstantTable, so that an accidental change to
  // the table shows up. The row index is the slot number, so the order matters.
  const struct {
    const char* name;
    double nominal;
    double tolerance;
  } rows[kCalConstantCount] = {
      // clang-format off
      {"HS 10.0V PSlope", 0.00031580578, 0.05},
      {"HS 10.0V NSlope", -0.0003158058, 0.05},
      {"HS 10.0V Center", 33523.0, 0.05},
      {"HS 10.0V Offset", -10.586956522, 0.05},
      {"HS 1.00V PSlope", 3.1580578e-05, 0.05},
      {"HS 1.00V NSlope", -3.15806e-05, 0.05},
      {"HS 1.00V Center", 33523.0, 0.05},
      {"HS 1.00V Offset", -1.0586956522, 0.05},
      {"HS 0.10V PSlope", 3.158058e-06, 0.05},
      {"HS 0.10V NSlope", -3.1581e-06, 0.05},
      {"HS 0.10V Center", 33523.0, 0.05},
      {"HS 0.10V Offset", -0.1058695652, 0.05},
      {"HS 0.01V PSlope", 3.15806e-07, 0.05},
      {"HS 0.01V NSlope", -3.158e-07, 0.05},
      {"HS 0.01V Center", 33523.0, 0.05},
      {"HS 0.01V Offset", -0.0105869565, 0.05},
      {"HR 10.0V PSlope", 0.00031580578, 0.5},
      {"HR 10.0V NSlope", -0.0003158058, 0.5},
      {"HR 10.0V Center", 33523.0, 0.5},
      {"HR 10.0V Offset", -10.586956522, 0.5},
      {"HR 1.00V PSlope", 3.1580578e-05, 0.5},
      {"HR 1.00V NSlope", -3.15806e-05, 0.5},
      {"HR 1.00V Center", 33523.0, 0.5},
      {"HR 1.00V Offset", -1.0586956522, 0.5},
      {"HR 0.10V PSlope", 3.158058e-06, 0.5},
      {"HR 0.10V NSlope", -3.1581e-06, 0.5},
      {"HR 0.10V Center", 33523.0, 0.5},
      {"HR 0.10V Offset", -0.1058695652, 0.5},
      {"HR 0.01V PSlope", 3.15806e-07, 0.5},
      {"HR 0.01V NSlope", -3.158e-07, 0.5},
      {"HR 0.01V Center", 33523.0, 0.5},
      {"HR 0.01V Offset", -0.0105869565, 0.5},
      {"DAC0 Slope", 13200.0, 0.05},
      {"DAC0 Offset", 100.0, 2.0},
      {"DAC1 Slope", 13200.0, 0.05},
      {"DAC1 Offset", 100.0, 2.0},
      {"Temp Slope", -92.379, 0.01},
      {"Temp Offset", 465.129215, 0.01},
      {"IS 10uA", 1e-05, 0.05},
      {"IS 200uA", 0.0002, 0.05},
      {"I Bias", 1.5e-08, 3.0},
      // clang-format on
  };
  float nominals[kCalRecordSlots] = {};
  for (int i = 0; i < kCalConstantCount; ++i) nominals[i] = static_cast<float>(rows[i].nominal);
  ctx_.ProEdition = 1;  // the HR rows are judged
  std::memcpy(constants_, nominals, sizeof(constants_));
  StoreRecord();
  Run();
  EXPECT_STREQ(ctx_.Msg, "Calibration Good");

  for (int i = 0; i < kCalConstantCount; ++i) {
    const bool bound = i == 33 || i == 35;
    // For HS 10.0V Center the allowance is 33523 * 0.05 = 1676.15: share 0.99 gives about 35182.4,
    // inside the limit of 35199.15, and 1.01 gives about 35215.9, outside. For a DAC offset the
    // values are 198 and 202 against 200. The gap to the limit is far wider than float rounding.
    for (double share : {0.99, 1.01}) {
      // Carries the nominal's sign, so a negative constant is pushed further below zero, not
      // towards it.
      const double off = rows[i].nominal * rows[i].tolerance * share;
      const float value = static_cast<float>(bound ? off : rows[i].nominal + off);
      // Undoes the previous pass, leaving row i as the one slot that can fail.
      std::memcpy(constants_, nominals, sizeof(constants_));
      constants_[i] = value;
      StoreRecord();
      TestCheckCalibration(&ctx_);
      char failed[100];
      // Prints the value after its rounding to float, since that is what the check decodes from
      // the record.
      std::snprintf(failed, sizeof(failed), "Cal Failed: %s %.3e", rows[i].name,
                    static_cast<double>(value));
      EXPECT_STREQ(ctx_.Msg, share < 1 ? "Calibration Good" : failed) << "row " << i;
      EXPECT_EQ(ctx_.EL, share < 1 ? kPassed : kFatal) << "row " << i;
    }
  }
}

TEST_F(CheckCalibrationTest, DacOffsetsAreBoundsNotTargets) {
  // Judged as a target, 100 +/- 200 would allow -100 to 300 and refuse -150; as a bound, -200 to
  // 200 accepts it. The 200 in the next slot sits exactly on the limit, which counts as passing.
  constants_[33] = -150.0f;
  constants_[35] = 200.0f;
  StoreRecord();
  Run();
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Calibration Good");
}

TEST_F(CheckCalibrationTest, OnlyTheFirstFailingConstantIsNamed) {
  // The higher slot is spoiled first to show that record order decides which one is named.
  constants_[38] = 1.0f;
  constants_[5] = 1.0f;
  StoreRecord();
  Run();
  EXPECT_STREQ(ctx_.Msg, "Cal Failed: HS 1.00V NSlope 1.000e+00");
}

TEST_F(CheckCalibrationTest, HrRowsAreSkippedOnAStandardZ5) {
  // Even slots get -1e9 and odd ones 0, both far beyond the 50 % allowance. The first HR slot, 16,
  // is even, which is why the message below shows -1.000e+09.
  for (int i = kFirstHrSlot; i <= kLastHrSlot; ++i) constants_[i] = i % 2 ? 0.0f : -1e9f;
  StoreRecord();
  ctx_.ProEdition = 0;
  Run();
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Calibration Good");

  // The stored record is untouched; the edition flag alone turns the pass into a failure.
  ctx_.ProEdition = 1;
  TestCheckCalibration(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Cal Failed: HR 10.0V PSlope -1.000e+09");
}

TEST_F(CheckCalibrationTest, NotANumberFailsWhereTheRowIsJudged) {
  // HR rows of a standard device are not judged, whatever they hold.
  for (int i = kFirstHrSlot; i <= kLastHrSlot; ++i) {
    constants_[i] = std::numeric_limits<float>::quiet_NaN();
  }
  StoreRecord();
  Run();
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Calibration Good");

  // Comparisons with NaN are false, so a check that merely asked whether the deviation exceeds the
  // tolerance would let it through; this pins down that a judged NaN fails. Slot 3 is an HS row,
  // judged on both editions.
  constants_[3] = std::numeric_limits<float>::quiet_NaN();
  StoreRecord();
  TestCheckCalibration(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Cal Failed: HS 10.0V Offset nan");
}

TEST_F(CheckCalibrationTest, FailedFlashReadIsACommError) {
  StoreRecord();
  // The third access to this register fails, with a good record in flash, so the error comes from
  // the read alone. The check must return before judging a buffer that may be partly filled.
  device_.FailOn(61812, {.exception = 4}, /*nth=*/3);
  Run();
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1244)");
}

}  // namespace
}  // namespace z5
