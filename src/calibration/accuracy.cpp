// The analog input accuracy row.

#include "core/test_functions.h"

namespace z5 {

int TestAinAccuracy(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
