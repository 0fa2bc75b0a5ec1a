// The analog input noise row.

#include "sequencer/test_functions.h"

namespace z5 {

int TestAinNoise(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
