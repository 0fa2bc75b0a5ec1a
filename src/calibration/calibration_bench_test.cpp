// "Calibrate", "Test AIn Accuracy" and "AIn Noise (16b counts)" against the simulated
// calibration bench: a unit whose hardware is a few tenths of a percent off the nominals, the
// jig and the meter, on the virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "calibration/cal_constants.h"
#include "calibration/paired_measurement.h"
#include "core/context.h"
#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "instruments/meter.h"
#include "sim/analog_front_end.h"
#include "station/profiles.h"
#include "testing/bench.h"

namespace z5 {
namespace {

using z5test::Bench;

// The same number is written into the JSON of Scenario and Unit. The three must change together,
// or Unit describes other hardware than the bench simulates.
constexpr uint32_t kSeed = 4711;

// A unit in the jig on the calibration bench; extra: more top-level fields, after a comma.
std::string Scenario(const std::string& edition, const std::string& analog = "",
                     const std::string& extra = "") {
  // The analog fields go inside the "analog" object and extra goes after it, so each non-empty
  // argument must begin with its own comma. Scenario("pro", R"(, "gain": 0.5)") gives {"edition":
  // "pro", "analog": {"seed": 4711, "gain": 0.5}}.
  return R"({"edition": ")" + edition + R"(", "analog": {"seed": 4711)" + analog + "}" + extra +
         "}";
}

// The hardware of the scenario's unit.
sim::AnalogUnit Unit(const std::string& analog_fields = "") {
  // Tests compare against this unit, so analog_fields must match those given to Scenario when a
  // test changes the hardware. The parse is checked with EXPECT because an ASSERT cannot be used
  // in a function that returns a value.
  sim::AnalogScenario analog;
  std::string error;
  EXPECT_TRUE(sim::ParseAnalogScenario(
      nlohmann::json::parse(R"({"seed": 4711)" + analog_fields + "}"), &analog, &error));
  return sim::MakeAnalogUnit(kSeed, analog);
}

// The limit is relative and inclusive. A NaN value gives false, and an expected value of zero
// accepts nothing but zero.
bool Near(double value, double expected, double relative) {
  return std::fabs(value - expected) <= relative * std::fabs(expected);
}

// Runs the real test rows against one simulated bench. Start builds the bench and opens the
// device, Run calls a row, and the helpers then look at the flash, the console and the run's
// state. A test may call Start again, which gives it a new bench and a new run.
class CalibrationBenchTest : public testing::Test {
 protected:
  // One bench at a time: the last one goes before the next is built.
  void Start(const std::string& scenario_json) {
    // Assigning the new bench to the pointer would build it before the old one is destroyed, so
    // the old one is released first.
    bench_.reset();
    Start(std::make_unique<Bench>(scenario_json));
  }
  void StartFile(const std::string& name) {
    bench_.reset();
    Start(std::make_unique<Bench>(Bench::ScenarioFile(name)));
  }
  void Start(std::unique_ptr<Bench> bench) {
    bench_ = std::move(bench);
    // The profile, the station mask, the device type and the run are set before the open row is
    // called, since that row gets them through the context. The run belongs to the bench, so this
    // pointer has to be renewed with each bench.
    ctx_.Profile = &kCalibrationProfile;
    ctx_.StationMask = kCalibrationProfile.station_mask;
    ctx_.DeviceType = 2;
    ctx_.Run = &bench_->run();
    TestOpenTarvik(&ctx_);
    // A failed ASSERT leaves this helper and not the calling test; the test is still marked as
    // failed.
    ASSERT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
    // As "Read Test Jig Info" leaves them.
    ctx_.JigR10uA = sim::kJigR10uAOhms;
    ctx_.JigR200uA = sim::kJigR200uAOhms;
    ctx_.JigRBias = sim::kJigRBiasOhms;
    // Marker texts: a row that fails must leave its result text alone, and the fault tests look
    // for "before" to show it.
    std::snprintf(run().CalResultText, sizeof(run().CalResultText), "before");
    std::snprintf(run().AccuracyResultText, sizeof(run().AccuracyResultText), "before");
    // What opening the device printed is dropped, so tests can compare the console with the output
    // of the row alone.
    bench_->env().ClearConsole();
  }
  // The status and the message are first set to values that no test expects, so a row that forgets
  // to set them is noticed. The returned number is the row's own result, which is separate from
  // the verdict in EL.
  int Run(TestFunction row) {
    ctx_.EL = kNotRun;
    SetMsg(&ctx_, "left over");
    return row(&ctx_);
  }
  // Asks the flash about all 256 bytes, whereas CalRecordBlank judges by the first byte alone.
  bool RecordBlank() { return bench_->device().flash().IsBlank(kCalRecordAddress, kCalRecordSize); }
  // Reads the constants back from the flash itself and not from NewCalConstants, so it shows what
  // the device would hold.
  void Record(float constants[kCalRecordSlots]) {
    const std::string bytes = bench_->ReadFlash(kCalRecordAddress, kCalRecordSize);
    DecodeCalRecord(reinterpret_cast<const uint8_t*>(bytes.data()), constants);
  }
  // Stores the constants of the unit itself, as a good calibration leaves them.
  void StoreUnitRecord(const sim::AnalogUnit& unit) {
    // Slots follow 16 * c + 4 * r, with c 0 for HS and 1 for HR: range 2 of HR takes slots 24..27.
    // Slots from 32 up stay zero.
    float constants[kCalRecordSlots] = {};
    for (int c = 0; c < 2; ++c) {
      for (int r = 0; r < 4; ++r) {
        constants[16 * c + 4 * r] = static_cast<float>(unit.p_slope[r][c]);
        constants[16 * c + 4 * r + 1] = static_cast<float>(unit.n_slope[r][c]);
        constants[16 * c + 4 * r + 2] = static_cast<float>(unit.center[r][c]);
        // The offset is not independent: it is the center times the negative slope, the same
        // relation the measurement keeps for hsOffset.
        constants[16 * c + 4 * r + 3] = static_cast<float>(unit.center[r][c] * unit.n_slope[r][c]);
      }
    }
    uint8_t record[kCalRecordSize];
    EncodeCalRecord(constants, record);
    // Loads the bytes straight into the simulated flash, without the key and the page update that
    // the calibration row goes through.
    bench_->device().flash().Load(
        kCalRecordAddress, std::string(reinterpret_cast<const char*>(record), kCalRecordSize));
  }
  const std::string& Console() { return bench_->env().ConsoleOutput(); }
  // The state of the run the rows belong to: a fresh one with every bench.
  RunState& run() { return bench_->run(); }

