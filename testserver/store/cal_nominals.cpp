/*
 * Judges reported calibration constants against a fixed table indexed by slot. A caller first
 * looks up the row by slot and name, then passes it to the deviation, tolerance or limit
 * functions, which share one rule: distance from the nominal, or from zero for bounded-only rows,
 * relative to the nominal's size. The row order is therefore part of the contract, and no nominal
 * may be zero, as it is a divisor.
 */
#include "testserver/store/cal_nominals.h"

#include <cmath>

namespace tktest {
namespace {

// clang-format off
constexpr CalNominal kCalNominals[kCalNominalCount] = {
    {"HS 10.0V PSlope", 0.00031580578, 0.05, false},
    {"HS 10.0V NSlope", -0.0003158058, 0.05, false},
    {"HS 10.0V Center", 33523.0, 0.05, false},
    {"HS 10.0V Offset", -10.586956522, 0.05, false},
    {"HS 1.00V PSlope", 3.1580578e-05, 0.05, false},
    {"HS 1.00V NSlope", -3.15806e-05, 0.05, false},
    {"HS 1.00V Center", 33523.0, 0.05, false},
    {"HS 1.00V Offset", -1.0586956522, 0.05, false},
    {"HS 0.10V PSlope", 3.158058e-06, 0.05, false},
    {"HS 0.10V NSlope", -3.1581e-06, 0.05, false},
    {"HS 0.10V Center", 33523.0, 0.05, false},
    {"HS 0.10V Offset", -0.1058695652, 0.05, false},
    {"HS 0.01V PSlope", 3.15806e-07, 0.05, false},
    {"HS 0.01V NSlope", -3.158e-07, 0.05, false},
    {"HS 0.01V Center", 33523.0, 0.05, false},
    {"HS 0.01V Offset", -0.0105869565, 0.05, false},
    {"HR 10.0V PSlope", 0.00031580578, 0.5, false},
    {"HR 10.0V NSlope", -0.0003158058, 0.5, false},
    {"HR 10.0V Center", 33523.0, 0.5, false},
    {"HR 10.0V Offset", -10.586956522, 0.5, false},
    {"HR 1.00V PSlope", 3.1580578e-05, 0.5, false},
    {"HR 1.00V NSlope", -3.15806e-05, 0.5, false},
    {"HR 1.00V Center", 33523.0, 0.5, false},
    {"HR 1.00V Offset", -1.0586956522, 0.5, false},
    {"HR 0.10V PSlope", 3.158058e-06, 0.5, false},
    {"HR 0.10V NSlope", -3.1581e-06, 0.5, false},
    {"HR 0.10V Center", 33523.0, 0.5, false},
    {"HR 0.10V Offset", -0.1058695652, 0.5, false},
    {"HR 0.01V PSlope", 3.15806e-07, 0.5, false},
    {"HR 0.01V NSlope", -3.158e-07, 0.5, false},
    {"HR 0.01V Center", 33523.0, 0.5, false},
    {"HR 0.01V Offset", -0.0105869565, 0.5, false},
    {"DAC0 Slope", 13200.0, 0.05, false},
    {"DAC0 Offset", 100.0, 2.0, true},
    {"DAC1 Slope", 13200.0, 0.05, false},
    {"DAC1 Offset", 100.0, 2.0, true},
    {"Temp Slope", -92.379, 0.01, false},
    {"Temp Offset", 465.129215, 0.01, false},
    {"IS 10uA", 1e-05, 0.05, false},
    {"IS 200uA", 0.0002, 0.05, false},
    {"I Bias", 1.5e-08, 3.0, false},
};
// clang-format on

}  // namespace

const CalNominal* CalNominalFor(long long slot, const std::string& name) {
  // Negative slots are rejected before indexing.
  if (slot < 0 || slot >= static_cast<long long>(kCalNominalCount)) return nullptr;
  const CalNominal& c = kCalNominals[slot];
  // Slot 33 with "DAC0 Offset" finds its row; the same slot with "DAC1 Offset" gives nullptr. The
  // row is static, so the caller never frees it.
  return name == c.name ? &c : nullptr;
}

double CalRelativeDeviation(const CalNominal& c, double value) {
  if (c.bounded_only) return std::fabs(value) / std::fabs(c.nominal);
  // Dividing by the absolute nominal keeps the result positive for negative slopes; a negative
  // deviation would pass every tolerance.
  return std::fabs(value - c.nominal) / std::fabs(c.nominal);
}

bool CalWithinTolerance(const CalNominal& c, double value) {
  // NaN and infinities are never within tolerance; a value exactly on the limit is.
  return std::isfinite(value) && CalRelativeDeviation(c, value) <= c.tolerance;
}

void CalBounds(const CalNominal& c, double* low, double* high) {
  // For "Temp Slope", 0.01 * 92.379 = 0.92379, giving -93.30279 to -91.45521. For "DAC0 Offset",
  // 2.0 * 100 = 200 around zero, giving -200 to 200.
  const double half = c.tolerance * std::fabs(c.nominal);
  const double centre = c.bounded_only ? 0.0 : c.nominal;
  *low = centre - half;
  *high = centre + half;
}

}  // namespace tktest
