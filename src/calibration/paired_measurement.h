// Paired device and meter measurements of one analog input range, and the small statistics
// operation the analog rows share.
//
// The jig's test voltage source (set-point register, attenuated by 20 for the two smallest
// ranges) is measured at once by the device, analog input 8 against input 9, and by the HP
// 34401A; input 2 against input 3 is the jig's zero input. One `RangeMeasurement` describes
// a range and receives the results:
//  - `MeasureCalibrationRange` measures a positive level, a negative level and zero as raw
//    converter codes and derives the slopes, center and offset of the range for the HS
//    (resolution index 8) and, when hrEnabled, the HR (index 12) converter settings;
//  - `MeasureAccuracyRange` measures seven levels as calibrated volts and keeps the largest
//    error against the meter as a fraction of the range's span.
// The caller opens the meter and clears the record before its first use; the procedures
// configure the meter themselves and never clear the record.
//
// A meter measurement that ends by the meter's time-out without all its readings is a meter
// failure (kMeasureMeterFailure), never old readings taken as new.
//
// `MeanAndPeakToPeak` gives the mean and the peak-to-peak spread (largest minus smallest
// element) of an array, in three variants by element type: meter readings (double), raw
// converter codes (uint32, taken as unsigned) and device readings in volts (float). The sum is
// kept in double precision; a count of 0 gives a mean that is not a number and a spread of 0.
#pragma once

#include <cstdint>

#include "device/feedback.h"

namespace z5 {

class Meter;

// Results of the two procedures besides 0 and a device library error code.
constexpr int kMeasureMeterFailure = 1;      // a meter reading missing or outside -10..+10 V
constexpr int kMeasureImplausibleSlope = 5;  // a slope failed its plausibility check
constexpr int kMeasureTooManySamples = 6;    // a sample count above its limit; nothing done

constexpr int kMaxRangeMeterSamples = 32;
constexpr int kMaxRangeDeviceSamples = 1024;

struct RangeMeasurement {
  // Results of MeasureCalibrationRange.
  double hsPSlope;
  double hsNSlope;
  double hsCenter;
  double hsOffset;
  double hsDeviceNoise;  // largest peak-to-peak of the HS raw codes, raw code units
  double meterNoise;     // largest peak-to-peak of the meter readings, volts
  double hrPSlope;
  double hrNSlope;
  double hrCenter;
  double hrOffset;
  double hrDeviceNoise;
  // Inputs.
  int hrEnabled;
  int range;         // 0 (10 V), 1 (1 V), 2 (0.1 V), 3 (0.01 V)
  int meterSamples;  // per point, at most 32; half before and half after the device readings
  int hsSamples;     // per point, at most 1024
  int hrSamples;     // per point when hrEnabled, at most 1024
  int settling;
  float setpoints[7];  // volts; the calibration uses the first two
  int lowLevel;        // nonzero: the jig's attenuated source
  // Results of MeasureAccuracyRange.
  float maxErrorHS;
  float maxErrorHR;
};

// 0; kMeasureMeterFailure; kMeasureImplausibleSlope (the constants are stored then);
// kMeasureTooManySamples; kEnvInterrupted when the run was interrupted (looked at before each
// point, each device reading and each meter poll); or the library's code of a failed device
// read.
int MeasureCalibrationRange(RangeMeasurement* record, Meter* meter, DeviceHandle handle);
// 0; kMeasureMeterFailure; kMeasureTooManySamples; kEnvInterrupted (before each point and
// each meter poll); or the library's code of a failed device read. Prints "W%i" with the index of
// the worst point.
int MeasureAccuracyRange(RangeMeasurement* record, Meter* meter, DeviceHandle handle);

double MeanAndPeakToPeak(const double* values, int count, double* peak_to_peak);
double MeanAndPeakToPeak(const uint32_t* values, int count, double* peak_to_peak);
double MeanAndPeakToPeak(const float* values, int count, double* peak_to_peak);

}  // namespace z5
