// The nominal value and tolerance of each of the device's 41 calibration constants, by slot,
// as the server judges the points a station reports (the server keeps its own table: it never
// includes station code). A constant is within tolerance when its relative deviation from the
// nominal is at most the tolerance; the two DAC offsets are bounded by their nominal's size on
// both sides of zero instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tktest {

struct CalNominal {
  const char* name;
  double nominal;
  double tolerance;   // largest relative deviation accepted (0.05 = 5 %)
  bool bounded_only;  // |value| <= tolerance * |nominal| (the DAC offsets)
};

constexpr size_t kCalNominalCount = 41;
// The row of a slot when the reported name is the one the slot holds; nullopt otherwise.
const CalNominal* CalNominalFor(long long slot, const std::string& name);

// The relative deviation by which the constant is judged, and whether it is within tolerance.
double CalRelativeDeviation(const CalNominal& c, double value);
bool CalWithinTolerance(const CalNominal& c, double value);
// The limits that judgement amounts to: nominal +- tolerance x |nominal|, or for the
// bounded-only constants +- tolerance x |nominal| around zero.
void CalBounds(const CalNominal& c, double* low, double* high);

}  // namespace tktest
