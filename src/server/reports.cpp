// Reports to the test server and the manufacturing records in flash.

#include "core/test_functions.h"

namespace z5 {

int TestSaveManufacturingInfo(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestReportCalibration(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestUpdateCalibrationLog(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestReportResults(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
