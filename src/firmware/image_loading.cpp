// The recovery image and web-page loading rows.

#include "sequencer/test_functions.h"

namespace z5 {

int TestLoadRecoveryImage(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestLoadWebPages(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
