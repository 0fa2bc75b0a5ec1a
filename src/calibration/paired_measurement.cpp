// Paired device and meter measurements of one analog input range.

#include "calibration/paired_measurement.h"

#include <cmath>
#include <limits>

#include "calibration/cal_constants.h"
#include "core/context.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "instruments/meter.h"
#include "platform/env.h"

namespace z5 {

namespace {

// Sets the device's readings against an external meter's on the same source. OpenRange prepares
// both; each source point then takes half of the meter readings, the device readings at two
// resolutions, and the other half, and MeanAndSpread reduces each batch. The calibration procedure
// turns mean raw codes into slopes and a center and stores results only after its last point,
// while the accuracy procedure updates its maxima point by point. Both give up at the first failed
// device read, meter failure or noticed interruption.
constexpr int kHsResolution = 8;
constexpr int kHrResolution = 12;
constexpr int kSourceInput = 8;  // measured against kSourceReturn
constexpr int kSourceReturn = 9;
constexpr int kZeroInput = 2;  // measured against kZeroReturn
constexpr int kZeroReturn = 3;
constexpr int kCalibrationPoints = 3;
constexpr int kAccuracyPoints = 7;
// Between two polls of a running meter measurement.
constexpr int kMeterPollMs = 10;
constexpr double kMeterLimitVolts = 10.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Finds the extremes in the element's own type but adds and subtracts in double: codes 5, 9 and 7
// give a mean of 7 and a spread of 4. A not-a-number after the first element leaves the extremes
// alone and shows only in the mean.
template <typename T>
double MeanAndSpread(const T* values, int count, double* peak_to_peak) {
  // Returns before values[0] is touched, so a null array is fine with a count of 0. The procedures
  // rely on this when HR is off and its count is 0.
  if (count <= 0) {
    *peak_to_peak = 0.0;
    return kNaN;  // 0 / 0
  }
  double sum = 0.0;
  T lowest = values[0];
  T highest = values[0];
  for (int i = 0; i < count; ++i) {
    const T v = values[i];
    sum += static_cast<double>(v);
    if (v < lowest) lowest = v;
    if (v > highest) highest = v;
  }
  *peak_to_peak = static_cast<double>(highest) - static_cast<double>(lowest);
  return sum / count;
}

// One meter measurement of count readings into readings[0..count-1]. kMeasureMeterFailure when
// it ended by the meter's time-out without every reading (the slots start as not-a-number, so
// a reading that never came cannot pass for one), kEnvInterrupted when the run was interrupted
// while it waited.
int MeterHalf(Meter* meter, double* readings, int count) {
  for (int i = 0; i < count; ++i) readings[i] = kNaN;
  meter->StartReading();
  bool done = false;
  for (;;) {
    meter->CollectReadings(readings, &done);
    // Tested before the interruption, so a measurement that has just finished still counts.
    if (done) break;
    if (RunInterrupted()) return kEnvInterrupted;
    GetEnv()->SleepMs(kMeterPollMs);
  }
  for (int i = 0; i < count; ++i) {
    if (std::isnan(readings[i])) return kMeasureMeterFailure;
  }
  return 0;
}

// The opening both procedures share. Returns the range's span.
double OpenRange(const RangeMeasurement& r, Meter* meter, DeviceHandle handle) {
  Env* env = GetEnv();
  WriteU16Register(handle, kRegAnalogEnable, 1);
  double span = 0;
  uint16_t range_u16 = 0;
  int32_t range_i32 = 0;
  GetCALPoint(r.range, &span, &range_u16, &range_i32);
  // The register takes the inverse of lowLevel: 0 selects the attenuated source.
  WriteRegister2005(handle, r.lowLevel ? 0 : 1);
  env->SleepMs(200);
  meter->ConfigureRange(range_i32);
  env->SleepMs(200);
  // The meter runs twice per source point, so each run takes half: 32 samples become 16 and 16,
  // while an odd 5 becomes 2 and 2.
  meter->SetNumSamples(r.meterSamples / 2);
  env->SleepMs(100);
  return span;
}

// Sets up the source and zero pairs alike, so the zero point is measured with the same range,
// resolution and settling as the levels it is subtracted from.
void ConfigurePair(const RangeMeasurement& r, DeviceHandle handle, int resolution) {
  ConfigureAnalogInput(handle, kSourceInput, r.range, resolution, kSourceReturn, r.settling);
  ConfigureAnalogInput(handle, kZeroInput, r.range, resolution, kZeroReturn, r.settling);
}

// Guards the fixed arrays in both procedures, which are filled without further bounds checks; it
// has to run before anything is read.
bool TooManySamples(const RangeMeasurement& r) {
  return r.meterSamples > kMaxRangeMeterSamples || r.hsSamples > kMaxRangeDeviceSamples ||
         r.hrSamples > kMaxRangeDeviceSamples;
}

}  // namespace

double MeanAndPeakToPeak(const double* values, int count, double* peak_to_peak) {
  return MeanAndSpread(values, count, peak_to_peak);
}

double MeanAndPeakToPeak(const uint32_t* values, int count, double* peak_to_peak) {
  return MeanAndSpread(values, count, peak_to_peak);
}

double MeanAndPeakToPeak(const float* values, int count, double* peak_to_peak) {
  return MeanAndSpread(values, count, peak_to_peak);
}

int MeasureCalibrationRange(RangeMeasurement* r, Meter* meter, DeviceHandle handle) {
  if (TooManySamples(*r)) return kMeasureTooManySamples;
  Env* env = GetEnv();
  OpenRange(*r, meter, handle);
  const int half = r->meterSamples / 2;
  // With HR off the count is 0, so the HR means, slopes, center and offset become not-a-number
  // while the HR noise becomes 0.
  const int hr_samples = r->hrEnabled ? r->hrSamples : 0;

  double readings[kMaxRangeMeterSamples];
  uint32_t codes[kMaxRangeDeviceSamples];
  // In this and the arrays below, index 0 is the positive level, 1 the negative level and 2 zero;
  // the slope formulas depend on that order.
  double volts[kCalibrationPoints] = {};
  double meter_noise[kCalibrationPoints] = {};
  double hs_mean[kCalibrationPoints] = {};
  double hs_noise[kCalibrationPoints] = {};
  double hr_mean[kCalibrationPoints] = {};
  double hr_noise[kCalibrationPoints] = {};

  for (int k = 0; k < kCalibrationPoints; ++k) {
    if (RunInterrupted()) return kEnvInterrupted;
    const bool source_point = k < 2;
    if (source_point) {
      WriteFloatRegister(handle, kRegSetPoint, r->setpoints[k]);
      env->SleepMs(500);
      if (int rc = MeterHalf(meter, readings, half); rc != 0) return rc;
      for (int i = 0; i < half; ++i) {
        if (!(readings[i] >= -kMeterLimitVolts && readings[i] <= kMeterLimitVolts)) {
          return kMeasureMeterFailure;
        }
      }
    }
    // The zero point reads the jig's zero input while the source keeps the level of point 1.
    const int input = source_point ? kSourceInput : kZeroInput;
    // A 32-bit code takes two registers, so input 8 lies 16 above the base and input 2 lies 4
    // above it.
    const int code_register = kRegAinRawCodeBase + 2 * input;

    ConfigurePair(*r, handle, kHsResolution);
    for (int i = 0; i < r->hsSamples; ++i) {
      if (RunInterrupted()) return kEnvInterrupted;
      const int result = ReadU32Register(handle, code_register, &codes[i]);
      if (result != 0) return result;
    }
    // Only the mean is scaled to 16-bit counts; the noise stays in raw codes. It must be taken
    // here, because the HR readings reuse the same buffer.
    hs_mean[k] = MeanAndPeakToPeak(codes, r->hsSamples, &hs_noise[k]) / 256.0;
    ConfigurePair(*r, handle, kHrResolution);
    for (int i = 0; i < hr_samples; ++i) {
      env->SleepMs(10);
      const int result = ReadU32Register(handle, code_register, &codes[i]);
      if (result != 0) return result;
    }
    hr_mean[k] = MeanAndPeakToPeak(codes, hr_samples, &hr_noise[k]) / 256.0;

    if (source_point) {
      // Goes behind the first half, so the mean below spans meter readings from before and after
      // the device's.
      if (int rc = MeterHalf(meter, readings + half, half); rc != 0) return rc;
    }
    env->SleepMs(100);
    if (source_point) {
      volts[k] = MeanAndPeakToPeak(readings, 2 * half, &meter_noise[k]);
    } else {
      // The meter is not read at zero. Repeating point 1 leaves the largest meter noise unchanged,
      // and the slopes do not use this voltage.
      volts[k] = volts[k - 1];
      meter_noise[k] = meter_noise[k - 1];
    }
  }

  // Volts per 16-bit count on each side of zero. With +8 V at 58000, zero at 33000 and -8 V at
  // 8000, hsPSlope is 8 / 25000 = 0.00032 and hsNSlope is -8 / 25000 = -0.00032. The negative
  // slope therefore belongs with center minus code, not code minus center.
  r->hsPSlope = volts[0] / (hs_mean[0] - hs_mean[2]);
  r->hsNSlope = volts[1] / (hs_mean[2] - hs_mean[1]);
  r->hsCenter = hs_mean[2];
  // The voltage the negative side's line gives at code 0: 33000 * -0.00032 = -10.56.
  r->hsOffset = hs_mean[2] * r->hsNSlope;
  r->hrPSlope = volts[0] / (hr_mean[0] - hr_mean[2]);
  r->hrNSlope = volts[1] / (hr_mean[2] - hr_mean[1]);
  r->hrCenter = hr_mean[2];
  r->hrOffset = hr_mean[2] * r->hrNSlope;

  // Comparisons with a value that is not a number never fail here.
  if (r->lowLevel == 0 && r->hsPSlope < 3e-05) return kMeasureImplausibleSlope;
  // The attenuated source is judged by its HR slope, the normal one by its HS slope. A failure in
  // these checks returns before the noise fields are updated.
  if (r->lowLevel != 0 && r->hrPSlope < 3e-07) return kMeasureImplausibleSlope;
  if (r->range == 0 && (r->hrPSlope > 0.00035 || r->hrPSlope < 0.00028)) {
    return kMeasureImplausibleSlope;
  }

  r->hsDeviceNoise = 0;
  r->meterNoise = 0;
  r->hrDeviceNoise = 0;
  for (int k = 0; k < kCalibrationPoints; ++k) {
    if (hs_noise[k] > r->hsDeviceNoise) r->hsDeviceNoise = hs_noise[k];
    if (meter_noise[k] > r->meterNoise) r->meterNoise = meter_noise[k];
    if (hr_noise[k] > r->hrDeviceNoise) r->hrDeviceNoise = hr_noise[k];
  }
  if (r->meterNoise > 100) r->meterNoise = 0.1;
  return 0;
}

int MeasureAccuracyRange(RangeMeasurement* r, Meter* meter, DeviceHandle handle) {
  if (TooManySamples(*r)) return kMeasureTooManySamples;
  Env* env = GetEnv();
  const double span = OpenRange(*r, meter, handle);
  const int half = r->meterSamples / 2;
  const int hr_samples = r->hrEnabled ? r->hrSamples : 0;
  // Calibrated volts as floats, unlike the raw codes the calibration reads.
  const int reading_register = kRegAinReadingBase + 2 * kSourceInput;

  double readings[kMaxRangeMeterSamples];
  float samples[kMaxRangeDeviceSamples];
  r->maxErrorHS = 0;
  r->maxErrorHR = 0;
  int worst = r->range;

  for (int i = 0; i < kAccuracyPoints; ++i) {
    if (RunInterrupted()) return kEnvInterrupted;
    WriteFloatRegister(handle, kRegSetPoint, r->setpoints[i]);
    env->SleepMs(500);
    if (int rc = MeterHalf(meter, readings, half); rc != 0) return rc;

    ConfigurePair(*r, handle, kHsResolution);
    for (int s = 0; s < r->hsSamples; ++s) {
      const int result = ReadFloatRegister(handle, reading_register, &samples[s]);
      if (result != 0) return result;
    }
    // Only the means matter here; the spread is received because the function requires a place for
    // it.
    double spread = 0;
    const double mean_hs = MeanAndPeakToPeak(samples, r->hsSamples, &spread);
    ConfigurePair(*r, handle, kHrResolution);
    for (int s = 0; s < hr_samples; ++s) {
      const int result = ReadFloatRegister(handle, reading_register, &samples[s]);
      if (result != 0) return result;
    }
    const double mean_hr = MeanAndPeakToPeak(samples, hr_samples, &spread);

    if (int rc = MeterHalf(meter, readings + half, half); rc != 0) return rc;
    const double v = MeanAndPeakToPeak(readings, 2 * half, &spread);
    env->SleepMs(100);

    // The error is a fraction of the span: 5.002 V against 5.000 V on a span of 20 gives 0.0001.
    // With HR off err_hr is not a number, the comparison below is false and maxErrorHR stays 0.
    const float err_hs = static_cast<float>(std::fabs(mean_hs - v) / span);
    const float err_hr = static_cast<float>(std::fabs(mean_hr - v) / span);
    if (r->maxErrorHS < err_hs) {
      r->maxErrorHS = err_hs;
      worst = i;
    }
    if (r->maxErrorHR < err_hr) {
      r->maxErrorHR = err_hr;
      worst = i;
    }
  }
  env->Printf("W%i", worst);
  return 0;
}

}  // namespace z5
