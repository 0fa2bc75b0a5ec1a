// The Ethernet test and stream check.

#include "core/test_functions.h"

namespace z5 {

int TestEthernet(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
