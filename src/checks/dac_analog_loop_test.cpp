// "DAC Test" and "Analog Test" against a scripted device whose loop-back a test chooses: the
// windows and their edges, the order of the checks, the frames sent, and failures.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

class DacLoopTest : public ScriptedZ5Test {
 protected:
  DacLoopTest() { UseProfile(kCalibrationProfile); }
  // Each input reads what its DAC's code gives through `volts`.
  void Loop(std::function<float(int dac, uint32_t code)> volts) {
    device_.write_hook = [this, volts](const ScriptedZ5::Item& item) {
      if (item.address == 51000) device_.SetFloat(0, volts(0, item.U32()));
      if (item.address == 51002) device_.SetFloat(2, volts(1, item.U32()));
      if (item.address == 1000 || item.address == 1002) {
        const uint32_t bits = item.U32();
        float v;
        std::memcpy(&v, &bits, 4);
        const int dac = item.address == 1000 ? 0 : 1;
        device_.SetFloat(2 * dac, volts(dac, static_cast<uint32_t>(std::lround(v * 13200 + 100))));
      }
    };
  }
  // A loop reading `low` for code 0x2000 and `high` for 0xC000 on the given DAC, and the
  // nominal values on the other.
  void Readings(int dac, float low, float high) {
    Loop([=](int d, uint32_t code) {
      if (d == dac) return code == 0x2000 ? low : high;
      return code == 0x2000 ? 0.625f : 3.75f;
    });
  }
};

TEST_F(DacLoopTest, WindowsInOrder) {
  const struct {
    int dac;
    float low;
    float high;
    int el;
    const char* msg;
  } cases[] = {
      {0, 0.625f, 3.75f, kPassed, "All tests passed."},
      // The edges of each window pass.
      {0, 0.75f, 3.625f, kPassed, "All tests passed."},
      {1, 0.5f, 3.875f, kPassed, "All tests passed."},
      {0, 0.8f, 3.75f, kFatal, "DAC0 0x2000 Error: 0.800, "},
      {0, 0.49f, 3.75f, kFatal, "DAC0 0x2000 Error: 0.490, "},
      {1, 0.625f, 3.6f, kFatal, "DAC1 0xC000 Error: 3.600, "},
      {0, 0.625f, 3.9f, kFatal, "DAC0 0xC000 Error: 3.900, "},
      {1, 0.76f, 3.75f, kFatal, "DAC1 0x2000 Error: 0.760, "},
      {0, kNan, 3.75f, kFatal, "DAC0 0x2000 Error: nan, "},
      {1, 0.625f, kNan, kFatal, "DAC1 0xC000 Error: nan, "},
  };
  OpenDevice();
  for (const auto& c : cases) {
    Readings(c.dac, c.low, c.high);
    ctx_.EL = kNotRun;
    TestDac(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el) << c.msg;
    EXPECT_STREQ(ctx_.Msg, c.msg);
  }
}

TEST_F(DacLoopTest, AFailedFirstPhaseNeverSwapsTheCodes) {
  Readings(0, 0.8f, 3.75f);
  OpenDevice();
  TestDac(&ctx_);
  EXPECT_STREQ(ctx_.Msg, "DAC0 0x2000 Error: 0.800, ");
  const auto writes = device_.WritesTo(51000);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].U32(), 0x2000u);
}

TEST_F(DacLoopTest, SetsUpBothInputsThenAveragesSixteenPairsPerPhase) {
  Readings(0, 0.625f, 3.75f);
  OpenDevice();
  TestDac(&ctx_);
  EXPECT_STREQ(ctx_.Msg, "All tests passed.");
  const auto frames = device_.frames();
  // Two setup frames, then per phase two code writes and 32 reads.
  ASSERT_EQ(frames.size(), 2u + 2 * (2 + 32));
  for (int input = 0; input < 2; ++input) {
    ASSERT_EQ(frames[input].size(), 4u);
    EXPECT_EQ(frames[input][0].address, 40000 + 2 * input);
    EXPECT_EQ(frames[input][1].U16(), 8);
    EXPECT_EQ(frames[input][2].U16(), 4);
    EXPECT_EQ(frames[input][3].U16(), 199);
  }
  EXPECT_EQ(frames[2][0].address, 51000);
  EXPECT_EQ(frames[3][0].address, 51002);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(frames[4 + i][0].address, i % 2 == 0 ? 0 : 2);
  EXPECT_EQ(frames[36][0].U32(), 0xC000u);
  EXPECT_EQ(frames[37][0].U32(), 0x2000u);
}

TEST_F(DacLoopTest, RefusedCodeWritesDoNotStopIt) {
  Readings(0, 0.625f, 3.75f);
  device_.SetFloat(0, 0.6f);
  device_.SetFloat(2, 3.7f);
  device_.FailOn(51000, {.exception = 4});
  device_.FailOn(51002, {.exception = 4});
  OpenDevice();
  TestDac(&ctx_);
  // The loop keeps the levels it had; only the readings decide.
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "DAC0 0xC000 Error: 0.600, ");
}

TEST_F(DacLoopTest, FailedSetupOrReadIsACommError) {
  Readings(0, 0.625f, 3.75f);
  OpenDevice();
  device_.FailOn(41001, {.exception = 2});
  TestDac(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");
  device_.FailOn(41001, {.exception = 0});
  device_.FailOn(2, {.exception = 4}, 20);
  TestDac(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1244)");
}

TEST_F(DacLoopTest, AnalogTestRunsEveryRowAndNamesTheFirstOut) {
  OpenDevice();
  // Row 2 (DAC0 at 0.4 V, range 1) reads 0.4015 V: out by more than 0.001.
  Loop([](int dac, uint32_t code) {
    const float v = static_cast<float>((static_cast<double>(code) - 100) / 13200);
    return dac == 0 && code == 5380 ? 0.4015f : v;
  });
  TestAnalogShort(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Row 2, DAC0 0.400V: 0.4015V");
  // All eight rows ran, each a DAC write, a setup frame and a reading.
  const auto frames = device_.frames();
  ASSERT_EQ(frames.size(), 24u);
  const int dac_registers[] = {1000, 1000, 1000, 1000, 1002, 1002, 1002, 1002};
  for (int row = 0; row < 8; ++row) {
    EXPECT_EQ(frames[3 * row][0].address, dac_registers[row]);
    ASSERT_EQ(frames[3 * row + 1].size(), 4u);
    EXPECT_EQ(frames[3 * row + 1][0].address, row < 4 ? 40000 : 40002);
    EXPECT_EQ(frames[3 * row + 1][3].U16(), 199);
    EXPECT_EQ(frames[3 * row + 2][0].address, row < 4 ? 0 : 2);
  }

  Loop([](int, uint32_t code) {
    return static_cast<float>((static_cast<double>(code) - 100) / 13200);
  });
  TestAnalogShort(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "All readings within tolerance");

  Loop([](int dac, uint32_t code) {
    return dac == 1 ? kNan : static_cast<float>((static_cast<double>(code) - 100) / 13200);
  });
  TestAnalogShort(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Row 5, DAC1 4.000V: nanV");

  device_.FailOn(2, {.exception = 2});
  TestAnalogShort(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");
}

}  // namespace
}  // namespace z5
