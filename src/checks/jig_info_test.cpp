// "Read Test Jig Info" against a scripted device: the one frame it sends, how it decodes the
// record and judges code and type, and what a failed transaction leaves in the context.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5Test;

void PutFloat(uint8_t* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
}

class JigInfoTest : public ScriptedZ5Test {
 protected:
  // A jig record with the given code and type bytes, and the code lines register.
  void Jig(uint8_t code, uint8_t type_high, uint8_t type_low, uint16_t lines) {
    uint8_t record[36] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    record[5] = code;
    record[6] = type_high;
    record[7] = type_low;
    const float constants[7] = {4.125f, 4.0625f, 5000.5f, 7.0f, 100000.25f, 0.1f, 1.0e6f};
    for (int i = 0; i < 7; ++i) PutFloat(record + 8 + 4 * i, constants[i]);
    device_.SetBytes(5150, record, 36);
    device_.SetU16(2500, lines);
  }
};

TEST_F(JigInfoTest, JudgesCodeLinesThenType) {
  const struct {
    uint8_t code;
    uint8_t type_high;
    uint8_t type_low;
    uint16_t lines;
    int el;
    const char* msg;
  } cases[] = {
      {3, 0, 6, 0x0023, kPassed, "Jig found: (6,3,3)"},
      {3, 0, 6, 0x0004, kFatal, "Code mismatch: (6,3,4)"},
      {3, 1, 6, 0x0003, kFatal, "Wrong Jig Type: (262,3,3)"},
      // The code is checked before the type.
      {3, 0, 5, 0x0004, kFatal, "Code mismatch: (5,3,4)"},
      // Only the low five bits are code lines.
      {31, 0, 6, 0xFFFF, kPassed, "Jig found: (6,31,31)"},
      {0, 0, 6, 0xFFE0, kPassed, "Jig found: (6,0,0)"},
      // A code above 31 can never match five lines.
      {35, 0, 6, 0x0003, kFatal, "Code mismatch: (6,35,3)"},
      // An erased memory, as a bus with nothing on it reads.
      {0xFF, 0xFF, 0xFF, 0x00FF, kFatal, "Code mismatch: (65535,255,31)"},
  };
  OpenDevice();
  for (const auto& c : cases) {
    Jig(c.code, c.type_high, c.type_low, c.lines);
    ctx_.EL = kNotRun;
    ctx_.JigRShunt = -1;
    TestReadJigInfo(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el) << c.msg;
    EXPECT_STREQ(ctx_.Msg, c.msg);
    EXPECT_EQ(ctx_.JigCode, c.code);
    EXPECT_EQ(ctx_.JigType, c.type_high * 256 + c.type_low);
    // The constants are kept whatever the verdict.
    EXPECT_EQ(ctx_.JigVmPlusScale, 4.125);
    EXPECT_EQ(ctx_.JigVmMinusScale, 4.0625);
    EXPECT_EQ(ctx_.JigR200uA, 5000.5);
    EXPECT_EQ(ctx_.JigR10uA, 100000.25);
    EXPECT_EQ(ctx_.JigRShunt, static_cast<double>(0.1f));
    EXPECT_EQ(ctx_.JigRBias, 1.0e6);
  }
}

TEST_F(JigInfoTest, SendsTheMemoryReadAndBothReadsInOneFrame) {
  Jig(3, 0, 6, 3);
  OpenDevice();
  TestReadJigInfo(&ctx_);
  ASSERT_EQ(device_.frames().size(), 1u);
  const auto frame = device_.frames()[0];
  ASSERT_EQ(frame.size(), 3u);
  EXPECT_TRUE(frame[0].write);
  EXPECT_EQ(frame[0].address, 5100);
  EXPECT_EQ(frame[0].count, 11);
  const std::vector<uint8_t> setup = {0x00, 0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x01, 0x00, 0x20, 0x00, 0x00};
  EXPECT_EQ(frame[0].data, setup);
  EXPECT_FALSE(frame[1].write);
  EXPECT_EQ(frame[1].address, 5150);
  EXPECT_EQ(frame[1].count, 18);
  EXPECT_FALSE(frame[2].write);
  EXPECT_EQ(frame[2].address, 2500);
  EXPECT_EQ(frame[2].count, 1);
}

TEST_F(JigInfoTest, FailedTransactionClearsIdentityAndKeepsConstants) {
  const struct {
    testing_support::ScriptedZ5::Fault fault;
    const char* msg;
  } cases[] = {
      {{.exception = 2}, "Comm Error: (1242)"},
      {{.drop = true}, "Comm Error: (1229)"},
  };
  Jig(3, 0, 6, 3);
  OpenDevice();
  for (const auto& c : cases) {
    device_.FailOn(5150, c.fault);
    ctx_.JigCode = 9;
    ctx_.JigType = 9;
    ctx_.JigRShunt = 0.5;
    ctx_.JigVmPlusScale = 2.0;
    EXPECT_EQ(TestReadJigInfo(&ctx_), 1);
    EXPECT_EQ(ctx_.EL, kFatal);
    EXPECT_STREQ(ctx_.Msg, c.msg);
    EXPECT_EQ(ctx_.JigCode, 0);
    EXPECT_EQ(ctx_.JigType, 0);
    EXPECT_EQ(ctx_.JigRShunt, 0.5);
    EXPECT_EQ(ctx_.JigVmPlusScale, 2.0);
  }
}

}  // namespace
}  // namespace z5
