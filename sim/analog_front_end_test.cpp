#include "sim/analog_front_end.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sim {
namespace {

class AnalogFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_unique<Z5Device>(
        Scenario(), [this] { return now_; }, 1767225600);
    InstallAnalogFrontEnd(device_.get());
  }
  float Reading(int input) {
    uint8_t b[4];
    EXPECT_EQ(device_->ReadItem(Interface::kUsb, static_cast<uint16_t>(2 * input), 2, b), 0);
    const uint32_t bits = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  uint32_t Raw(int input) {
    uint8_t b[4];
    EXPECT_EQ(device_->ReadItem(Interface::kUsb, static_cast<uint16_t>(50000 + 2 * input), 2, b),
              0);
    return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  }
  uint64_t now_ = 0;
  std::unique_ptr<Z5Device> device_;
};

TEST_F(AnalogFrontEndTest, ReadsNodeSingleEndedOrAgainstItsNegativeInput) {
  device_->SetAnalogNode(8, [] { return 2.5; });
  device_->SetAnalogNode(9, [] { return 0.5; });
  EXPECT_FLOAT_EQ(Reading(8), 2.5f);  // single-ended at power-up
  device_->SetReg(41008, 9);
  EXPECT_FLOAT_EQ(Reading(8), 2.0f);
  EXPECT_FLOAT_EQ(Reading(3), 0.0f);  // nothing drives it
}

TEST_F(AnalogFrontEndTest, ClipsAtTheRangeAndCodesAroundTheCenter) {
  device_->SetAnalogNode(0, [] { return 5.0; });
  device_->SetFloat(40000, 0.9f);
  EXPECT_FLOAT_EQ(Reading(0), 0.9f);
  device_->SetAnalogNode(1, [] { return 0.0; });
  EXPECT_EQ(Raw(1), static_cast<uint32_t>(256.0 * 33523.0));
  device_->SetAnalogNode(1, [] { return 1.0; });
  EXPECT_GT(Raw(1), static_cast<uint32_t>(256.0 * 33523.0));
}

TEST_F(AnalogFrontEndTest, RefusesHalfValuesAndInputsBeyondTheLast) {
  uint8_t b[4];
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 1, 2, b), kIllegalAddress);
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 0, 1, b), kIllegalAddress);
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 62, 2, b), 0);
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 64, 2, b), kIllegalAddress);
}

}  // namespace
}  // namespace sim
