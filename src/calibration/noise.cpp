// The analog input noise row.

#include "core/test_functions.h"

namespace z5 {

int TestAinNoise(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
