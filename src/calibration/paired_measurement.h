// Paired device and meter measurements of one analog input range, and the small statistics
// operation the analog rows share.
//
// `MeanAndPeakToPeak` gives the mean and the peak-to-peak spread (largest minus smallest
// element) of an array, in three variants by element type: meter readings (double), raw
// converter codes (uint32, taken as unsigned) and device readings in volts (float). The sum is
// kept in double precision; a count of 0 gives a mean that is not a number and a spread of 0.
#pragma once

#include <cstdint>

namespace z5 {

double MeanAndPeakToPeak(const double* values, int count, double* peak_to_peak);
double MeanAndPeakToPeak(const uint32_t* values, int count, double* peak_to_peak);
double MeanAndPeakToPeak(const float* values, int count, double* peak_to_peak);

}  // namespace z5
