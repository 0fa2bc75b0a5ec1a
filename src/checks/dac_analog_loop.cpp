// DAC and analog-loop tests.

#include "core/test_functions.h"

namespace z5 {

int TestDac(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestAnalogShort(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
