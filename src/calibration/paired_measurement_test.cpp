// The statistics of the paired measurements.

#include "calibration/paired_measurement.h"

#include <gtest/gtest.h>

#include <cmath>

namespace z5 {
namespace {

TEST(MeanAndPeakToPeakTest, CodesAreUnsigned) {
  const uint32_t codes[] = {0xFFFFFFFFu, 1u};
  double p2p = -1;
  EXPECT_DOUBLE_EQ(MeanAndPeakToPeak(codes, 2, &p2p), 2147483648.0);
  EXPECT_DOUBLE_EQ(p2p, 4294967294.0);
}

TEST(MeanAndPeakToPeakTest, ReadingsAndVolts) {
  const double readings[] = {8.0001, 7.9999, 8.0, 8.0};
  double p2p = -1;
  EXPECT_NEAR(MeanAndPeakToPeak(readings, 4, &p2p), 8.0, 1e-12);
  EXPECT_NEAR(p2p, 0.0002, 1e-12);

  // The first element is the starting minimum and maximum, wherever the extremes lie.
  const float volts[] = {0.5f, -1.25f, 2.0f, 0.75f};
  EXPECT_DOUBLE_EQ(MeanAndPeakToPeak(volts, 4, &p2p), 0.5);
  EXPECT_DOUBLE_EQ(p2p, 3.25);
  EXPECT_DOUBLE_EQ(MeanAndPeakToPeak(volts, 1, &p2p), 0.5);
  EXPECT_DOUBLE_EQ(p2p, 0.0);
}

TEST(MeanAndPeakToPeakTest, SumsInDoublePrecision) {
  // 16777216 + 1 is not a float; the mean of 4096 such codes needs the double sum.
  uint32_t codes[4096];
  for (uint32_t& c : codes) c = 16777217u;
  double p2p = -1;
  EXPECT_DOUBLE_EQ(MeanAndPeakToPeak(codes, 4096, &p2p), 16777217.0);
  float volts[3] = {16777216.0f, 1.0f, 1.0f};
  EXPECT_DOUBLE_EQ(MeanAndPeakToPeak(volts, 3, &p2p), 16777218.0 / 3.0);
}

TEST(MeanAndPeakToPeakTest, NoValuesGiveNotANumberAndNoSpread) {
  double p2p = -1;
  EXPECT_TRUE(std::isnan(MeanAndPeakToPeak(static_cast<const double*>(nullptr), 0, &p2p)));
  EXPECT_EQ(p2p, 0.0);
  p2p = -1;
  EXPECT_TRUE(std::isnan(MeanAndPeakToPeak(static_cast<const uint32_t*>(nullptr), 0, &p2p)));
  EXPECT_EQ(p2p, 0.0);
  p2p = -1;
  EXPECT_TRUE(std::isnan(MeanAndPeakToPeak(static_cast<const float*>(nullptr), 0, &p2p)));
  EXPECT_EQ(p2p, 0.0);
}

}  // namespace
}  // namespace z5
