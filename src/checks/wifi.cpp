// The WiFi test.

#include "core/test_functions.h"

namespace z5 {

int TestWifi(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
