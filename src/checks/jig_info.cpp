// Test-jig identification.

#include "core/test_functions.h"

namespace z5 {

int TestReadJigInfo(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
