// "DIO Jig Test" against a scripted jig, one table for the row: the six values each step writes
// and the word it expects, as the factory's step table has them. Each step in turn reads its
// expected word with one bit wrong and must fail with its own message; a device that reads
// every expected word passes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "station/profiles.h"
#include "testing/row_runner.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5;
using testing_support::ScriptedZ5Test;

struct DioJigStep {
  uint16_t writes[6];  // 2501, 2502, 2503, 2601, 2602, 2603
  uint32_t expected;
  const char* format;
};

constexpr DioJigStep kDioJigSteps[8] = {
    {{0, 0, 0, 0, 0, 0}, 0x070F7F, "All input: 0x%08X"},
    {{0, 0, 0, 0x15, 0x05, 0x07}, 0x000040, "E/C/M 0,2,4 output low: 0x%08X"},
    {{0x15, 0x05, 0, 0x15, 0x05, 0x01}, 0x000F7F, "E/C/M 0,2,4 output high: 0x%08X"},
    {{0, 0, 0, 0x2A, 0x0A, 0x07}, 0x000040, "E/C/M 1,3,5 output low: 0x%08X"},
    {{0x2A, 0x0A, 0, 0x2A, 0x0A, 0x02}, 0x000F7F, "E/C/M 1,3,5 output high: 0x%08X"},
    {{0, 0, 0, 0, 0, 0x07}, 0x000F7F, "MIO 2, output low: 0x%08X"},
    {{0, 0, 0, 0, 0, 0x04}, 0x000F7F, "MIO 2, output high: 0x%08X"},
    {{0, 0, 0, 0, 0, 0}, 0x070F7F, "All input: 0x%08X"},
};

class DioJigStepsTest : public ScriptedZ5Test {
 protected:
  DioJigStepsTest() {
    UseProfile(kCalibrationProfile);
    OpenDevice();
  }
};

TEST_F(DioJigStepsTest, EveryStepWritesItsValuesAndJudgesItsWord) {
  // wrong_step 8: no step is wrong.
  for (int wrong_step = 0; wrong_step <= 8; ++wrong_step) {
    for (uint32_t wrong_bit : {0x000001u, 0x800000u}) {
      SCOPED_TRACE(testing::Message() << "step " << wrong_step + 1 << " bit " << wrong_bit);
      device_.requests.clear();
      int step = 0;
      // Each step's frame ends with its direction writes: the jig answers the frame's read
      // with the step's word (the E, C and M bytes in the low bytes of 2501, 2502, 2503).
      device_.write_hook = [&](const ScriptedZ5::Item& item) {
        if (item.address != 2603) return;
        ASSERT_LT(step, 8);
        uint32_t word = kDioJigSteps[step].expected;
        if (step == wrong_step) word ^= wrong_bit;
        device_.SetU16(2501, word & 0xFF);
        device_.SetU16(2502, (word >> 8) & 0xFF);
        device_.SetU16(2503, (word >> 16) & 0xFF);
        ++step;
      };
      const z5test::Outcome o = z5test::RunRow(TestDioJig, &ctx_);
      if (wrong_step == 8) {
        EXPECT_EQ(o.el, kPassed) << o.msg;
        EXPECT_EQ(o.msg, "8 tests passed");
      } else {
        char msg[80];
        std::snprintf(msg, sizeof msg, kDioJigSteps[wrong_step].format,
                      kDioJigSteps[wrong_step].expected ^ wrong_bit);
        EXPECT_EQ(o.el, kFatal);
        EXPECT_EQ(o.msg, msg);
      }
      const auto frames = device_.frames();
      ASSERT_EQ(static_cast<int>(frames.size()), wrong_step == 8 ? 8 : wrong_step + 1);
      const int addresses[6] = {2501, 2502, 2503, 2601, 2602, 2603};
      for (size_t s = 0; s < frames.size(); ++s) {
        ASSERT_EQ(frames[s].size(), 7u);
        for (int k = 0; k < 6; ++k) {
          EXPECT_EQ(frames[s][k].address, addresses[k]);
          EXPECT_EQ(frames[s][k].U16(), kDioJigSteps[s].writes[k]) << "step " << s + 1;
        }
        EXPECT_FALSE(frames[s][6].write);
        EXPECT_EQ(frames[s][6].address, 2500);
        EXPECT_EQ(frames[s][6].count, 4);
      }
    }
  }
}

}  // namespace
}  // namespace z5
