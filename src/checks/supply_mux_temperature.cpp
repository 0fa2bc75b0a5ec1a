// Supply, multiplexer supply and temperature sensor tests.

#include "core/test_functions.h"

namespace z5 {

int TestVsAndCurrent(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestVmux(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestTemperatureSensor(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
