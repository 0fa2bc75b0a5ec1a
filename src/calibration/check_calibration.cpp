// The "Check Calibration" row: reads the device's calibration record and judges every
// constant against the table.

#include "calibration/cal_constants.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/flash.h"

namespace z5 {

int TestCheckCalibration(TestContext* ctx) {
  ctx->EL = kPassed;
  // A calibration bench is about to (re)calibrate the device, so a blank or failing record
  // is shown there without failing the row.
  const bool calibration_bench = (ctx->StationMask & kMaskCalibrationBench) != 0;

  uint8_t record[kCalRecordSize] = {};
  const int result =
      ReadFlash(ctx->DeviceHandle, CalRecordKey, kCalRecordAddress, kCalRecordSize, record);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  if (CalRecordBlank(record)) {
    SetMsg(ctx, "Calibration Blank");
    if (!calibration_bench) ctx->EL = kError;
    return 0;
  }

  float constants[kCalRecordSlots];
  DecodeCalRecord(record, constants);
  RecordCalConstants(ctx, constants, ctx->ProEdition != 0);
  const int failing = FirstFailingCalConstant(constants, ctx->ProEdition != 0);
  if (failing >= 0) {
    ctx->EL = calibration_bench ? kPassed : kFatal;
    SetMsg(ctx, "Cal Failed: ");
    AppendMsg(ctx, CalConstantTable[failing].name);
    AppendMsgf(ctx, " %.03e", static_cast<double>(constants[failing]));
    return 1;
  }
  SetMsg(ctx, "Calibration Good");
  return 0;
}

}  // namespace z5
