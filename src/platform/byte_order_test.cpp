#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>

namespace z5 {
namespace {

// Each helper against the byte layout it must produce, and back.
TEST(ByteOrderTest, PutsAndGetsTheLayoutOfEachOrder) {
  uint8_t b[4] = {};
  PutBe16(b, 0x1234);
  EXPECT_EQ(std::memcmp(b, "\x12\x34", 2), 0);
  EXPECT_EQ(GetBe16(b), 0x1234);

  PutBe32(b, 0x12345678);
  EXPECT_EQ(std::memcmp(b, "\x12\x34\x56\x78", 4), 0);
  EXPECT_EQ(GetBe32(b), 0x12345678u);
  EXPECT_EQ(GetLe32(b), 0x78563412u);

  PutLe32(b, 0x12345678);
  EXPECT_EQ(std::memcmp(b, "\x78\x56\x34\x12", 4), 0);
  EXPECT_EQ(GetLe32(b), 0x12345678u);

  // High bits are not lost to sign extension.
  const uint8_t high[4] = {0xFF, 0xFE, 0x80, 0x81};
  EXPECT_EQ(GetBe16(high), 0xFFFE);
  EXPECT_EQ(GetBe32(high), 0xFFFE8081u);
  EXPECT_EQ(GetLe32(high), 0x8180FEFFu);
}

TEST(ByteOrderTest, FloatsTravelAsTheirBitsBigEndianFirst) {
  uint8_t b[4] = {};
  PutBeFloat(b, 1.0f);
  EXPECT_EQ(std::memcmp(b, "\x3F\x80\x00\x00", 4), 0);
  const uint8_t minus_ten[4] = {0xC1, 0x20, 0x00, 0x00};
  EXPECT_EQ(GetBeFloat(minus_ten), -10.0f);
  // A NaN keeps its payload bits.
  const uint8_t nan[4] = {0x7F, 0xC0, 0x12, 0x34};
  PutBeFloat(b, GetBeFloat(nan));
  EXPECT_EQ(std::memcmp(b, nan, 4), 0);
}

}  // namespace
}  // namespace z5
