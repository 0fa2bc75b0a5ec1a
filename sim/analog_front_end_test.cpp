/*
 * Drives the analog front end through a complete simulated device and checks it against a second
 * copy of the unit's hardware. The fixture turns a scenario text into a device and draws the
 * expected slopes, centers and currents from the same seed. Tests then set up an input, put a
 * voltage on its node and read the registers the way a host does, so expected counts are computed
 * here and not taken from the device. Most of these tests switch the noise off so that one raw
 * code can be compared with one formula. The last test needs no device and checks the scenario
 * parser alone.
 */
#include "sim/analog_front_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim/cal_record.h"

namespace sim {
namespace {

// Must equal the seed written into the text in Make: the device draws its unit from that text,
// unit_ from this constant, and the two have to agree.
constexpr uint32_t kSeed = 99;

// Make comes first in each test, since device_ is null until then. A second call replaces the
// device, the parsed section and the expected unit together.
class AnalogFrontEndTest : public ::testing::Test {
 protected:
  // A unit with the given "analog" section fields (seed 99 unless given).
  void Make(const std::string& edition, const std::string& analog = "", bool jig = true,
            const std::string& extra = "") {
    // The fragments are pasted in after a complete field, so a non-empty analog or extra has to
    // start with a comma: noise_scale 0 arrives as the field after the seed.
    std::string text = R"({"edition": ")" + edition + R"(", "jig": )" + (jig ? "true" : "false") +
                       R"(, "analog": {"seed": 99)" + analog + "}" + extra + "}";
    Scenario scenario;
    std::string error;
    // The fatal assertions return from the function they are in, which is why Make returns void.
    ASSERT_TRUE(ParseScenario(text, "t.json", &scenario, &error)) << error;
    ASSERT_TRUE(ParseAnalogScenario(scenario.sections["analog"], &analog_, &error)) << error;
    // Drawn with the parsed section, so a slope error or a broken range shows up in the expected
    // constants too.
    unit_ = MakeAnalogUnit(kSeed, analog_);
    device_ = std::make_unique<Z5Device>(
        scenario, [this] { return now_; }, 1767225600);
    InstallAnalogFrontEnd(device_.get());
  }
  // Writes the stored registers directly, past the protocol checks. A range is a float and takes
  // two registers, the others take one: input 8 uses 40016, 41508 and 41008. Settling stays 0.
  void ConfigureInput(int input, float range, int resolution, int negative = 199) {
    device_->SetFloat(static_cast<uint16_t>(40000 + 2 * input), range);
    device_->SetReg(static_cast<uint16_t>(41500 + input), static_cast<uint16_t>(resolution));
    device_->SetReg(static_cast<uint16_t>(41000 + input), static_cast<uint16_t>(negative));
  }
  // The two registers arrive as four big-endian bytes, which are put together as an integer and
  // then copied bit for bit into a float.
  float Reading(int input) {
    uint8_t b[4];
    EXPECT_EQ(device_->ReadItem(Interface::kUsb, static_cast<uint16_t>(2 * input), 2, b), 0);
    const uint32_t bits = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  uint32_t Raw(int input) {
    uint8_t b[4];
    EXPECT_EQ(device_->ReadItem(Interface::kUsb, static_cast<uint16_t>(50000 + 2 * input), 2, b),
              0);
    return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  }
  // A raw code carries 8 fraction bits, so one step of it is 1/256 count.
  double Counts(int input) { return Raw(input) / 256.0; }
  // Peak-to-peak of n raw codes, in counts.
  double Spread(int input, int n) {
    // Starting from the opposite extremes lets the first code set both ends.
    uint32_t lo = UINT32_MAX, hi = 0;
    for (int i = 0; i < n; ++i) {
      const uint32_t c = Raw(input);
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    return (hi - lo) / 256.0;
  }
  void Drive(int input, double volts) {
    device_->SetAnalogNode(input, [volts] { return volts; });
  }
  // Builds the big-endian image that DecodeCalRecord reads and loads it straight into flash,
  // without the key that the flash registers ask for.
  void StoreRecord(const std::array<float, kCalSlots>& slots) {
    std::string record(kCalRecordSize, '\0');
    for (int i = 0; i < kCalSlots; ++i) {
      uint32_t bits = 0;
      std::memcpy(&bits, &slots[static_cast<size_t>(i)], 4);
      for (int b = 0; b < 4; ++b)
        record[static_cast<size_t>(4 * i + b)] = static_cast<char>(bits >> (24 - 8 * b));
    }
    device_->flash().Load(0x3C4000, record);
  }
  // The unit's own constants, as a perfect calibration would find them.
  std::array<float, kCalSlots> UnitRecord() const {
    std::array<float, kCalSlots> slots{};
    for (int c = 0; c < 2; ++c) {
      for (int r = 0; r < 4; ++r) {
        // HS groups start at slots 0 to 12 and HR groups at 16 to 28, four slots to a range. HR
        // 0.01 V, for example, is 16 + 4 x 3 = 28. The fourth slot of a group, and those from 32
        // on, stay zero.
        const size_t first = static_cast<size_t>(16 * c + 4 * r);
        slots[first] = static_cast<float>(unit_.p_slope[r][c]);
        slots[first + 1] = static_cast<float>(unit_.n_slope[r][c]);
        slots[first + 2] = static_cast<float>(unit_.center[r][c]);
      }
    }
    return slots;
  }

  uint64_t now_ = 0;
  AnalogScenario analog_;
  // What the device's hardware should be; computed beside the device, never read from it.
  AnalogUnit unit_{};
  std::unique_ptr<Z5Device> device_;
};

TEST_F(AnalogFrontEndTest, UnitsDifferFromTheNominalsAndFromEachOther) {
  const AnalogUnit a = MakeAnalogUnit(1, AnalogScenario());
  const AnalogUnit b = MakeAnalogUnit(2, AnalogScenario());
  const AnalogUnit a_again = MakeAnalogUnit(1, AnalogScenario());
  EXPECT_NE(a.p_slope[0][0], b.p_slope[0][0]);
  EXPECT_EQ(a.p_slope[0][0], a_again.p_slope[0][0]);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 2; ++c) {
      const double p = kNominalCalConstants[static_cast<size_t>(4 * r)];
      const double n = kNominalCalConstants[static_cast<size_t>(4 * r + 1)];
      // Slightly wider than the default slope error of 0.003, to leave room for rounding.
      EXPECT_NEAR(a.p_slope[r][c] / p, 1.0, 0.004);
      EXPECT_NEAR(a.n_slope[r][c] / n, 1.0, 0.004);
      EXPECT_NEAR(a.center[r][c] / 33523.0, 1.0, 0.004);
      // Each side of the center has its own slope.
      EXPECT_NE(a.p_slope[r][c], -a.n_slope[r][c]);
    }
  }
  EXPECT_NEAR(a.current_10ua, 1e-05, 1e-05 * 0.004);
  EXPECT_NEAR(a.current_200ua, 0.0002, 0.0002 * 0.004);
  EXPECT_GT(a.bias_current, 0.0);
  EXPECT_LT(a.bias_current, 3e-08);
}

TEST_F(AnalogFrontEndTest, RawCodesFollowTheUnitsSlopesAndCenterPerRangeAndConverter) {
  Make("pro", R"(, "noise_scale": 0)");
  struct Case {
    float range_value;
    int range;
    int resolution;
    int converter;
    double volts;
  };
  // The last case leaves range and resolution index at 0, which must behave as the widest range
  // with the HS converter.
  const Case cases[] = {
      {9.9f, 0, 8, 0, 8.0},       {9.9f, 0, 8, 0, -8.0},      {9.9f, 0, 12, 1, 8.0},
      {0.9f, 1, 8, 0, 0.8},       {0.9f, 1, 12, 1, -0.8},     {0.09f, 2, 1, 0, 0.088},
      {0.009f, 3, 8, 0, -0.0088}, {0.009f, 3, 12, 1, 0.0088}, {0.0f, 0, 0, 0, 3.0},
  };
  for (const Case& c : cases) {
    ConfigureInput(8, c.range_value, c.resolution);
    Drive(8, c.volts);
    // The slope below the center is negative and is turned positive, so a negative voltage lowers
    // the counts. With nominal constants, -8 V on the widest range is about 25332 counts down, at
    // 8191.
    const double slope =
        c.volts >= 0 ? unit_.p_slope[c.range][c.converter] : -unit_.n_slope[c.range][c.converter];
    const double expected = unit_.center[c.range][c.converter] + c.volts / slope;
    EXPECT_NEAR(Counts(8), expected, 1.0 / 256)
        << c.range_value << " " << c.resolution << " " << c.volts;
  }
}

// Index 12 would select HR on a Pro unit; here the expected counts use the HS constants, column 0.
TEST_F(AnalogFrontEndTest, StandardEditionConvertsEveryResolutionAsHs) {
  Make("standard", R"(, "noise_scale": 0)");
  ConfigureInput(8, 9.9f, 12);
  Drive(8, 5.0);
  EXPECT_NEAR(Counts(8), unit_.center[0][0] + 5.0 / unit_.p_slope[0][0], 1.0 / 256);
}

TEST_F(AnalogFrontEndTest, ClipsAtTheRangesSpanAndTheConvertersScale) {
  Make("pro", R"(, "noise_scale": 0)");
  ConfigureInput(0, 0.9f, 8);
  // Far outside the 1 V range, so the expected counts use the span of 1.03 V in place of the 5 V
  // applied.
  Drive(0, -5.0);
  EXPECT_NEAR(Counts(0), unit_.center[1][0] - 1.03 / -unit_.n_slope[1][0], 1.0 / 256);
  ConfigureInput(0, 9.9f, 8);
  Drive(0, -12.0);
  EXPECT_NEAR(Counts(0), unit_.center[0][0] - 10.3 / -unit_.n_slope[0][0], 1.0 / 256);
  // The top of the span lies beyond the top of the 16-bit scale.
  Drive(0, 12.0);
  // Nominally 10.3 V is 32615 counts above 33523, or 66138, past the 16-bit scale. The code stops
  // at 16777215, which is 65535.996 counts.
  EXPECT_EQ(Raw(0), 65536u * 256 - 1);
  ConfigureInput(0, 0.9f, 8);
  Drive(0, 2.0);
  EXPECT_EQ(Raw(0), 65536u * 256 - 1);
}

TEST_F(AnalogFrontEndTest, InputsAreMeasuredAgainstTheirNegativeInput) {
  Make("standard", R"(, "noise_scale": 0)");
  Drive(20, 2.5);
  Drive(21, 0.5);
  ConfigureInput(20, 9.9f, 8);
  const double single = Counts(20);
  ConfigureInput(20, 9.9f, 8, 21);
  // 2.5 V against 0.5 V must convert as 2.0 V.
  EXPECT_NEAR(Counts(20), unit_.center[0][0] + 2.0 / unit_.p_slope[0][0], 1.0 / 256);
  EXPECT_GT(single, Counts(20));
  EXPECT_DOUBLE_EQ(AnalogInputVolts(*device_, 20), 2.0);
}

TEST_F(AnalogFrontEndTest, ReadingsComeFromTheRecordInFlash) {
  Make("pro", R"(, "noise_scale": 0)");
  ConfigureInput(8, 9.9f, 8);
  Drive(8, 7.5);
  // Blank: the nominal constants, so a unit a few tenths of a percent off reads wrong.
  const double nominal_reading =
      (Counts(8) - 33523.0) * kNominalCalConstants[0];  // the firmware's fallback
  // The record is still blank here, so the expected value uses the nominal PSlope and center while
  // the counts come from the unit's own hardware.
  EXPECT_NEAR(Reading(8), nominal_reading, 1e-5);
  EXPECT_GT(std::fabs(Reading(8) - 7.5), 0.001);

  // The unit's own constants: right on both sides of the center, HS and HR.
  StoreRecord(UnitRecord());
  // Covers the PSlope side, the NSlope side and the center itself.
  for (double v : {7.5, -7.5, 0.0}) {
    Drive(8, v);
    EXPECT_NEAR(Reading(8), v, 1e-4) << v;
  }
  ConfigureInput(8, 0.009f, 12);
  Drive(8, -0.008);
  EXPECT_NEAR(Reading(8), -0.008, 1e-7);

  // A wrong record gives wrong readings.
  std::array<float, kCalSlots> wrong = UnitRecord();
  // Input 8 is still on the 0.01 V range with index 12, so this slot scales its positive readings:
  // 0.008 V must now read 0.016 V.
  wrong[28] *= 2;  // HR 0.01 V PSlope
  StoreRecord(wrong);
  Drive(8, 0.008);
  EXPECT_NEAR(Reading(8), 0.016, 1e-7);
}

TEST_F(AnalogFrontEndTest, ACalibratedScenarioHoldsTheUnitsOwnConstants) {
  for (const char* edition : {"standard", "pro"}) {
    Make(edition, R"(, "noise_scale": 0)", true, R"(, "calibration": "good")");
    const std::array<float, kCalSlots> slots =
        DecodeCalRecord(device_->flash().ReadString(0x3C4000, kCalRecordSize));
    // One slot from each part of the record: 0 and 13 are HS slopes, 38 is the 10 uA source, 32 a
    // DAC constant that stays nominal, and 16 an HR slope that is zero on the standard edition.
    EXPECT_EQ(slots[0], static_cast<float>(unit_.p_slope[0][0])) << edition;
    EXPECT_EQ(slots[13], static_cast<float>(unit_.n_slope[3][0])) << edition;
    EXPECT_EQ(slots[38], static_cast<float>(unit_.current_10ua)) << edition;
    EXPECT_EQ(slots[32], 13200.0f) << edition;
    EXPECT_EQ(slots[16],
              std::string(edition) == "pro" ? static_cast<float>(unit_.p_slope[0][1]) : 0.0f)
        << edition;
    ConfigureInput(8, 0.9f, 8);
    Drive(8, -0.75);
    EXPECT_NEAR(Reading(8), -0.75, 1e-5) << edition;
  }
  Make("standard", "", true, R"(, "calibration": "bad")");
  const std::array<float, kCalSlots> slots =
      DecodeCalRecord(device_->flash().ReadString(0x3C4000, kCalRecordSize));
  // Half as much again as the unit's own slope, not the nominal one.
  EXPECT_EQ(slots[0], static_cast<float>(unit_.p_slope[0][0]) * 1.5f);
}

TEST_F(AnalogFrontEndTest, NoiseFallsWithResolutionAndStaysInsideTheNoiseLimits) {
  Make("pro");
  struct Case {
    float range;
    int resolution;
    int reads;
    double limit;
  };
  const Case cases[] = {{9.9f, 1, 128, 12.0},   {0.009f, 1, 128, 110.0}, {9.9f, 8, 128, 1.2},
                        {0.009f, 8, 128, 18.0}, {9.9f, 12, 16, 0.37},    {0.009f, 12, 16, 8.0}};
  double previous = 1e9;
  for (const Case& c : cases) {
    // With the jig present AIN15 is tied to ground, so the whole spread is noise.
    ConfigureInput(15, c.range, c.resolution);
    const double spread = Spread(15, c.reads);
    EXPECT_GT(spread, 0.0) << c.range << " " << c.resolution;
    EXPECT_LT(spread, c.limit / 2) << c.range << " " << c.resolution;
    // Only the widest range is compared from case to case; its indexes rise 1, 8, 12, so each
    // spread must be smaller than the one before.
    if (c.range > 1.0f) {
      EXPECT_LT(spread, previous);
      previous = spread;
    }
  }
}

TEST_F(AnalogFrontEndTest, ANoisyInputAndABrokenRange) {
  Make("standard", R"(, "noisy_input": 15, "broken_range": 1, "gain": 0.5)");
  ConfigureInput(15, 9.9f, 1);
  // The limit of 12 counts is the one used for index 1 on this range in the noise test; input 15
  // must exceed it while its neighbor stays below.
  EXPECT_GT(Spread(15, 128), 12.0);
  ConfigureInput(14, 9.9f, 1);
  EXPECT_LT(Spread(14, 128), 12.0);
  // Slopes are divided by the gain, so 0.5 doubles them. Slot 4 is the PSlope of range 1, and
  // range 0 must stay as it was.
  EXPECT_NEAR(unit_.p_slope[1][0] / kNominalCalConstants[4], 2.0, 0.01);
  EXPECT_NEAR(unit_.p_slope[0][0] / kNominalCalConstants[0], 1.0, 0.004);
}

TEST_F(AnalogFrontEndTest, TheJigsCalibrationCircuit) {
  Make("pro", R"(, "noise_scale": 0)");
  device_->SetFloat(30014, 1.76f);
  device_->SetReg(2005, 1);
  device_->SetReg(41008, 9);
  // The set point is stored as a float, so the expected value is widened from 1.76f and not
  // written as the double 1.76.
  EXPECT_DOUBLE_EQ(AnalogInputVolts(*device_, 8), static_cast<double>(1.76f));
  device_->SetReg(2005, 0);
  // Attenuator at 0 divides the source by 20: 1.76 V becomes 0.088 V.
  EXPECT_DOUBLE_EQ(AnalogInputVolts(*device_, 8), static_cast<double>(1.76f) / 20);
  device_->SetReg(41002, 3);
  EXPECT_EQ(AnalogInputVolts(*device_, 2), 0.0);
  EXPECT_EQ(AnalogInputVolts(*device_, 15), 0.0);
  // Nominally 10 uA x 49900 ohms = 0.499 V, 200 uA x 24900 ohms = 4.98 V, and 15 nA x 100000 ohms
  // = 1.5 mV.
  EXPECT_DOUBLE_EQ(AnalogInputVolts(*device_, 10), unit_.current_10ua * kJigR10uAOhms);
  EXPECT_DOUBLE_EQ(AnalogInputVolts(*device_, 11), unit_.current_200ua * kJigR200uAOhms);
  EXPECT_DOUBLE_EQ(AnalogInputVolts(*device_, 4), unit_.bias_current * kJigRBiasOhms);

  Make("pro", "", /*jig=*/false);
  device_->SetFloat(30014, 5.0f);
  // Without a jig the set point is still stored but reaches no input.
  EXPECT_EQ(AnalogInputVolts(*device_, 8), 0.0);
  EXPECT_EQ(AnalogInputVolts(*device_, 10), 0.0);
}

TEST_F(AnalogFrontEndTest, StopsAnsweringAfterTheGivenReadings) {
  Make("standard", R"(, "stop_answering_after_reads": 3)");
  // Exchanges without a reading must not use up the allowance. Raw and calibrated reads both
  // count, so the third of them makes the device hang.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(device_->AnswerExchange()) << i;
  Raw(0);
  Reading(1);
  EXPECT_TRUE(device_->AnswerExchange());
  Raw(0);
  EXPECT_FALSE(device_->AnswerExchange());
}

TEST_F(AnalogFrontEndTest, RefusesHalfValuesAndInputsBeyondTheLast) {
  Make("standard");
  uint8_t b[4];
  // Address 1 is the second half of input 0, and a count of 1 is half a value. Address 62 is input
  // 31, the last one.
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 1, 2, b), kIllegalAddress);
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 0, 1, b), kIllegalAddress);
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 62, 2, b), 0);
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 64, 2, b), kIllegalAddress);
}