  // Declared before ctx_, which points into the bench's run, so the context is destroyed first and
  // the bench after it.
  std::unique_ptr<Bench> bench_;
  TestContext ctx_;
};

class HealthyUnitTest : public CalibrationBenchTest,
                        public testing::WithParamInterface<const char*> {};

TEST_P(HealthyUnitTest, IsCalibratedAndPassesAccuracyNoiseAndTheCheck) {
  // The rows run in the order a unit meets them. The accuracy row needs the record that the
  // calibration has just written, and the last check reads that same flash.
  const std::string edition = GetParam();
  const bool pro = edition == "pro";
  Start(Scenario(edition));
  const sim::AnalogUnit unit = Unit();
  // The three measuring rows add to one collection, so the count near the end covers all of them
  // together.
  RunMeasurements measurements;
  ctx_.Measurements = &measurements;

  EXPECT_EQ(Run(TestCalibrate), 0);
  EXPECT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
  EXPECT_STREQ(ctx_.Msg, "Cal Constants Written");
  EXPECT_STREQ(run().CalResultText, "Cal Constants Written");
  // Steps 1..4 are the input ranges, 5 the current sources, 6 the DACs and 7 the bias current.
  // Each number appears once, as the calibration row does not retry.
  EXPECT_EQ(Console(), "Cal Step: 1 2 3 4 5 6 7");

  // The station found this unit's own hardware, not the nominals.
  for (int c = 0; c < 2; ++c) {
    for (int r = 0; r < 4; ++r) {
      const int slot = 16 * c + 4 * r;
      // Without HR samples the measurement returns NaN for the four HR results, and the row copies
      // them all the same. They are harmless there because the judgement and the record both leave
      // the HR slots out.
      if (c == 1 && !pro) {
        for (int j = 0; j < 4; ++j)
          EXPECT_TRUE(std::isnan(run().NewCalConstants[slot + j])) << slot;
        continue;
      }
      EXPECT_PRED3(Near, run().NewCalConstants[slot], unit.p_slope[r][c], 2e-5) << slot;
      EXPECT_PRED3(Near, run().NewCalConstants[slot + 1], unit.n_slope[r][c], 2e-5) << slot;
      // Within a third of a count.
      EXPECT_PRED3(Near, run().NewCalConstants[slot + 2], unit.center[r][c], 1e-5) << slot;
      // The unit differs from the nominals, so a row that just copied the table would fail here.
      EXPECT_NE(run().NewCalConstants[slot], static_cast<float>(CalConstantTable[slot].nominal));
    }
  }
  // The jig loops DAC0 to AIN0 and DAC1 to AIN1: the unit's own DAC constants.
  const sim::DacUnit& dac0 = bench_->jig().dac_unit(0);
  const sim::DacUnit& dac1 = bench_->jig().dac_unit(1);
  // The DAC figures are computed with the HS 10 V slope and center found earlier, so errors in
  // those carry over. The offset is what remains after subtracting a product from the low code;
  // around its nominal of 100, a relative 2e-3 is about 0.2 of a code.
  EXPECT_PRED3(Near, run().NewCalConstants[32], dac0.slope, 1e-4);
  EXPECT_PRED3(Near, run().NewCalConstants[33], dac0.offset, 2e-3);
  EXPECT_PRED3(Near, run().NewCalConstants[34], dac1.slope, 1e-4);
  EXPECT_PRED3(Near, run().NewCalConstants[35], dac1.offset, 2e-3);
  // Exact equality is right for the two temperature constants, since the row takes them from the
  // table without measuring anything.
  EXPECT_EQ(run().NewCalConstants[36], -92.379f);
  EXPECT_EQ(run().NewCalConstants[37], 465.129215f);
  EXPECT_PRED3(Near, run().NewCalConstants[38], unit.current_10ua, 1e-4);
  EXPECT_PRED3(Near, run().NewCalConstants[39], unit.current_200ua, 1e-4);
  EXPECT_PRED3(Near, run().NewCalConstants[40], unit.bias_current, 1e-3);
  // Within 1 % of nominal, the DAC offsets and the bias current aside (bounds, not targets).
  for (int i = 0; i < kCalConstantCount; ++i) {
    // The DAC offsets would come out near 1.0 when they are perfectly normal, because their
    // deviation is the value over the nominal. The HR rows of a standard unit are NaN and would
    // fail the comparison.
    if ((IsHrSlot(i) && !pro) || i == 33 || i == 35 || i == 40) continue;
    EXPECT_LT(CalDeviation(i, run().NewCalConstants[i]), 0.01) << CalConstantTable[i].name;
  }

  // The record holds what was computed; HR slots of a standard unit and slots 41-63 are zero.
  float stored[kCalRecordSlots];
  Record(stored);
  for (int i = 0; i < kCalRecordSlots; ++i) {
    if (i >= kCalConstantCount || (IsHrSlot(i) && !pro)) {
      // Compared as bits, because a negative zero equals 0.0f as a float but is not four zero
      // bytes.
      uint32_t bits = 1;
      std::memcpy(&bits, &stored[i], 4);
      EXPECT_EQ(bits, 0u) << i;
    } else {
      // Exact, because the codec moves the bits of each float32 without any conversion.
      EXPECT_EQ(stored[i], run().NewCalConstants[i]) << i;
    }
  }

  bench_->env().ClearConsole();
  EXPECT_EQ(Run(TestAinAccuracy), 0);
  EXPECT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
  EXPECT_STREQ(run().AccuracyResultText, ctx_.Msg);
  const std::string number = "(0\\.0[0-9][0-9])";
  // The leading 0 is the retry figure of a run in which no attempt failed. After it come four
  // errors on a standard unit and six on a Pro.
  std::string summary = "0 " + number + "," + number + "," + number + "," + number;
  if (pro) summary += "," + number + "," + number;
  std::smatch m;
  const std::string msg = ctx_.Msg;
  ASSERT_TRUE(std::regex_match(msg, m, std::regex(summary))) << msg;
  // A wide margin: each error a fraction of its range's limit (0.01, 0.01, 0.02, 0.1 %).
  const double limits[6] = {0.01, 0.01, 0.02, 0.1, 0.01, 0.1};
  // m[0] is the whole match, so error k pairs with limits[k - 1]. A quarter of 0.01 is 0.0025,
  // which for a figure printed with three decimals means 0.002 at most.
  for (size_t k = 1; k < m.size(); ++k) {
    EXPECT_LE(std::stod(m[k]), limits[k - 1] / 4) << msg;
  }
  EXPECT_TRUE(std::regex_match(Console(), std::regex("Acc Step: 0W[0-6] 1W[0-6] 2W[0-6] 3W[0-6]")))
      << Console();

  bench_->env().ClearConsole();
  EXPECT_EQ(Run(TestAinNoise), 0);
  EXPECT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
  const std::string noise = ctx_.Msg;
  const std::string figures = pro ? "Noise: [0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+"
                                  : "Noise: [0-9]+\\.[0-9],[0-9]+\\.[0-9],[0-9]\\.[0-9][0-9],"
                                    "[0-9]+\\.[0-9][0-9]";
  EXPECT_TRUE(std::regex_match(noise, std::regex(figures))) << noise;
  EXPECT_EQ(Console(), pro ? "Noise Step: 1 2 3 4 5 6" : "Noise Step: 1 2 3 4");

  // The run record has every figure, under names it takes.
  EXPECT_EQ(measurements.dropped(), 0);
  // Returns a pointer to the entry of that name, or null when there is none. The checks below use
  // both outcomes: HR names must be missing on a standard unit.
  auto find = [&](const std::string& name) -> const Measurement* {
    for (const Measurement& kept : measurements.all()) {
      if (kept.name == name) return &kept;
    }
    return nullptr;
  };
  const Measurement* slope = find("cal.hs_10_0v_pslope");
  ASSERT_NE(slope, nullptr);
  EXPECT_EQ(slope->value, static_cast<double>(run().NewCalConstants[0]));
  EXPECT_DOUBLE_EQ(slope->nominal, 0.00031580578);
  EXPECT_NE(find("cal.i_bias"), nullptr);
  EXPECT_EQ(find("cal.hr_0_01v_offset") != nullptr, pro);
  EXPECT_NE(find("cal.r3.meter_noise"), nullptr);
  const Measurement* error = find("accuracy.r2.hs_error");
  ASSERT_NE(error, nullptr);
  // Compared in single precision, so it does not matter whether the limit passed through a float
  // on its way here.
  EXPECT_FLOAT_EQ(static_cast<float>(error->high), 0.02f);
  EXPECT_EQ(find("accuracy.r3.hr_error") != nullptr, pro);
  const Measurement* noise_figure = find("noise.r0.res8");
  ASSERT_NE(noise_figure, nullptr);
  EXPECT_EQ(noise_figure->high, 1.2);
  EXPECT_EQ(find("noise.r3.res12") != nullptr, pro);
  // A Pro gives 41 constants and a standard unit 25, as the 16 HR rows are left out, and the 4
  // meter noise figures come from the same row. With what the accuracy and noise rows add, the
  // totals are 60 and 38, so a figure that is missing or recorded twice fails here.
  EXPECT_EQ(measurements.all().size(), pro ? 41u + 4 + 8 + 1 + 6 : 25u + 4 + 4 + 1 + 4);

  // What the final-test bench finds on the calibrated device.
  ctx_.Profile = &kFinalProfile;
  // The bench and its flash stay the same; the context alone changes to the final-test station.
  ctx_.StationMask = kFinalProfile.station_mask;
  EXPECT_EQ(Run(TestCheckCalibration), 0);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Calibration Good");
}

INSTANTIATE_TEST_SUITE_P(Editions, HealthyUnitTest, testing::Values("standard", "pro"));

TEST_F(CalibrationBenchTest, UncalibratedUnitReadsWrongAndFailsAccuracy) {
  // A blank record: the firmware uses the nominals, a few tenths of a percent off this unit.
  Start(Scenario("standard"));
  // The row returns 0 although the verdict is Fatal: it measured to the end and judged the unit
  // bad. A meter or device failure returns 1 instead, as AccuracyFaultTest shows.
  EXPECT_EQ(Run(TestAinAccuracy), 0);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_TRUE(
      std::regex_match(std::string(ctx_.Msg), std::regex("Acc Err: HS 0 0\\.[0-9]+, 0\\.010")))
      << ctx_.Msg;
  // Range 0 is tried three times and then ends the row, so ranges 1..3 do not appear.
  EXPECT_TRUE(std::regex_match(Console(), std::regex("Acc Step: 0W[0-6] 0W[0-6] 0W[0-6]")))
      << Console();
  EXPECT_STREQ(run().AccuracyResultText, "before");
}

TEST_F(CalibrationBenchTest, AUnitHoldingItsOwnConstantsPassesAccuracy) {
  Start(Scenario("pro"));
  // The counterpart of the test above: with the right constants in flash the accuracy row passes,
  // so it is the constants that decide.
  StoreUnitRecord(Unit());
  EXPECT_EQ(Run(TestAinAccuracy), 0);
  EXPECT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
}

TEST_F(CalibrationBenchTest, RetryFigureIsTheLastFailedAttemptThatWasRetried) {
  struct Case {
    int failures;  // attempts of range 0 made on a blank record
    const char* message;
    const char* console;
  };
  // Attempts count from 0. With one failure, attempt 0 is retried and the figure is 0; with two,
  // attempts 0 and 1 are retried and the figure is 1. A third failure would end the row, so there
  // is no third case.
  const Case cases[] = {
      {1, "0 0\\.0.*", "Acc Step: 0W[0-6] 0W[0-6] 1W[0-6] 2W[0-6] 3W[0-6]"},
      {2, "1 0\\.0.*", "Acc Step: 0W[0-6] 0W[0-6] 0W[0-6] 1W[0-6] 2W[0-6] 3W[0-6]"},
  };
  for (const Case& c : cases) {
    Start(Scenario("standard"));
    const sim::AnalogUnit unit = Unit();
    // The unit gets its constants once range 0 has failed c.failures times.
    bool stored = false;
    // Each attempt prints one 'W', so counting them on the console tells how far the row has come.
    // The hook runs at the row's sleeps and puts the record in place while the row is running; the
    // flag keeps later sleeps from loading it again.
    bench_->env().SetSleepHook([&](uint64_t) {
      const std::string& out = Console();
      if (!stored && static_cast<int>(std::count(out.begin(), out.end(), 'W')) == c.failures) {
        StoreUnitRecord(unit);
        stored = true;
      }
    });
    EXPECT_EQ(Run(TestAinAccuracy), 0);
    // The hook holds references to locals of this loop pass, so it is removed before they go out
    // of scope.
    bench_->env().SetSleepHook(nullptr);
    EXPECT_EQ(ctx_.EL, kPassed) << ctx_.Msg;
    EXPECT_TRUE(std::regex_match(std::string(ctx_.Msg), std::regex(c.message))) << ctx_.Msg;
    EXPECT_TRUE(std::regex_match(Console(), std::regex(c.console))) << Console();
  }
}

// The scenario is a std::string because Scenario builds it at run time; the other texts are
// literals.
struct CalibrateFault {
  const char* name;
  std::string scenario;
  const char* message;  // a regular expression
  int result;
};

class CalibrateFaultTest : public CalibrationBenchTest,
                           public testing::WithParamInterface<CalibrateFault> {};

TEST_P(CalibrateFaultTest, GivesItsMessageAndWritesNothing) {
  const CalibrateFault& f = GetParam();
  Start(f.scenario);
  EXPECT_EQ(Run(TestCalibrate), f.result);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_TRUE(std::regex_match(std::string(ctx_.Msg), std::regex(f.message))) << ctx_.Msg;
  EXPECT_TRUE(RecordBlank());
  // A blank record does not prove that the flash was left alone, as erasing a blank page leaves it
  // blank. The two counters rule out both an erase and a program.
  EXPECT_EQ(bench_->device().flash().program_count(kCalRecordAddress), 0);
  EXPECT_EQ(bench_->device().flash().erase_count(kCalRecordAddress), 0);
  EXPECT_STREQ(run().CalResultText, "before");
  // The meter is back under local control (a hung meter hears nothing).
  if (!bench_->meter().lines_received().empty() && std::string(f.name) != "MeterSilentMidRun") {
    EXPECT_EQ(bench_->meter().lines_received().back(), "SYST:LOC");
  }
}

// Half the gain makes each count stand for twice the volts, so the broken range shows a slope near
// 2 * 3.158058e-05, about 6.3e-05. On a standard unit the four ranges take 4 * 768 = 3072 code
// readings and the current sources 404 more, which puts a stop after 3500 reads into the DAC
// loops. The noise limit of range 0, 0.001 V, is printed as 1.000 mV.
INSTANTIATE_TEST_SUITE_P(
    Faults, CalibrateFaultTest,
    testing::Values(
        CalibrateFault{"NoMeter", Scenario("pro", "", R"(, "meter": {"present": false})"),
                       "HP34401A not found", 1},
        // 30 readings: the meter goes silent in the second range.
        CalibrateFault{
            "MeterSilentMidRun",
            Scenario("pro", "", R"(, "meter": {"fault": "stops", "stop_after_readings": 30})"),
            "HP Communication Failure", 1},
        CalibrateFault{"NoisyMeter", Scenario("standard", "", R"(, "meter": {"fault": "noisy"})"),
                       "HP Noise \\(mV\\): [0-9]+\\.[0-9]{3}, 1\\.000 HS Gain 0", 1},
        CalibrateFault{"BrokenRange", Scenario("standard", R"(, "broken_range": 1, "gain": 0.5)"),
                       "Cal Failed: HS 1\\.00V PSlope 6\\.[0-9]{6}e-05, 3\\.158058e-05, ", 1},
        CalibrateFault{"DeviceStopsAnsweringInARange",
                       Scenario("pro", R"(, "stop_answering_after_reads": 1000)"),
                       "Comm Error: \\(1228\\)", 1},
        CalibrateFault{"DeviceStopsAnsweringAtTheDacs",
                       Scenario("standard", R"(, "stop_answering_after_reads": 3500)"),
                       "Comm Error: \\(1228\\)", 1},
        CalibrateFault{
            "FlashWriteFails",
            Scenario("standard", "", R"(, "faults": {"flash_fail_pages": ["0x3C4000"]})"),
            "Comm Error: \\([0-9]+\\)", 1}),
    [](const testing::TestParamInfo<CalibrateFault>& p) { return p.param.name; });

TEST_F(CalibrationBenchTest, AMeterFailureInRangeTwoKeepsTheRangesBefore) {
  // 32 readings: ranges 0 and 1 take 16 each; the meter is silent from range 2 on.
  Start(Scenario("pro", "", R"(, "meter": {"fault": "stops", "stop_after_readings": 32})"));
  // No measured constant comes out as exactly 1.0, so this value marks the slots that the row has
  // not written.
  for (float& c : run().NewCalConstants) c = 1.0f;
  EXPECT_EQ(Run(TestCalibrate), 1);
  EXPECT_STREQ(ctx_.Msg, "HP Communication Failure");
  for (int i = 0; i < kCalRecordSlots; ++i) {
    // Ranges 0 and 1 fill HS slots 0..7 and HR slots 16..23. Range 2 fails before its results are
    // copied, and the later steps are not reached.
    const bool measured = i < 8 || (i >= 16 && i < 24);
    EXPECT_EQ(run().NewCalConstants[i] != 1.0f, measured) << i;
  }
  EXPECT_TRUE(RecordBlank());
}

TEST_F(CalibrationBenchTest, AConstantThatIsNotANumberIsNeverWritten) {
  // An erased jig memory reads 0xFFFFFFFF: not a number, and so is what it divides.
  Start(Scenario("standard"));
  uint32_t erased = 0xFFFFFFFFu;
  float resistance = 0;
  // The bytes are copied because a conversion would turn the integer into a large ordinary number.
  // All exponent bits set with a non-zero fraction is a NaN.
  std::memcpy(&resistance, &erased, 4);
  // This must follow Start, which sets all three jig resistances.
  ctx_.JigRBias = resistance;
  EXPECT_EQ(Run(TestCalibrate), 1);
  EXPECT_EQ(ctx_.EL, kFatal);
  // The bias current is divided by this resistance and so becomes NaN, which the acceptance rule
  // fails. It is row 40, the last one judged, so the message also shows that the rows before it
  // passed. The sign that printf gives a NaN varies, hence the optional minus.
  EXPECT_TRUE(std::regex_match(std::string(ctx_.Msg),
                               std::regex("Cal Failed: I Bias -?nan, 1\\.500000e-08, ")))
      << ctx_.Msg;
  EXPECT_TRUE(RecordBlank());
  EXPECT_STREQ(run().CalResultText, "before");
}

TEST_F(CalibrationBenchTest, StandardUnitTakesNoHrSamples) {
  Start(Scenario("standard"));
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  RangeMeasurement r;
  // The zeroed structure leaves hrEnabled at 0. hrSamples is set to 16 below all the same, to show
  // that the flag decides and not the count.
  std::memset(&r, 0, sizeof(r));
  r.range = 0;
  r.meterSamples = 8;
  r.hsSamples = 256;
  r.hrSamples = 16;
  r.setpoints[0] = 8.0f;
  r.setpoints[1] = -8.0f;
  // Opening the device has already used some exchanges, so the difference is what counts: 3 * 260
  // + 4 = 784.
  const uint64_t before = bench_->device().exchanges();
  EXPECT_EQ(MeasureCalibrationRange(&r, &meter, ctx_.DeviceHandle), 0);
  // Per point: two set-up frames HS, reads, two set-up frames HR; plus the set-points,
  // 48005 and 2005.
  EXPECT_EQ(bench_->device().exchanges() - before, 3u * (256 + 4) + 2 + 2);
  EXPECT_TRUE(std::isnan(r.hrPSlope));
  EXPECT_TRUE(std::isnan(r.hrNSlope));
  EXPECT_TRUE(std::isnan(r.hrCenter));
  EXPECT_TRUE(std::isnan(r.hrOffset));
  // The HR noise is plain zero here, unlike the four HR constants, which are NaN.
  EXPECT_EQ(r.hrDeviceNoise, 0.0);
  EXPECT_GT(r.hsPSlope, 0.0);
  EXPECT_LT(r.hsNSlope, 0.0);
  // StoreUnitRecord relies on this same relation when it fills the offset slots.
  EXPECT_DOUBLE_EQ(r.hsOffset, r.hsCenter * r.hsNSlope);
  EXPECT_GT(r.hsDeviceNoise, 0.0);
  EXPECT_GT(r.meterNoise, 0.0);
  // 0.001 V is the limit that the calibration row applies to range 0.
  EXPECT_LT(r.meterNoise, 0.001);
  meter.Close();
}

TEST_F(CalibrationBenchTest, SampleCountsAboveTheirLimitsTouchNothing) {
  Start(Scenario("pro"));
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  // Taken after the meter is open, so the lines sent while opening it do not count as traffic of
  // the measurement.
  const size_t lines = bench_->meter().lines_received().size();
  const uint64_t exchanges = bench_->device().exchanges();
  RangeMeasurement r;
  std::memset(&r, 0, sizeof(r));
  r.hrEnabled = 1;
  // One count at a time is too high: first the meter's, with an acceptable hsSamples, then the HS
  // count, with an acceptable meterSamples. That way each limit is shown to be checked by itself,
  // in both measuring functions.
  r.meterSamples = 33;
  r.hsSamples = 16;
  EXPECT_EQ(MeasureCalibrationRange(&r, &meter, ctx_.DeviceHandle), kMeasureTooManySamples);
  EXPECT_EQ(MeasureAccuracyRange(&r, &meter, ctx_.DeviceHandle), kMeasureTooManySamples);
  r.meterSamples = 2;
  r.hsSamples = 1025;
  EXPECT_EQ(MeasureCalibrationRange(&r, &meter, ctx_.DeviceHandle), kMeasureTooManySamples);
  EXPECT_EQ(MeasureAccuracyRange(&r, &meter, ctx_.DeviceHandle), kMeasureTooManySamples);
  // Unchanged counters on both sides show that the counts are checked before the first command
  // goes to the meter or the device.
  EXPECT_EQ(bench_->meter().lines_received().size(), lines);
  EXPECT_EQ(bench_->device().exchanges(), exchanges);
  meter.Close();
}

TEST_F(CalibrationBenchTest, FirstHalfMeterReadingsMustLieWithinTenVolts) {
  // With the meter's noise off, a reading cannot drift across the limit, and 10 V can be told from
  // 10.0001 V.
  Start(Scenario("standard", "", R"(, "meter": {"noise_ppm": 0})"));
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  struct Case {
    float level;
    int result;
  };
  // The limit is inclusive: exactly 10 V is accepted, and a tenth of a millivolt more in either
  // direction counts as a meter failure.
  for (const Case& c : {Case{10.0f, 0}, Case{10.0001f, kMeasureMeterFailure},
                        Case{-10.0001f, kMeasureMeterFailure}}) {
    RangeMeasurement r;
    std::memset(&r, 0, sizeof(r));
    r.meterSamples = 2;
    r.hsSamples = 4;
    r.setpoints[0] = c.level;
    r.setpoints[1] = -8.0f;
    // The negative level moves to the second set-point, where the calibration row has its negative
    // level too; the first one is then -8 V.
    if (c.level < 0) std::swap(r.setpoints[0], r.setpoints[1]);
    EXPECT_EQ(MeasureCalibrationRange(&r, &meter, ctx_.DeviceHandle), c.result) << c.level;
  }
  meter.Close();
}

// There is no result field as in CalibrateFault, because the test expects 1 from each of these
// cases.
struct AccuracyFault {
  const char* name;
  std::string scenario;
  const char* message;
};

class AccuracyFaultTest : public CalibrationBenchTest,
                          public testing::WithParamInterface<AccuracyFault> {};

TEST_P(AccuracyFaultTest, EndsFatalAtOnce) {
  const AccuracyFault& f = GetParam();
  Start(f.scenario);
  // With its own constants the unit would pass, so a Fatal verdict here comes from the injected
  // fault and not from poor accuracy.
  StoreUnitRecord(Unit());
  EXPECT_EQ(Run(TestAinAccuracy), 1);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_TRUE(std::regex_match(std::string(ctx_.Msg), std::regex(f.message))) << ctx_.Msg;
  EXPECT_STREQ(run().AccuracyResultText, "before");
  // No range was measured again.
  EXPECT_EQ(Console().find(" 1 1"), std::string::npos) << Console();
}

// These are failures of the equipment or of the link. They return 1 and are not retried, unlike an
// error above its limit, which gets up to three attempts.
INSTANTIATE_TEST_SUITE_P(
    Faults, AccuracyFaultTest,
    testing::Values(
        AccuracyFault{"NoMeter", Scenario("pro", "", R"(, "meter": {"present": false})"),
                      "HP34401A not found"},
        AccuracyFault{
            "MeterSilentMidRun",
            Scenario("pro", "", R"(, "meter": {"fault": "stops", "stop_after_readings": 20})"),
            "HP Communication Failure"},
        AccuracyFault{"DeviceStopsAnswering",
                      Scenario("standard", R"(, "stop_answering_after_reads": 100)"),
                      "Comm Error: \\(1228\\)"}),
    [](const testing::TestParamInfo<AccuracyFault>& p) { return p.param.name; });

TEST_F(CalibrationBenchTest, NoisyInputFailsTheNoiseTestInEveryAttempt) {
  // Input 15 is the one the calibration row uses as the jig's ground input.
  Start(Scenario("pro", R"(, "noisy_input": 15)"));
  // As with accuracy, a figure over its limit gives a Fatal verdict with result 0, after three
  // attempts of six steps each.
  EXPECT_EQ(Run(TestAinNoise), 0);
  EXPECT_EQ(ctx_.EL, kFatal);
  // Every step of every attempt is still measured and reported.
  EXPECT_EQ(Console(), "Noise Step: 1 2 3 4 5 6 1 2 3 4 5 6 1 2 3 4 5 6");
  EXPECT_TRUE(std::regex_match(
      std::string(ctx_.Msg), std::regex("Noise: [0-9]+\\.[0-9],[0-9]+\\.[0-9],[0-9.]+,[0-9.]+,[0-9."
                                        "]+,[0-9.]+")))
      << ctx_.Msg;
}

TEST_F(CalibrationBenchTest, NoiseTestEndsAtOnceOnADeviceError) {
  // The device falls silent during the third step, whose number is already printed. The row stops
  // there with result 1 and starts no second attempt.
  Start(Scenario("standard", R"(, "stop_answering_after_reads": 300)"));
  EXPECT_EQ(Run(TestAinNoise), 1);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1228)");
  EXPECT_EQ(Console(), "Noise Step: 1 2 3");
}

// The bench's scenario files of these faults, each against the row that finds it.
struct ScenarioFault {
  // The name is handed to Bench::ScenarioFile, and the reduced form of it becomes the name of the
  // test case.
  const char* file;
  TestFunction row;
  int el;
  const char* message;  // a regular expression
};

class ScenarioFileTest : public CalibrationBenchTest,
                         public testing::WithParamInterface<ScenarioFault> {};

TEST_P(ScenarioFileTest, ShowsItsFault) {
  const ScenarioFault& f = GetParam();
  StartFile(f.file);
  // The returned number is ignored, since a Fatal verdict may come with 0 or with 1 depending on
  // the row; EL and the message decide.
  Run(f.row);
  EXPECT_EQ(ctx_.EL, f.el) << ctx_.Msg;
  EXPECT_TRUE(std::regex_match(std::string(ctx_.Msg), std::regex(f.message))) << ctx_.Msg;
  // This holds for the passing case as well, because calibration_pro is run here with the noise
  // row, which writes no record.
  EXPECT_TRUE(RecordBlank());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScenarioFileTest,
    testing::Values(ScenarioFault{"fault_no_meter", TestCalibrate, kFatal, "HP34401A not found"},
                    ScenarioFault{"fault_meter_silent_mid_run", TestCalibrate, kFatal,
                                  "HP Communication Failure"},
                    ScenarioFault{"fault_noisy_meter", TestCalibrate, kFatal,
                                  "HP Noise \\(mV\\): .*, 1\\.000 HS Gain 0"},
                    ScenarioFault{"fault_broken_range", TestCalibrate, kFatal,
                                  "Cal Failed: HS 1\\.00V PSlope .*"},
                    ScenarioFault{"fault_stops_mid_calibration", TestCalibrate, kFatal,
                                  "Comm Error: \\(1228\\)"},
                    ScenarioFault{"fault_noisy_input", TestAinNoise, kFatal, "Noise: .*"},
                    ScenarioFault{"calibration_pro", TestAinNoise, kPassed,
                                  "Noise: [0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+"}),
    [](const testing::TestParamInfo<ScenarioFault>& p) {
      // GoogleTest reserves the underscore in test names, so it is taken out: fault_no_meter
      // becomes faultnometer. Names in the list must still differ without their underscores.
      std::string name = p.param.file;
      name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
      return name;
    });

}  // namespace
}  // namespace z5
