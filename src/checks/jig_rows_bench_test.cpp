// The jig rows against the simulated bench: a healthy device on each bench, and each scenario
// fault with the message the row gives for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "station/profiles.h"
#include "testing/bench.h"
#include "testing/row_runner.h"

namespace z5 {
namespace {

using z5test::Bench;

using z5test::ExpectRow;
using z5test::Outcome;
using z5test::RunRow;

// Splits a text into its numbers and the text between them.
void SplitNumbers(const std::string& text, std::vector<std::string>* words,
                  std::vector<double>* numbers) {
  size_t i = 0;
  std::string word;
  while (i < text.size()) {
    const bool sign = text[i] == '-' && i + 1 < text.size() && std::isdigit(text[i + 1]);
    if (std::isdigit(static_cast<unsigned char>(text[i])) || sign) {
      size_t end = i + 1;
      while (end < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
        ++end;
      }
      numbers->push_back(std::stod(text.substr(i, end - i)));
      words->push_back(word);
      word.clear();
      i = end;
    } else {
      word += text[i++];
    }
  }
  words->push_back(word);
}

// The row's text as expected, its readings within 1.5 % (or 10 mV) of the expected ones: the
// unit's own front-end errors and noise are in every reading.
void ExpectReadings(TestFunction row, TestContext* ctx, int el, const std::string& msg) {
  const Outcome o = RunRow(row, ctx);
  EXPECT_EQ(o.el, el) << o.msg;
  std::vector<std::string> got_words;
  std::vector<std::string> want_words;
  std::vector<double> got;
  std::vector<double> want;
  SplitNumbers(o.msg, &got_words, &got);
  SplitNumbers(msg, &want_words, &want);
  EXPECT_EQ(got_words, want_words) << o.msg << " against " << msg;
  ASSERT_EQ(got.size(), want.size()) << o.msg << " against " << msg;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_LE(std::fabs(got[i] - want[i]), std::max(0.015 * std::fabs(want[i]), 0.01))
        << o.msg << " against " << msg;
  }
}

// A bench from JSON text, or from the scenario file of that name.
std::unique_ptr<Bench> MakeBench(const std::string& scenario) {
  if (!scenario.empty() && scenario[0] == '{') return std::make_unique<Bench>(scenario);
  return std::make_unique<Bench>(Bench::ScenarioFile(scenario));
}

TestContext Opened(const StationProfile& profile, uint32_t extra_mask = 0) {
  TestContext ctx;
  ctx.Profile = &profile;
  ctx.StationMask = profile.station_mask | extra_mask;
  ctx.DeviceType = 2;
  const Outcome o = RunRow(TestOpenTarvik, &ctx);
  EXPECT_EQ(o.el, kPassed) << o.msg;
  return ctx;
}

TEST(JigRowsBenchTest, HealthyNewBoardOnTheCalibrationBench) {
  Bench bench(Bench::ScenarioFile("new_board"));
  TestContext ctx = Opened(kCalibrationProfile);
  ExpectRow(TestReadJigInfo, &ctx, kPassed, "Jig found: (6,3,3)");
  EXPECT_EQ(ctx.JigRShunt, static_cast<double>(0.1003f));
  EXPECT_EQ(ctx.JigVmPlusScale, static_cast<double>(4.0125f));
  EXPECT_EQ(ctx.JigR10uA, 49900.0);
  ExpectReadings(TestVsAndCurrent, &ctx, kPassed, "Vs: 5.050V, Is: 0.210A");
  ExpectReadings(TestVmux, &ctx, kPassed, "Vm+: 13.100V, Vm-: -13.050V");
  ExpectReadings(TestTemperatureSensor, &ctx, kPassed, "Tin: 300.15K, Tex: 297.15K");
  ExpectRow(TestDioJig, &ctx, kPassed, "8 tests passed");
  ExpectRow(TestDioJig, &ctx, kPassed, "8 tests passed");
  ExpectRow(TestDac, &ctx, kPassed, "All tests passed.");
  // The DACs keep the last codes written.
  EXPECT_EQ(bench.U32(51000), 0xC000u);
  EXPECT_EQ(bench.U32(51002), 0x2000u);
}

TEST(JigRowsBenchTest, HealthyDevicesOnTheFinalAndQuickBenches) {
  for (const StationProfile* profile : {&kFinalProfile, &kQuickProfile}) {
    Bench bench(Bench::ScenarioFile("provisioned_standard"));
    TestContext ctx = Opened(*profile);
    ExpectReadings(TestTemperatureSensor, &ctx, kPassed, "Tin: 300.15K");
    ExpectRow(TestDioShort, &ctx, kPassed, "All tests passed");
    ExpectRow(TestDioShort, &ctx, kPassed, "All tests passed");
  }
}

TEST(JigRowsBenchTest, ScenarioFaultsGiveTheirMessages) {
  const struct {
    const char* scenario;
    const StationProfile* profile;
    TestFunction row;
    int el;
    const char* msg;
  } cases[] = {
      {"fault_wrong_jig_type", &kCalibrationProfile, TestReadJigInfo, kFatal,
       "Wrong Jig Type: (5,3,3)"},
      {"fault_jig_code_mismatch", &kCalibrationProfile, TestReadJigInfo, kFatal,
       "Code mismatch: (6,9,4)"},
      // Nobody answers on the bus: the engine reads all ones, the lines float high.
      {"fault_no_jig", &kCalibrationProfile, TestReadJigInfo, kFatal,
       "Code mismatch: (65535,255,31)"},
      {"fault_supply_low", &kCalibrationProfile, TestVsAndCurrent, kFatal,
       "Vs too low to Cal: 4.500"},
      {R"({"jig": {"supply_volts": 4.1}})", &kCalibrationProfile, TestVsAndCurrent, kFatal,
       "Vs too low: 4.100"},
      {R"({"faults": {"supply_amps": 0.5}})", &kCalibrationProfile, TestVsAndCurrent, kPassed,
       "Vs: 5.050V, Is: 0.500A"},
      {"fault_rail_out_of_range", &kCalibrationProfile, TestVmux, kFatal,
       "Vm+: 10.800V, Vm-: -13.050V"},
      {R"({"faults": {"rail_minus_volts": -14.5}})", &kCalibrationProfile, TestVmux, kFatal,
       "Vm+: 13.100V, Vm-: -14.500V"},
      {"fault_hot_device", &kCalibrationProfile, TestTemperatureSensor, kFatal,
       "Int Temp: 310.00K, 290.00 to 305.00 required"},
      {R"({"jig": {"ambient_k": 306}, "faults": {"device_temp_k": 300}})", &kCalibrationProfile,
       TestTemperatureSensor, kFatal, "Ext Temp: 306.00K, 290.00 to 305.00 required"},
      {R"({"jig": false, "faults": {"device_temp_k": 310}})", &kFinalProfile, TestTemperatureSensor,
       kPassed, "Tin: 310.00K"},
      {R"({"jig": false, "faults": {"device_temp_k": 320}})", &kFinalProfile, TestTemperatureSensor,
       kWarning, "Tin: 320.00K"},
      {"fault_dead_dac", &kCalibrationProfile, TestDac, kFatal, "DAC0 0x2000 Error: 0.000, "},
      {R"({"faults": {"dead_dac": 1}})", &kCalibrationProfile, TestDac, kFatal,
       "DAC1 0xC000 Error: 0.000, "},
      // E6 shorted to C0: C0 driven low takes E6 with it.
      {R"({"faults": {"dio_shorts": [[14, 16]]}})", &kCalibrationProfile, TestDioJig, kFatal,
       "E/C/M 0,2,4 output low: 0x00000000"},
      // M1 shorted to E7, which the jig ties low.
      {R"({"faults": {"dio_shorts": [[21, 15]]}})", &kCalibrationProfile, TestDioJig, kFatal,
       "All input: 0x00000F7F"},
      {"fault_dio_short", &kFinalProfile, TestDioShort, kError, "Possible short DIO#: 5, 9"},
      {R"({"jig": false, "faults": {"dio_shorts": [[3, 12], [12, 15]]}})", &kFinalProfile,
       TestDioShort, kError, "Possible short DIO#: 3, 15"},
      {R"({"jig": false, "faults": {"dio_shorts": [[22, 0]]}})", &kQuickProfile, TestDioShort,
       kError, "Possible short DIO#: 0, 22"},
      // On a jig every looped line follows its partner.
      {R"({"jig": true})", &kFinalProfile, TestDioShort, kFatal,
       "All high: 0x7F7FE3 expected 0x7FFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto bench = MakeBench(c.scenario);
    TestContext ctx = Opened(*c.profile);
    if (c.row != TestReadJigInfo && (ctx.StationMask & kMaskJig) != 0) {
      RunRow(TestReadJigInfo, &ctx);
    }
    ExpectReadings(c.row, &ctx, c.el, c.msg);
  }
}

TEST(JigRowsBenchTest, DioOperationOnTheShortCatalogue) {
  {
    Bench bench(Bench::ScenarioFile("provisioned_standard"));
    TestContext ctx = Opened(kFinalProfile, kMaskShortCatalogue);
    ExpectRow(TestDioOperation, &ctx, kPassed, "DIO operation good");
  }
  {
    Bench bench(R"({"jig": false, "faults": {"dio_shorts": [[0, 1]]}})");
    TestContext ctx = Opened(kFinalProfile, kMaskShortCatalogue);
    ExpectRow(TestDioOperation, &ctx, kFatal, "Group 0 state step 1: 0x00 expected 0x01");
  }
  {
    Bench bench(R"({"jig": false, "faults": {"dio_shorts": [[17, 18]]}})");
    TestContext ctx = Opened(kFinalProfile, kMaskShortCatalogue);
    ExpectRow(TestDioOperation, &ctx, kFatal, "Group 2 state step 2: 0x00 expected 0x02");
  }
  {
    // With the jig bit the test leaves the lines alone.
    Bench bench(Bench::ScenarioFile("new_board"));
    TestContext ctx = Opened(kCalibrationProfile, kMaskShortCatalogue);
    const uint64_t before = bench.device().exchanges();
    ExpectRow(TestDioOperation, &ctx, kPassed, "Not run with the jig");
    EXPECT_EQ(bench.device().exchanges(), before);
  }
}

TEST(JigRowsBenchTest, AnalogTestOnTheShortCatalogue) {
  const std::string unit = R"("analog": {"seed": 4711})";
  std::string record;
  {
    // Calibrated, the loop reads what the DACs were set to.
    Bench bench("{" + unit + "}");
    TestContext ctx = Opened(kCalibrationProfile);
    ctx.Run = &bench.run();
    ExpectRow(TestReadJigInfo, &ctx, kPassed, "Jig found: (6,3,3)");
    ExpectRow(TestCalibrate, &ctx, kPassed, "Cal Constants Written");
    ctx.StationMask |= kMaskShortCatalogue;
    ExpectRow(TestAnalogShort, &ctx, kPassed, "All readings within tolerance");
    record = bench.ReadFlash(0x3C4000, 256);
  }
  {
    // The same unit with its DAC1 dead: every DAC1 row is out; the first one is named.
    Bench bench("{" + unit + R"(, "faults": {"dead_dac": 1}})");
    bench.device().flash().Load(0x3C4000, record);
    TestContext ctx = Opened(kCalibrationProfile, kMaskShortCatalogue);
    ExpectReadings(TestAnalogShort, &ctx, kFatal, "Row 5, DAC1 4.000V: 0.0000V");
  }
  {
    // A unit calibrated at the factory.
    Bench bench(R"({"calibration": "good", "jig": true})");
    TestContext ctx = Opened(kCalibrationProfile, kMaskShortCatalogue);
    ExpectRow(TestAnalogShort, &ctx, kPassed, "All readings within tolerance");
  }
  {
    Bench bench(Bench::ScenarioFile("provisioned_standard"));
    TestContext ctx = Opened(kFinalProfile, kMaskShortCatalogue);
    ExpectRow(TestAnalogShort, &ctx, kPassed, "w/o Jig test not implemented");
  }
}

// The run record gets the supply, the rails, the temperatures and the DAC loop readings, each
// with the limits the row judged it by.
TEST(JigRowsBenchTest, ReadingsGoToTheRunRecordWithTheirLimits) {
  Bench bench(Bench::ScenarioFile("new_board"));
  TestContext ctx = Opened(kCalibrationProfile);
  RunMeasurements measurements;
  ctx.Measurements = &measurements;
  RunRow(TestReadJigInfo, &ctx);
  RunRow(TestVsAndCurrent, &ctx);
  RunRow(TestVmux, &ctx);
  RunRow(TestTemperatureSensor, &ctx);
  RunRow(TestDac, &ctx);
  ctx.Measurements = nullptr;
  std::vector<std::string> names;
  for (const Measurement& m : measurements.all()) {
    names.push_back(m.name);
    EXPECT_FALSE(m.unit.empty()) << m.name;
    if (!std::isnan(m.low)) {
      EXPECT_LE(m.low, m.value) << m.name;  // a healthy board lies within every limit
      EXPECT_LE(m.value, m.high) << m.name;
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"supply.vs", "supply.is", "rails.vm_plus", "rails.vm_minus",
                                      "temperature.internal", "temperature.jig", "dac0.code_2000",
                                      "dac1.code_c000", "dac0.code_c000", "dac1.code_2000"}));
  EXPECT_NEAR(measurements.all()[0].value, 5.05, 0.08);
  EXPECT_NEAR(measurements.all()[3].value, -13.05, 0.2);
}

}  // namespace
}  // namespace z5
