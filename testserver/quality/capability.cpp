/*
 * Turns measured values into a running summary, capability figures against limits, and the wording
 * of an alarm. Values are folded one at a time into a Moments, or whole sets are merged, and
 * CapabilityOf works from that summary without the values themselves. Drift depends on the order
 * of the values, so DriftOf reads the sequence instead. AlarmText joins both results and takes the
 * limits again to decide whether a drift matters.
 */
#include "testserver/quality/capability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "testserver/store/cal_nominals.h"

namespace tktest {

void Moments::Add(double value) {
  // A NaN or infinity would stay in the mean and m2 for good, so it is dropped and not counted.
  if (!std::isfinite(value)) return;
  if (n == 0) {
    min = max = value;
  } else {
    min = std::min(min, value);
    max = std::max(max, value);
  }
  ++n;
  // The deviation from the old mean is multiplied by the one from the new mean: adding 1 then 2
  // gives delta 1, mean 1.5 and m2 0.5.
  const double delta = value - mean;
  mean += delta / static_cast<double>(n);
  m2 += delta * (value - mean);
}

void Moments::Merge(const Moments& other) {
  if (other.n == 0) return;
  if (n == 0) {
    *this = other;
    return;
  }
  // Both updates below need the counts and the distance between the means as they were before the
  // merge.
  const double na = static_cast<double>(n);
  const double nb = static_cast<double>(other.n);
  const double delta = other.mean - mean;
  const double total = na + nb;
  mean += delta * nb / total;
  m2 += other.m2 + delta * delta * na * nb / total;
  n += other.n;
  min = std::min(min, other.min);
  max = std::max(max, other.max);
}

double Moments::StdDev() const {
  if (n < 2 || m2 <= 0) return 0;
  return std::sqrt(m2 / static_cast<double>(n - 1));
}

Capability CapabilityOf(const Moments& m, const Limits& limits) {
  Capability c;
  c.n = m.n;
  c.mean = m.mean;
  c.stddev = m.StdDev();
  // A spread lost in the rounding of the mean is no spread.
  if (m.n < 2 || !(c.stddev > std::fabs(c.mean) * 1e-12)) return c;
  if (limits.low && limits.high) c.cp = (*limits.high - *limits.low) / (6 * c.stddev);
  std::optional<double> upper, lower;
  if (limits.high) upper = (*limits.high - c.mean) / (3 * c.stddev);
  if (limits.low) lower = (c.mean - *limits.low) / (3 * c.stddev);
  if (upper && lower) {
    c.cpk = std::min(*upper, *lower);
  } else if (upper) {
    c.cpk = upper;
  } else if (lower) {
    c.cpk = lower;
  }
  return c;
}

Limits CalLimits(const CalNominal& c) {
  double low = 0, high = 0;
  CalBounds(c, &low, &high);
  return {low, high};
}

Drift DriftOf(const std::vector<double>& values, double centre) {
  Drift d;
  if (values.empty()) return d;
  const double last = values.back();
  if (last != centre) {
    const int side = last > centre ? 1 : -1;
    size_t length = 0;
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      // Multiplying by side lets one test serve both directions; a value on the centre gives 0 and
      // ends the run.
      if ((*it - centre) * side <= 0) break;
      ++length;
    }
    if (length >= kSameSideRun) return {DriftRule::kSameSide, side, length};
  }
  if (values.size() >= 2) {
    const double step = values.back() - values[values.size() - 2];
    if (step != 0) {
      const int direction = step > 0 ? 1 : -1;
      // Counts values, not steps: six rising values make five steps, so the latest value is
      // counted up front.
      size_t length = 1;
      for (size_t i = values.size() - 1; i > 0; --i) {
        if ((values[i] - values[i - 1]) * direction <= 0) break;
        ++length;
      }
      if (length >= kTrendRun) return {DriftRule::kTrend, direction, length};
    }
  }
  return d;
}

std::string DriftText(const Drift& d) {
  const std::string n = std::to_string(d.length);
  switch (d.rule) {
    case DriftRule::kSameSide:
      return n + " in a row " + (d.direction > 0 ? "above" : "below") + " the mean";
    case DriftRule::kTrend:
      return n + " in a row " + (d.direction > 0 ? "rising" : "falling");
    case DriftRule::kNone:
      break;
  }
  return "";
}

std::string AlarmText(const Capability& c, const Drift& d, const Limits& limits) {
  std::string text;
  if (c.cpk && *c.cpk < kCpkAlarmBelow) {
    char figure[64];
    std::snprintf(figure, sizeof figure, "Cpk %.2f below %.2f", *c.cpk, kCpkAlarmBelow);
    text = figure;
  }
  const bool toward_limit = (d.direction > 0 && limits.high) || (d.direction < 0 && limits.low);
  if (d.rule != DriftRule::kNone && toward_limit) {
    if (!text.empty()) text += "; ";
    text += DriftText(d) + ", toward the " + (d.direction > 0 ? "high" : "low") + " limit";
  }
  return text;
}

}  // namespace tktest
