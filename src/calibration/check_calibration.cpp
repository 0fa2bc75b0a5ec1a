// The "Check Calibration" row.

#include "sequencer/test_functions.h"

namespace z5 {

int TestCheckCalibration(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
