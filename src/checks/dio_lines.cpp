// Digital I/O tests.

#include "core/test_functions.h"

namespace z5 {

int TestDioShort(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestDioJig(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestDioOperation(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