TEST(AnalogScenarioTest, RefusesUnknownKeysAndBadValues) {
  const char* const bad[] = {
      R"({"noisy": 1})",
      R"({"seed": -1})",
      R"({"seed": "x"})",
      R"({"noisy_input": 32})",
      R"({"broken_range": 4})",
      R"({"gain": 0})",
      R"({"slope_error": 0.5})",
      R"({"noise_scale": -1})",
      R"({"stop_answering_after_reads": 1.5})",
      R"([])",
  };
  // Each text breaks one rule, such as an input above 31 or a range above 3, and the refusal must
  // also explain itself.
  for (const char* text : bad) {
    AnalogScenario s;
    std::string error;
    EXPECT_FALSE(ParseAnalogScenario(nlohmann::json::parse(text), &s, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  AnalogScenario s;
  std::string error;
  ASSERT_TRUE(ParseAnalogScenario(
      nlohmann::json::parse(R"({"seed": 5, "broken_range": 2, "gain": 0.8, "noisy_input": 15})"),
      &s, &error))
      << error;
  EXPECT_TRUE(s.seed_given);
  EXPECT_EQ(s.seed, 5u);
  EXPECT_EQ(s.broken_range, 2);
  EXPECT_DOUBLE_EQ(s.gain, 0.8);
  EXPECT_EQ(s.noisy_input, 15);
  // A key that is left out keeps its default, here -1 for no limit.
  EXPECT_EQ(s.stop_answering_after_reads, -1);
}

}  // namespace
}  // namespace sim
