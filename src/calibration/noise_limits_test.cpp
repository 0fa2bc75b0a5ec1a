// The limits of "AIn Noise (16b counts)", one table for the row: each step's spread of raw codes
// put at its limit (or the largest whole code spread under it) and one code above, with the
// limits written here as the factory's step table has them. A wrong limit or a step judged
// against another step's limit fails here.

#include <gtest/gtest.h>

#include <bit>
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

struct NoiseStepLimit {
  float range;
  int resolution;
  double limit;  // 16-bit counts: 256 raw codes each
};

constexpr NoiseStepLimit kNoiseStepLimits[6] = {
    {9.9f, 1, 12.0},   {0.009f, 1, 110.0}, {9.9f, 8, 1.2},
    {0.009f, 8, 18.0}, {9.9f, 12, 0.37},   {0.009f, 12, 8.0},
};

class NoiseLimitsTest : public ScriptedZ5Test {
 protected:
  NoiseLimitsTest() {
    OpenDevice();
    ctx_.ProEdition = 1;
  }
  // Input 15 reads a steady code with one read per step `spread` codes higher, in the step
  // `tested`; the step is known from the range and resolution its setup frame wrote.
  void Spread(int tested, uint32_t spread) {
    device_.write_hook = [this](const ScriptedZ5::Item& item) {
      if (item.address == 40030) range_ = std::bit_cast<float>(item.U32());
      if (item.address == 41515) {
        step_ = -1;
        for (int s = 0; s < 6; ++s) {
          if (kNoiseStepLimits[s].range == range_ && kNoiseStepLimits[s].resolution == item.U16()) {
            step_ = s;
          }
        }
        EXPECT_NE(step_, -1) << "a setup no step has: " << range_ << ", " << item.U16();
        reads_ = 0;
      }
    };
    device_.read_hook = [this, tested, spread](const ScriptedZ5::Item& item) {
      if (item.address != 50030) return;
      const uint32_t base = 0x800000;
      device_.SetU32(50030, step_ == tested && reads_ == 3 ? base + spread : base);
      ++reads_;
    };
  }

  float range_ = 0;
  int step_ = -1;
  int reads_ = 0;
};

TEST_F(NoiseLimitsTest, EveryStepAtItsLimit) {
  for (int s = 0; s < 6; ++s) {
    const double codes = kNoiseStepLimits[s].limit * 256;
    const uint32_t inside = static_cast<uint32_t>(std::floor(codes));
    const struct {
      uint32_t spread;
      int el;
    } cases[] = {{inside, kPassed}, {inside + 1, kFatal}};
    for (const auto& c : cases) {
      Spread(s, c.spread);
      const z5test::Outcome o = z5test::RunRow(TestAinNoise, &ctx_);
      EXPECT_EQ(o.el, c.el) << "step " << s + 1 << " spread " << c.spread << " codes: " << o.msg;
    }
  }
}

}  // namespace
}  // namespace z5
