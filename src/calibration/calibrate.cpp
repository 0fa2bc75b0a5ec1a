// The "Calibrate" row.

#include "core/test_functions.h"

namespace z5 {

int TestCalibrate(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
