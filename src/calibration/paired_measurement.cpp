// Paired device and meter measurements of one analog input range.

#include "calibration/paired_measurement.h"

#include <limits>

namespace z5 {

namespace {

template <typename T>
double MeanAndSpread(const T* values, int count, double* peak_to_peak) {
  if (count <= 0) {
    *peak_to_peak = 0.0;
    return std::numeric_limits<double>::quiet_NaN();  // 0 / 0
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

}  // namespace z5
