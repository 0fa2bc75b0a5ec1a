// The limits of "Vs and Current", "Vmux" and "Temperature Sensor", one table per row: each
// bound written here as the factory's limit table has it, read exactly at the bound (limits are
// inclusive) and one float step outside it. A wrong entry in the rows' own tables, or a bound
// that turned exclusive, fails here.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "testing/row_runner.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5;
using testing_support::ScriptedZ5Test;

constexpr uint32_t kJigBench = 0x20000;             // a jig, not the calibration bench
constexpr uint32_t kCalibrationJigBench = 0x20080;  // the calibration bench with its jig
constexpr uint32_t kCalibrationNoJig = 0x80;

// The next float below and above a value.
float Below(float v) { return std::nextafter(v, -INFINITY); }
float Above(float v) { return std::nextafter(v, INFINITY); }

struct LimitCase {
  uint32_t mask;
  float reading;
  int el;
  std::string msg_start;  // what the row's Msg starts with
};

void ExpectCase(const LimitCase& c, const z5test::Outcome& o) {
  EXPECT_EQ(o.el, c.el) << "mask 0x" << std::hex << c.mask << std::dec << " reading " << c.reading
                        << ": " << o.msg;
  EXPECT_EQ(o.msg.substr(0, c.msg_start.size()), c.msg_start) << o.msg;
}

class SupplyLimitsTest : public ScriptedZ5Test {
 protected:
  SupplyLimitsTest() { OpenDevice(); }
};

TEST_F(SupplyLimitsTest, VsAndCurrent) {
  // Vs from 4.2 V to 5.5 V; at the calibration bench from 4.7 V.
  const LimitCase cases[] = {
      {kJigBench, 4.2f, kPassed, "Vs: "},
      {kJigBench, Below(4.2f), kFatal, "Vs too low: "},
      {kJigBench, Below(4.7f), kPassed, "Vs: "},
      {kJigBench, 5.5f, kPassed, "Vs: "},
      {kJigBench, Above(5.5f), kFatal, "Vs too high: "},
      {kCalibrationJigBench, 4.7f, kPassed, "Vs: "},
      {kCalibrationJigBench, Below(4.7f), kFatal, "Vs too low to Cal: "},
      {kCalibrationJigBench, Below(4.2f), kFatal, "Vs too low: "},
      {kCalibrationJigBench, 5.5f, kPassed, "Vs: "},
      {kCalibrationJigBench, Above(5.5f), kFatal, "Vs too high: "},
  };
  ctx_.JigRShunt = 0.1;
  for (const LimitCase& c : cases) {
    device_.write_hook = [this, &c](const ScriptedZ5::Item& item) {
      if (item.address == 41006) device_.SetFloat(12, item.U16() == 7 ? 0.025f : c.reading);
    };
    ctx_.StationMask = c.mask;
    ExpectCase(c, z5test::RunRow(TestVsAndCurrent, &ctx_));
  }
}

TEST_F(SupplyLimitsTest, Vmux) {
  // Vm+ from 11.3 V to 14 V, Vm- from -14 V to -11.3 V; each rail at its bounds while the
  // other one reads its middle.
  struct Case {
    float plus;
    float minus;
    int el;
  };
  const Case cases[] = {
      {11.3f, -12.5f, kPassed}, {Below(11.3f), -12.5f, kFatal},
      {14.0f, -12.5f, kPassed}, {Above(14.0f), -12.5f, kFatal},
      {12.5f, -11.3f, kPassed}, {12.5f, Above(-11.3f), kFatal},
      {12.5f, -14.0f, kPassed}, {12.5f, Below(-14.0f), kFatal},
  };
  ctx_.JigVmPlusScale = 1.0;
  ctx_.JigVmMinusScale = 1.0;
  for (const Case& c : cases) {
    device_.SetFloat(24, c.minus);
    device_.SetFloat(26, c.plus);
    const z5test::Outcome o = z5test::RunRow(TestVmux, &ctx_);
    EXPECT_EQ(o.el, c.el) << o.msg;
    EXPECT_EQ(o.msg.substr(0, 5), "Vm+: ") << o.msg;
  }
}

// The jig sensor's voltage for a temperature in kelvin (10 mV per degree Fahrenheit).
float JigSensorVolts(double kelvin) {
  return static_cast<float>(((kelvin - 273.15) * 9 / 5 + 32) / 100);
}

TEST_F(SupplyLimitsTest, TemperatureSensor) {
  // The calibration bench: Tin and Tex from 290 K to 305 K, Fatal. Elsewhere: Tin from 280 K to
  // 315 K, a Warning. Tex comes through the sensor's formula, so its edges are 5 mK either side.
  struct Case {
    uint32_t mask;
    float tin;
    double tex;
    int el;
    const char* msg_start;
  };
  const Case cases[] = {
      {kCalibrationJigBench, 290.0f, 297.5, kPassed, "Tin: "},
      {kCalibrationJigBench, Below(290.0f), 297.5, kFatal, "Int Temp: "},
      {kCalibrationJigBench, 305.0f, 297.5, kPassed, "Tin: "},
      {kCalibrationJigBench, Above(305.0f), 297.5, kFatal, "Int Temp: "},
      {kCalibrationNoJig, Below(290.0f), 0, kFatal, "Int Temp: "},
      {kCalibrationNoJig, Above(305.0f), 0, kFatal, "Int Temp: "},
      {kCalibrationJigBench, 297.5f, 290.005, kPassed, "Tin: "},
      {kCalibrationJigBench, 297.5f, 289.995, kFatal, "Ext Temp: "},
      {kCalibrationJigBench, 297.5f, 304.995, kPassed, "Tin: "},
      {kCalibrationJigBench, 297.5f, 305.005, kFatal, "Ext Temp: "},
      {kJigBench, 280.0f, 250.0, kPassed, "Tin: "},
      {kJigBench, Below(280.0f), 297.5, kWarning, "Tin: "},
      {kJigBench, 315.0f, 350.0, kPassed, "Tin: "},
      {kJigBench, Above(315.0f), 297.5, kWarning, "Tin: "},
      // Inside the warning window but outside the calibration one: only the bench decides.
      {kJigBench, Below(290.0f), 297.5, kPassed, "Tin: "},
      {kJigBench, Above(305.0f), 297.5, kPassed, "Tin: "},
  };
  for (const Case& c : cases) {
    device_.SetFloat(28, c.tin);
    device_.SetFloat(10, JigSensorVolts(c.tex));
    ctx_.StationMask = c.mask;
    ExpectCase({c.mask, c.tin, c.el, c.msg_start}, z5test::RunRow(TestTemperatureSensor, &ctx_));
  }
}

}  // namespace
}  // namespace z5
