// Firmware and bootloader versions, the self-diagnostic code and the soft reset.

#include "sequencer/test_functions.h"

namespace z5 {

int TestFirmwareVersion(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestSelfDiagnostic(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestReset(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
