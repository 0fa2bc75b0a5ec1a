// Cp, Cpk and the drift rules against figures worked out by hand.
#include "testserver/quality/capability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "testserver/store/cal_nominals.h"

namespace tktest {
namespace {

// Builds the summary through Add alone, so it also serves as the reference that Merge is compared
// with.
Moments MomentsOf(const std::vector<double>& values) {
  Moments m;
  for (double v : values) m.Add(v);
  return m;
}

// One row: the input values and limits, then the expected figures. An empty cp or cpk means that
// the figure must be absent, not zero.
struct CapabilityCase {
  const char* what;
  std::vector<double> values;
  Limits limits;
  double mean;
  double stddev;
  std::optional<double> cp;
  std::optional<double> cpk;
};

// Covers each combination of limits and the two ways to get no figure at all, too few values and
// no spread. A mean outside the limits must give a negative Cpk rather than one cut off at zero.
TEST(CapabilityTest, CpAndCpkAreTheHandWorkedFigures) {
  // s = sqrt(sum of squared deviations / (n - 1)).
  const CapabilityCase cases[] = {
      // mean 3, s = sqrt(10/4) = 1.58113883; Cp = 6/(6s); Cpk = 3/(3s)
      {"centred", {1, 2, 3, 4, 5}, {0.0, 6.0}, 3, 1.58113883, 0.63245553, 0.63245553},
      // mean 10, s = sqrt(0.08/3) = 0.16329932; Cp = Cpk = 2/(6s)
      {"tight", {9.8, 10.0, 10.2, 10.0}, {9.0, 11.0}, 10, 0.16329932, 2.04124145, 2.04124145},
      // mean 10.5, s = sqrt(0.04/3) = 0.11547005; Cp = 2/(6s) = 2.8867513, Cpk = 0.5/(3s)
      {"off centre",
       {10.4, 10.6, 10.4, 10.6},
       {9.0, 11.0},
       10.5,
       0.11547005,
       2.88675135,
       1.44337567},
      // only a low limit: Cpk = (3 - 2)/(3s) = 0.21081851, no Cp
      {"low only", {1, 2, 3, 4, 5}, {2.0, std::nullopt}, 3, 1.58113883, std::nullopt, 0.21081851},
      // only a high limit: Cpk = (6 - 3)/(3s)
      {"high only", {1, 2, 3, 4, 5}, {std::nullopt, 6.0}, 3, 1.58113883, std::nullopt, 0.63245553},
      // mean outside: Cpk = (11 - 12.5)/(3 x 0.70710678) = -0.70710678
      {"outside", {12, 13}, {9.0, 11.0}, 12.5, 0.70710678, 0.47140452, -0.70710678},
      {"no limits", {1, 2, 3, 4, 5}, {}, 3, 1.58113883, std::nullopt, std::nullopt},
      {"one value", {4}, {0.0, 6.0}, 4, 0, std::nullopt, std::nullopt},
      {"no spread", {5, 5, 5}, {0.0, 6.0}, 5, 0, std::nullopt, std::nullopt},
      // far from zero: s = 0.1 exactly, Cp = 1/(0.6)
      {"large counts",
       {33523.1, 33523.2, 33523.3},
       {33522.7, 33523.7},
       33523.2,
       0.1,
       1.66666667,
       1.66666667},
  };
  for (const CapabilityCase& c : cases) {
    const Capability got = CapabilityOf(MomentsOf(c.values), c.limits);
    EXPECT_EQ(got.n, static_cast<long long>(c.values.size())) << c.what;
    EXPECT_NEAR(got.mean, c.mean, 1e-9) << c.what;
    EXPECT_NEAR(got.stddev, c.stddev, 1e-7) << c.what;
    // Presence is asserted first because the checks below dereference the optional; a mismatch
    // ends the test here instead of reading an empty one.
    ASSERT_EQ(got.cp.has_value(), c.cp.has_value()) << c.what;
    if (c.cp) {
      EXPECT_NEAR(*got.cp, *c.cp, 1e-6) << c.what;
    }
    ASSERT_EQ(got.cpk.has_value(), c.cpk.has_value()) << c.what;
    if (c.cpk) {
      EXPECT_NEAR(*got.cpk, *c.cpk, 1e-6) << c.what;
    }
  }
}

// Splits six values into groups of two and four. Their means are 33523.25 and 33523.175, so delta
// is -0.075 and the merged mean is 33523.25 - 0.075 x 4/6 = 33523.2. The sums of squares 0.045 and
// 0.2875 plus the between-group part 0.075 x 0.075 x 8/6 = 0.0075 give 0.34, the same as over all
// six values.
TEST(CapabilityTest, MergedMomentsAreThoseOfAllTheValues) {
  const std::vector<double> all = {33523.1, 33523.4, 33522.9, 33523.0, 33523.6, 33523.2};
  Moments merged = MomentsOf({all[0], all[1]});
  // Merging an empty set must change nothing; in particular its min and max of 0 must not replace
  // the real ones.
  merged.Merge(Moments{});
  merged.Merge(MomentsOf({all[2], all[3], all[4], all[5]}));
  // The opposite case: an empty target takes over the other set whole.
  Moments empty;
  empty.Merge(merged);
  const Moments whole = MomentsOf(all);
  for (const Moments& m : {merged, empty}) {
    EXPECT_EQ(m.n, whole.n);
    EXPECT_NEAR(m.mean, whole.mean, 1e-9);
    EXPECT_NEAR(m.StdDev(), whole.StdDev(), 1e-9);
    // Exact comparison holds here because min and max are copies of input values, not computed
    // ones.
    EXPECT_EQ(m.min, 33522.9);
    EXPECT_EQ(m.max, 33523.6);
  }
  // mean 33523.2; squared deviations 0.01 0.04 0.09 0.04 0.16 0 = 0.34; s = sqrt(0.34/5)
  EXPECT_NEAR(whole.StdDev(), 0.26076810, 1e-7);
  // The NaN must leave the count at 2.
  Moments with_nan = MomentsOf({1, 2});
  with_nan.Add(std::nan(""));
  EXPECT_EQ(with_nan.n, 2);
}

// Three kinds of constant: a positive nominal, a negative one and one that is only bounded.
TEST(CapabilityTest, CalibrationConstantsAreJudgedAroundTheirNominal) {
  // 5 % of 13200 is 660 to either side.
  const CalNominal slope{"DAC0 Slope", 13200.0, 0.05, false};
  const Limits l = CalLimits(slope);
  EXPECT_DOUBLE_EQ(*l.low, 12540.0);
  EXPECT_DOUBLE_EQ(*l.high, 13860.0);
  // The tolerance is taken of the absolute nominal, so low stays below high although the nominal
  // is negative.
  const CalNominal negative{"HS 10.0V NSlope", -0.0003158058, 0.05, false};
  const Limits n = CalLimits(negative);
  EXPECT_NEAR(*n.low, -0.00033159609, 1e-14);
  EXPECT_NEAR(*n.high, -0.00030001551, 1e-14);
  // With the last field true the band is centred on zero, not on the nominal: 2.0 x 100 gives -200
  // to 200, where a band around the nominal would run from -100 to 300.
  const CalNominal offset{"DAC0 Offset", 100.0, 2.0, true};
  const Limits o = CalLimits(offset);
  EXPECT_DOUBLE_EQ(*o.low, -200.0);
  EXPECT_DOUBLE_EQ(*o.high, 200.0);
}

// One row: values oldest first and the centre line, then the drift expected. Rows without a drift
// expect direction and length 0, since a run that is too short is not reported.
struct DriftCase {
  const char* what;
  std::vector<double> values;
  double centre;
  DriftRule rule;
  int direction;
  size_t length;
};

// Rows sit on both sides of each threshold, 8 against 7 values and 6 against 5. In "6 rising" only
// 4, 5 and 6 lie above 3.5, so the same-side rule fails and the trend is counted back to 1, where
// the fall from 5 ends it. In "same side first" the eight values satisfy both rules and the
// same-side one is reported.
TEST(CapabilityTest, DriftRulesHoldOnlyForTheLatestValues) {
  const DriftCase cases[] = {
      {"8 above", {-1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, DriftRule::kSameSide, 1, 8},
      {"7 above", {-1, 1, 1, 1, 1, 1, 1, 1}, 0, DriftRule::kNone, 0, 0},
      {"9 below", {-1, -1, -1, -1, -1, -1, -1, -1, -1}, 0, DriftRule::kSameSide, -1, 9},
      {"on the centre breaks the run", {1, 1, 1, 1, 0, 1, 1, 1, 1}, 0, DriftRule::kNone, 0, 0},
      {"an old run does not count", {1, 1, 1, 1, 1, 1, 1, 1, -1}, 0, DriftRule::kNone, 0, 0},
      {"6 rising", {5, 1, 2, 3, 4, 5, 6}, 3.5, DriftRule::kTrend, 1, 6},
      {"5 rising", {1, 2, 3, 4, 5}, 10, DriftRule::kNone, 0, 0},
      {"6 falling", {6, 5, 4, 3, 2, 1}, 3.5, DriftRule::kTrend, -1, 6},
      {"an equal neighbour breaks a trend", {1, 2, 3, 3, 4, 5, 6}, 100, DriftRule::kNone, 0, 0},
      {"same side first", {1, 2, 3, 4, 5, 6, 7, 8}, 0, DriftRule::kSameSide, 1, 8},
      {"none", {}, 0, DriftRule::kNone, 0, 0},
  };
  for (const DriftCase& c : cases) {
    const Drift d = DriftOf(c.values, c.centre);
    EXPECT_EQ(d.rule, c.rule) << c.what;
    EXPECT_EQ(d.direction, c.direction) << c.what;
    EXPECT_EQ(d.length, c.length) << c.what;
  }
}

// Sets the capability and drift results by hand, so the wording and the conditions are tested
// apart from the arithmetic that normally produces them.
TEST(CapabilityTest, AnAlarmIsALowCpkOrADriftTowardALimit) {
  Capability low;
  low.n = 30;
  low.cpk = 1.2;
  Capability good;
  good.n = 30;
  good.cpk = 1.5;
  const Drift up{DriftRule::kSameSide, 1, 8};
  const Drift down{DriftRule::kTrend, -1, 6};
  const Limits both{0.0, 1.0};
  const Limits high_only{std::nullopt, 1.0};
  EXPECT_EQ(AlarmText(low, {}, both), "Cpk 1.20 below 1.33");
  EXPECT_EQ(AlarmText(good, {}, both), "");
  // The comparison is strict: a Cpk equal to the threshold raises no alarm.
  good.cpk = 1.33;
  EXPECT_EQ(AlarmText(good, {}, both), "");
  EXPECT_EQ(AlarmText(good, up, both), "8 in a row above the mean, toward the high limit");
  EXPECT_EQ(AlarmText(good, down, both), "6 in a row falling, toward the low limit");
  // A downward drift with no low limit has nothing to run into, so it stays silent.
  EXPECT_EQ(AlarmText(good, down, high_only), "");
  // With both causes present the Cpk comes first and a semicolon separates them.
  EXPECT_EQ(AlarmText(low, up, high_only),
            "Cpk 1.20 below 1.33; 8 in a row above the mean, toward the high limit");
  // A missing Cpk is not a low one, so a measurement without figures raises no alarm.
  EXPECT_EQ(AlarmText(Capability{}, {}, both), "");
}

}  // namespace
}  // namespace tktest
