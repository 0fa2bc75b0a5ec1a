// The first two rows: program and library versions, opening and identifying the device.

#include "sequencer/test_functions.h"

namespace z5 {

int TestProgramVersion(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestOpenTarvik(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
