// The "Test AIn Accuracy" row: the device's calibrated readings against the meter on all four
// ranges, seven source levels each; a range whose largest error is above its limit is
// measured again, three attempts in all.

#include <cstdio>
#include <cstring>

#include "calibration/cal_constants.h"
#include "calibration/paired_measurement.h"
#include "core/measurements.h"
#include "core/profile.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "instruments/meter.h"
#include "platform/env.h"
#include "run/run_state.h"

namespace z5 {

namespace {

// One row per input range, and the row's index is the range number handed to the measurement. The
// set-points run from the positive end through zero to the negative end and are the values before
// any attenuation: on range 2, 1.65 becomes 1.65 / 20 = 0.0825 at the input.
struct AccuracyRange {
  float setpoints[7];
  float limit;  // percent of the range's span
};

// For ranges 2 and 3 the jig attenuates the set-points by 20.
constexpr AccuracyRange kAccuracyRanges[4] = {
    {{7.51f, 7.5f, 7.49f, 0.0f, -7.49f, -7.5f, -7.51f}, 0.01f},
    {{0.751f, 0.75f, 0.249f, 0.0f, -0.249f, -0.75f, -0.751f}, 0.01f},
    {{1.65f, 1.64f, 0.548f, 0.0f, -0.548f, -1.64f, -1.65f}, 0.02f},
    {{0.16522f, 0.165f, 0.0548f, 0.0f, -0.0548f, -0.165f, -0.16522f}, 0.1f},
};

constexpr int kAttempts = 3;

// The errors of the ranges measured so far go into the run record, in percent of the span.
void RecordErrors(TestContext* ctx, int ranges, const float hs[4], const float hr[4]) {
  static const char* const kHsNames[4] = {"accuracy.r0.hs_error", "accuracy.r1.hs_error",
                                          "accuracy.r2.hs_error", "accuracy.r3.hs_error"};
  static const char* const kHrNames[4] = {"accuracy.r0.hr_error", "accuracy.r1.hr_error",
                                          "accuracy.r2.hr_error", "accuracy.r3.hr_error"};
  // Only the first `ranges` entries are recorded, so a range that was never reached does not show
  // up as a zero error.
  for (int i = 0; i < ranges; ++i) {
    const MeasurementInfo info = {.unit = "%", .low = 0.0, .high = kAccuracyRanges[i].limit};
    RecordMeasurement(ctx, kHsNames[i], hs[i], info);
    if (ctx->ProEdition) RecordMeasurement(ctx, kHrNames[i], hr[i], info);
  }
}

}  // namespace

// Returns 1 when the meter or the device could not be used, and 0 when the ranges were judged,
// whether they passed or not. The verdict itself is in EL and Msg, so a caller must not take 0 for
// a pass.
int TestAinAccuracy(TestContext* ctx) {
  Env* env = GetEnv();
  Meter meter;
  if (meter.Open() != 0) {
    ctx->EL = kFatal;
    SetMsg(ctx, "HP34401A not found");
    meter.Close();
    return 1;
  }
  if ((ctx->StationMask & kMaskJig) != 0) {
    WriteFloatRegister(ctx->DeviceHandle, kRegSetPoint, 0.0f);
  }
  WriteU16Register(ctx->DeviceHandle, kRegAnalogEnable, 1);
  env->Print("Acc Step:");

  RangeMeasurement records[4];
  float hs_error[4] = {};
  float hr_error[4] = {};
  int retry = 0;
  for (int i = 0; i < 4; ++i) {
    RangeMeasurement& r = records[i];
    // The records live on the stack, so each is cleared before its fields are set; no field starts
    // with garbage.
    std::memset(&r, 0, sizeof(r));
    r.range = i;
    r.hrEnabled = ctx->ProEdition ? 1 : 0;
    r.meterSamples = 2;
    r.hsSamples = 16;
    r.hrSamples = 4;
    r.settling = 0;
    // Flags ranges 2 and 3, the same two whose set-points are attenuated.
    r.lowLevel = i >= 2 ? 1 : 0;
    std::memcpy(r.setpoints, kAccuracyRanges[i].setpoints, sizeof(r.setpoints));
  }

  for (int i = 0; i < 4; ++i) {
    const float limit = kAccuracyRanges[i].limit;
    // Every attempt measures the whole range again with the same record; the setup above is done
    // only once.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      env->Printf(" %i", i);
      const int result = MeasureAccuracyRange(&records[i], &meter, ctx->DeviceHandle);
      // A range that could not be measured has not passed: no retry, the test ends here.
      if (result == kMeasureMeterFailure) {
        meter.Close();
        ctx->EL = kFatal;
        SetMsg(ctx, "HP Communication Failure");
        return 1;
      }
      // The meter's own failure is handled above, so any other non-zero result is passed on as a
      // communication error code.
      if (result != 0) {
        meter.Close();
        SetCommError(ctx, result);
        return 1;
      }
      // The measured errors are fractions of the span while the limits are percentages. An error
      // of 0.00005 becomes 0.005 %, which passes the 0.01 % limit of range 0.
      const float hs = static_cast<float>(records[i].maxErrorHS * 100.0);
      const float hr = static_cast<float>(records[i].maxErrorHR * 100.0);
      // Stored before the verdict, so the record also gets the error of a failing range; a later
      // attempt overwrites it.
      hs_error[i] = hs;
      hr_error[i] = hr;
      // HS is judged first, so when both converters are off the message names HS.
      if (hs > limit) {
        ctx->EL = kFatal;
        SetMsgf(ctx, "Acc Err: HS %i %0.03f, %0.03f", i, static_cast<double>(hs),
                static_cast<double>(limit));
      } else if (hr > limit) {
        ctx->EL = kFatal;
        SetMsgf(ctx, "Acc Err: HR %i %0.03f, %0.03f", i, static_cast<double>(hr),
                static_cast<double>(limit));
      } else {
        break;
      }
      // The last attempt failed: EL and Msg already hold the verdict, and the later ranges are not
      // measured. If range 1 fails here, i + 1 = 2 and ranges 0 and 1 are recorded.
      if (attempt == kAttempts - 1) {
        meter.Close();
        RecordErrors(ctx, i + 1, hs_error, hr_error);
        return 0;
      }
      if (attempt > retry) retry = attempt;
    }
  }

  meter.Close();
  RecordErrors(ctx, 4, hs_error, hr_error);
  RecordCount(ctx, "accuracy.retry", retry);
  // An earlier failed attempt may have left EL at kFatal and an error text in Msg, so both are set
  // anew here.
  ctx->EL = kPassed;
  // The text has room for only the first and last HR ranges; RecordErrors has stored all four.
  if (ctx->ProEdition) {
    SetMsgf(ctx, "%i %0.03f,%0.03f,%0.03f,%0.03f,%0.03f,%0.03f", retry,
            static_cast<double>(hs_error[0]), static_cast<double>(hs_error[1]),
            static_cast<double>(hs_error[2]), static_cast<double>(hs_error[3]),
            static_cast<double>(hr_error[0]), static_cast<double>(hr_error[3]));
  } else {
    SetMsgf(ctx, "%i %0.03f,%0.03f,%0.03f,%0.03f", retry, static_cast<double>(hs_error[0]),
            static_cast<double>(hs_error[1]), static_cast<double>(hs_error[2]),
            static_cast<double>(hs_error[3]));
  }
  std::snprintf(ctx->Run->AccuracyResultText, sizeof(ctx->Run->AccuracyResultText), "%s", ctx->Msg);
  return 0;
}

}  // namespace z5
