// Supply, multiplexer supply and temperature sensor tests.

#include "sequencer/test_functions.h"

namespace z5 {

int TestVsAndCurrent(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestVmux(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestTemperatureSensor(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
