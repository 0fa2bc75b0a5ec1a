// The WiFi test.

#include "sequencer/test_functions.h"

namespace z5 {

int TestWifi(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
