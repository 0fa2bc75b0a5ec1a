// The "Read Config File" row.

#include "sequencer/test_functions.h"

namespace z5 {

int TestReadConfigFile(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
