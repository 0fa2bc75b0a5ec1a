// Acceptance rule, record codec and range lookup of the calibration constants.

#include "calibration/cal_constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "testing/stderr_console_env.h"

namespace z5 {
namespace {

// Every constant at its nominal value, as float32.
void NominalConstants(float constants[kCalRecordSlots]) {
  // The table has 41 rows but a record has 64 slots, so slots 41..63 get zero here; reading the
  // table for them would run past its end.
  for (int i = 0; i < kCalRecordSlots; ++i) {
    constants[i] = i < kCalConstantCount ? static_cast<float>(CalConstantTable[i].nominal) : 0.0f;
  }
}

struct AcceptanceCase {
  int index;
  float value;
  bool accepted;
};

class CalAcceptanceTest : public testing::TestWithParam<AcceptanceCase> {};

TEST_P(CalAcceptanceTest, JudgesTheValue) {
  const AcceptanceCase& c = GetParam();
  // Row number, value and deviation are printed on a mismatch, since the generated case names
  // carry just a position in the list.
  EXPECT_EQ(CalConstantAccepted(c.index, c.value), c.accepted)
      << CalConstantTable[c.index].name << " = " << c.value << ", deviation "
      << CalDeviation(c.index, c.value);
}

// For row 33 the deviation is |v| / 100, so 200 gives exactly 2.0 and passes while 250 gives 2.5.
// Row 32 is a target of 13200: 13860 is off by 660, which is 0.05, and 13861 is just past it. Row
// 40 allows three times its nominal of 1.5e-08 to either side, and its cases stay a little off the
// limits, where rounding could decide.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalAcceptanceTest,
    testing::Values(
        // The DAC offsets are bounded in magnitude by twice their nominal.
        AcceptanceCase{33, -150.0f, true}, AcceptanceCase{33, 250.0f, false},
        AcceptanceCase{33, 200.0f, true}, AcceptanceCase{35, -200.0f, true},
        AcceptanceCase{35, -201.0f, false}, AcceptanceCase{33, 0.0f, true},
        // A deviation of exactly the tolerance passes (the values are exact in binary).
        AcceptanceCase{32, 13860.0f, true}, AcceptanceCase{32, 13861.0f, false},
        AcceptanceCase{32, 12540.0f, true}, AcceptanceCase{32, 12539.0f, false},
        // The bias current passes from -3e-08 to 6e-08.
        AcceptanceCase{40, -2.99e-08f, true}, AcceptanceCase{40, 5.99e-08f, true},
        AcceptanceCase{40, -3.1e-08f, false}, AcceptanceCase{40, 6.1e-08f, false},
        // Negative nominals: a slope with the wrong sign is far off.
        AcceptanceCase{1, 0.0003158058f, false}, AcceptanceCase{1, -0.00031f, true},
        // A value that is not a number is no constant: it fails.
        AcceptanceCase{0, std::numeric_limits<float>::quiet_NaN(), false},
        AcceptanceCase{33, -std::numeric_limits<float>::quiet_NaN(), false},
        // An infinite value does.
        AcceptanceCase{0, std::numeric_limits<float>::infinity(), false}));

// Judged as a target of 100, -150 would deviate by 2.5; as a bound it gives 1.5. Row 32 at 19800
// is 6600 away from 13200, hence 0.5, and a zero value for a target row gives 1.0 whatever the
// nominal is.
TEST(CalDeviationTest, OffsetsAreBoundsOthersAreTargets) {
  EXPECT_DOUBLE_EQ(CalDeviation(33, -150.0f), 1.5);
  EXPECT_DOUBLE_EQ(CalDeviation(35, 50.0f), 0.5);
  EXPECT_DOUBLE_EQ(CalDeviation(32, 13200.0f * 1.5f), 0.5);
  EXPECT_DOUBLE_EQ(CalDeviation(2, 0.0f), 1.0);
}

// The nominals are doubles in the table and singles in the array, so this also shows that the
// rounding to float32 stays within the tolerances.
TEST(FirstFailingCalConstantTest, NominalsPassEverywhere) {
  float constants[kCalRecordSlots];
  NominalConstants(constants);
  EXPECT_EQ(FirstFailingCalConstant(constants, true), -1);
  EXPECT_EQ(FirstFailingCalConstant(constants, false), -1);
}

TEST(FirstFailingCalConstantTest, HrRowsAreJudgedOnlyOnPro) {
  float constants[kCalRecordSlots];
  NominalConstants(constants);
  // Zero deviates by 1.0 from any target row, so the HR rows fail as soon as they are judged,
  // beginning with row 16.
  for (int i = kFirstHrSlot; i <= kLastHrSlot; ++i) constants[i] = 0.0f;
  EXPECT_EQ(FirstFailingCalConstant(constants, false), -1);
  EXPECT_EQ(FirstFailingCalConstant(constants, true), 16);
}

TEST(FirstFailingCalConstantTest, TheFirstFailingRowDecides) {
  float constants[kCalRecordSlots];
  NominalConstants(constants);
  // The higher row is spoilt first, so the expected 7 comes from the order of the rows and not
  // from the order of the writes.
  constants[38] = 0.0f;
  constants[7] = 0.0f;
  EXPECT_EQ(FirstFailingCalConstant(constants, false), 7);
  // Slots past the table are never judged.
  NominalConstants(constants);
  // An infinite value fails wherever it is judged, so -1 shows that the search ends at row 40.
  constants[41] = 1e30f;
  constants[63] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(FirstFailingCalConstant(constants, true), -1);
}

TEST(CalRecordCodecTest, SlotsAreBigEndianSingles) {
  uint8_t record[kCalRecordSize];
  std::memset(record, 0, sizeof(record));
  // 1.0 is 0x3F800000 and 100.0 is 0x42C80000 as singles. Slot i starts at byte 4 * i, which puts
  // slot 63 at byte 252.
  record[0] = 0x3F;
  record[1] = 0x80;  // slot 0: 1.0
  record[4] = 0xC0;  // slot 1: -2.0
  record[252] = 0x42;
  record[253] = 0xC8;  // slot 63: 100.0
  float constants[kCalRecordSlots];
  DecodeCalRecord(record, constants);
  EXPECT_EQ(constants[0], 1.0f);
  EXPECT_EQ(constants[1], -2.0f);
  EXPECT_EQ(constants[2], 0.0f);
  EXPECT_EQ(constants[63], 100.0f);

  uint8_t again[kCalRecordSize];
  EncodeCalRecord(constants, again);
  EXPECT_EQ(std::memcmp(record, again, sizeof(record)), 0);
}

TEST(CalRecordCodecTest, RoundTripKeepsEveryBitPattern) {
  float constants[kCalRecordSlots];
  NominalConstants(constants);
  // A NaN is unequal to itself, so the round trip has to be compared as bytes and not as floats.
  constants[20] = std::numeric_limits<float>::quiet_NaN();
  uint8_t record[kCalRecordSize];
  EncodeCalRecord(constants, record);
  float back[kCalRecordSlots];
  DecodeCalRecord(record, back);
  EXPECT_EQ(std::memcmp(constants, back, sizeof(back)), 0);
}

TEST(CalRecordCodecTest, BuiltRecordZeroesUnusedAndStandardHrSlots) {
  float constants[kCalRecordSlots];
  NominalConstants(constants);
  // A NaN never encodes to four zero bytes, so zeros in these slots show that the builder cleared
  // them instead of encoding what it was given.
  for (int i = 0; i < kCalRecordSlots; ++i) {
    if (IsHrSlot(i) || i >= kCalConstantCount) constants[i] = std::nanf("");
  }
  uint8_t record[kCalRecordSize];
  BuildCalRecord(constants, /*pro_edition=*/false, record);
  // HR slots 16..31 are bytes 64..127, and the slots past the table are bytes 164..255.
  for (int i = kFirstHrSlot * 4; i < (kLastHrSlot + 1) * 4; ++i) ASSERT_EQ(record[i], 0) << i;
  for (int i = kCalConstantCount * 4; i < kCalRecordSize; ++i) ASSERT_EQ(record[i], 0) << i;
  float back[kCalRecordSlots];
  DecodeCalRecord(record, back);
  EXPECT_EQ(back[0], constants[0]);
  EXPECT_EQ(back[40], constants[40]);

  // The NaNs must be replaced first, because on a Pro device the HR slots are taken over as they
  // are.
  NominalConstants(constants);
  BuildCalRecord(constants, /*pro_edition=*/true, record);
  DecodeCalRecord(record, back);
  EXPECT_EQ(back[16], constants[16]);
  EXPECT_EQ(back[31], constants[31]);
}

TEST(CalRecordCodecTest, BlankIsTheFirstByteOnly) {
  uint8_t record[kCalRecordSize];
  std::memset(record, 0x12, sizeof(record));
  EXPECT_FALSE(CalRecordBlank(record));
  record[0] = 0xFF;
  EXPECT_TRUE(CalRecordBlank(record));
}

TEST(GetCALPointTest, GivesSpanAndRangeNumbers) {
  const double spans[4] = {20.6, 2.06, 0.206, 0.0206};
  for (int range = 0; range < 4; ++range) {
    double span = 0;
    // 99 is no valid range number, so an output that the call left alone would show up.
    uint16_t r16 = 99;
    int32_t r32 = 99;
    EXPECT_EQ(GetCALPoint(range, &span, &r16, &r32), 0);
    EXPECT_DOUBLE_EQ(span, spans[range]);
    EXPECT_EQ(r16, range);
    EXPECT_EQ(r32, range);
  }
}

TEST(GetCALPointDeathTest, RangeOutsideZeroToThreeEndsTheProgram) {
  // EXPECT_EXIT runs the call in a child process and matches its pattern against that process's
  // stderr, so the message has to arrive there. The environment stays installed for both calls.
  z5test::StderrConsoleEnv env;
  ScopedEnv scoped(&env);
  double span = 0;
  uint16_t r16 = 0;
  int32_t r32 = 0;
  EXPECT_EXIT(GetCALPoint(4, &span, &r16, &r32), testing::ExitedWithCode(1),
              "From GetCALPoint: invalid range");
  EXPECT_EXIT(GetCALPoint(-1, &span, &r16, &r32), testing::ExitedWithCode(1),
              "From GetCALPoint: invalid range");
}

}  // namespace
}  // namespace z5
