// The limits of "Test AIn Accuracy", one table for the row: on each range in turn the device's
// calibrated readings are put off the meter's by 95 % and by 105 % of that range's limit, for
// the HS and then the HR converter, with the limits and spans written here as the factory's
// tables give them. A scripted device and the simulated meter, both reading one source node,
// on the virtual clock.

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "sim/meter_model.h"
#include "station/profiles.h"
#include "testing/row_runner.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5;
using testing_support::ScriptedZ5Test;

struct AccuracyRangeLimit {
  float range_volts;  // as the input's range register holds it
  double span;        // volts
  double limit;       // percent of the span
};

constexpr AccuracyRangeLimit kAccuracyRangeLimits[4] = {
    {9.9f, 20.6, 0.01}, {0.9f, 2.06, 0.01}, {0.09f, 0.206, 0.02}, {0.009f, 0.0206, 0.1}};

constexpr int kSourceInputRange = 40016;       // input 8, which reads the jig's source
constexpr int kSourceInputResolution = 41508;  // 8: HS, 12: HR
constexpr int kSourceInputReading = 16;

class AccuracyLimitsTest : public ScriptedZ5Test {
 protected:
  AccuracyLimitsTest() {
    UseProfile(kCalibrationProfile);
    ctx_.ProEdition = 1;
    env_.SetSetting("TKTEST_METER_PORT", "/dev/ttyAccuracyMeter");
    sim::MeterScenario quiet;
    quiet.noise_ppm = 0;
    quiet.fast = true;
    meter_ = std::make_unique<sim::MeterModel>(quiet, [this] { return source_; });
    env_.AddSerialPort("/dev/ttyAccuracyMeter", [this] { return meter_->MakePeer(); });
    OpenDevice();
  }
  // The device reads the source off by `off` of the span on the range `range` with the
  // converter of `resolution`, exactly elsewhere.
  void Off(int range, int resolution, double off) {
    device_.write_hook = [this](const ScriptedZ5::Item& item) {
      if (item.address == 30014) set_point_ = std::bit_cast<float>(item.U32());
      if (item.address == 2005) attenuated_ = item.U16() == 0;
      if (item.address == kSourceInputRange) {
        const float volts = std::bit_cast<float>(item.U32());
        range_ = -1;
        for (int r = 0; r < 4; ++r) {
          if (kAccuracyRangeLimits[r].range_volts == volts) range_ = r;
        }
        EXPECT_NE(range_, -1) << volts;
      }
      if (item.address == kSourceInputResolution) resolution_ = item.U16();
      source_ = attenuated_ ? set_point_ / 20.0 : set_point_;
    };
    device_.read_hook = [this, range, resolution, off](const ScriptedZ5::Item& item) {
      if (item.address != kSourceInputReading) return;
      double v = source_;
      if (range_ == range && resolution_ == resolution) v += off * kAccuracyRangeLimits[range].span;
      device_.SetFloat(kSourceInputReading, static_cast<float>(v));
    };
  }

  std::unique_ptr<sim::MeterModel> meter_;
  double source_ = 0;
  float set_point_ = 0;
  bool attenuated_ = false;
  int range_ = -1;
  int resolution_ = 0;
};

TEST_F(AccuracyLimitsTest, EveryRangeAndConverterAtItsLimit) {
  struct Case {
    double of_limit;
    int el;
  };
  const Case cases[] = {{0.95, kPassed}, {-0.95, kPassed}, {1.05, kFatal}, {-1.05, kFatal}};
  for (int range = 0; range < 4; ++range) {
    for (int resolution : {8, 12}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << range << (resolution == 8 ? " HS " : " HR ")
                                        << c.of_limit << " of the limit");
        Off(range, resolution, c.of_limit * kAccuracyRangeLimits[range].limit / 100);
        const z5test::Outcome o = z5test::RunRow(TestAinAccuracy, &ctx_);
        EXPECT_EQ(o.el, c.el) << o.msg;
        if (c.el == kFatal) {
          EXPECT_EQ(
              o.msg.substr(0, 13),
              std::string("Acc Err: ") + (resolution == 8 ? "HS " : "HR ") + std::to_string(range))
              << o.msg;
        }
      }
    }
  }
}

}  // namespace
}  // namespace z5
