// Start-up settings, device name and real-time clock.

#include "sequencer/test_functions.h"

namespace z5 {

int TestSystemTime(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestStartupSettings(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestDeviceName(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
