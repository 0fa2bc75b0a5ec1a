// Process capability and drift of one measurement: the figures a production engineer reads to
// see a limit that is about to be crossed before boards fail.
//
// Moments keeps count, mean, spread, lowest and highest of a set of values in a form that two
// sets can be merged in (Chan's pairwise update, numerically sound for values far from zero
// such as 33523 counts), so that daily aggregates add up to any period without reading a row.
//
// Capability against limits (either may be missing):
//   Cp  = (high - low) / 6s                       both limits known
//   Cpk = min(high - mean, mean - low) / 3s       the sides whose limits are known
// where s is the sample standard deviation (n - 1). Neither is given for fewer than 2 values or
// when every value is the same (s = 0): a figure there would mean nothing.
//
// Drift of the latest values (oldest first) against a centre line, the usual control-chart
// rules, each judged on the values that end with the latest one:
//   kSameSide: at least kSameSideRun values in a row above the centre (or all below it);
//   kTrend:    at least kTrendRun values in a row, each higher than the one before (or each
//              lower).
// A value on the centre line breaks a same-side run; an equal neighbour breaks a trend.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tktest {

struct CalNominal;

constexpr size_t kSameSideRun = 8;
constexpr size_t kTrendRun = 6;
constexpr double kCpkAlarmBelow = 1.33;

struct Moments {
  long long n = 0;
  double mean = 0;
  double m2 = 0;  // sum of squared deviations from the mean
  double min = 0;
  double max = 0;

  void Add(double value);
  void Merge(const Moments& other);
  // Sample standard deviation; 0 for fewer than two values.
  double StdDev() const;
};

struct Limits {
  std::optional<double> low;
  std::optional<double> high;
};

struct Capability {
  long long n = 0;
  double mean = 0;
  double stddev = 0;
  std::optional<double> cp;
  std::optional<double> cpk;
};

Capability CapabilityOf(const Moments& m, const Limits& limits);

// The limits a calibration constant is judged by: nominal +- tolerance x |nominal|, and for
// the bounded-only constants (the DAC offsets) +- tolerance x |nominal| around zero.
Limits CalLimits(const CalNominal& c);

enum class DriftRule { kNone, kSameSide, kTrend };

struct Drift {
  DriftRule rule = DriftRule::kNone;
  int direction = 0;  // +1 upward (toward the high limit), -1 downward
  size_t length = 0;  // values in the run that ends with the latest one
};

// The first rule that holds for the latest values, same side before trend; kNone otherwise.
Drift DriftOf(const std::vector<double>& values_oldest_first, double centre);

// Words for a drift: "8 in a row above the mean", "6 in a row rising".
std::string DriftText(const Drift& d);

// The alarm of one measurement (of one jig): Cpk below kCpkAlarmBelow, or a drift toward a
// limit that exists on its side. Empty when there is none.
std::string AlarmText(const Capability& c, const Drift& d, const Limits& limits);

}  // namespace tktest
