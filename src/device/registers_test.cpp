/*
 * Checks the one-register helpers and the analog-input setup frame against a scripted device,
 * comparing the address, register count and raw bytes of what was sent. Each helper is called
 * through the bench's handle, and the logged request is then taken out and examined, which also
 * empties the log for the next call. Reads are fed from register values set beforehand. The range
 * table and the item builder are checked without a device.
 */
#include "device/registers.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::DeviceBench;
using Entry = testing_support::ScriptedZ5::Item;
using Bytes = std::vector<uint8_t>;

// Gives the bytes in the order they travel, high byte first, so 0x12345678 becomes 12 34 56 78.
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

class RegistersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, bench_.open_result()); }

  // The single request sent since the last call, as its entries.
  std::vector<Entry> OnlyRequest() {
    auto& requests = bench_.device().requests;
    EXPECT_EQ(1u, requests.size());
    // The EXPECT above does not end the function, so an empty log must be handled before
    // requests[0] is used. The entries are copied because the clear below would destroy them.
    std::vector<Entry> entries = requests.empty() ? std::vector<Entry>{} : requests[0].entries;
    requests.clear();
    return entries;
  }

  DeviceBench bench_;
};

TEST_F(RegistersTest, WritesSendOneEntryWithTheValuesBits) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and helpers with
    // different value types fit in one table.
    int (*write)(DeviceHandle);
    int address;
    int count;
    Bytes data;
  };
  const Case cases[] = {
      {"u16", [](DeviceHandle h) { return WriteU16Register(h, 30014, 1); }, 30014, 1, {0, 1}},
      {"u32",
       [](DeviceHandle h) { return WriteU32Register(h, 61800, 0x12345678); },
       61800,
       2,
       {0x12, 0x34, 0x56, 0x78}},
      {"float",
       [](DeviceHandle h) { return WriteFloatRegister(h, 5000, 1.0f); },
       5000,
       2,
       {0x3F, 0x80, 0, 0}},
      {"2005 low half",
       [](DeviceHandle h) { return WriteRegister2005(h, 0x12345); },
       2005,
       1,
       {0x23, 0x45}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, c.write(bench_.handle())) << c.what;
    std::vector<Entry> entries = OnlyRequest();
    ASSERT_EQ(1u, entries.size()) << c.what;
    EXPECT_TRUE(entries[0].write) << c.what;
    EXPECT_EQ(c.address, entries[0].address) << c.what;
    EXPECT_EQ(c.count, entries[0].count) << c.what;
    EXPECT_EQ(c.data, entries[0].data) << c.what;
  }
}

TEST_F(RegistersTest, ReadsDecodeTwoRegisters) {
  // The first register of a pair is the high half: 0x3F80 and 0x0000 form 0x3F800000, which is
  // 1.0f, and 0x0001 with 0x86A0 forms 0x000186A0, which is 100000.
  bench_.device().registers = {{60004, 0x3F80}, {60005, 0x0000}, {50100, 0x0001}, {50101, 0x86A0}};
  float f = 0;
  ASSERT_EQ(0, ReadFloatRegister(bench_.handle(), 60004, &f));
  EXPECT_EQ(1.0f, f);
  std::vector<Entry> entries = OnlyRequest();
  ASSERT_EQ(1u, entries.size());
  EXPECT_FALSE(entries[0].write);
  EXPECT_EQ(60004, entries[0].address);
  EXPECT_EQ(2, entries[0].count);

  uint32_t u = 0;
  ASSERT_EQ(0, ReadU32Register(bench_.handle(), 50100, &u));
  EXPECT_EQ(100000u, u);
}

TEST_F(RegistersTest, ErrorsComeBackUnchanged) {
  bench_.device().fail_request = 0;
  // A recognisable start value shows that a failed read leaves the caller's variable alone.
  uint32_t u = 77;
  EXPECT_EQ(TKM_errDeviceExceptionBase + 4, ReadU32Register(bench_.handle(), 1, &u));
  EXPECT_EQ(77u, u);
  // Handle 0 was never opened; the library's own code must come through the helpers unaltered.
  EXPECT_EQ(TKM_errBadHandle, WriteU16Register(0, 1, 1));
  EXPECT_EQ(TKM_errBadHandle, WriteFloatRegister(0, 1, 1.0f));
}

TEST_F(RegistersTest, ConfigureAnalogInputWritesTheFourSetupRegistersInOneFrame) {
  struct Case {
    int input, range, resolution, negative, settling;
    float range_value;
  };
  // The rows use all four range indexes and both single-ended (199) and paired negative inputs.
  // Input 13 with range 3 must send 0.009f to 40026 and the other three values to 41513, 42013 and
  // 41013.
  const Case cases[] = {
      {8, 1, 12, 9, 0, 0.9f},
      {0, 0, 8, 199, 5, 9.9f},
      {3, 2, 1, 199, 0, 0.09f},
      {13, 3, 4, 2, 7, 0.009f},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, ConfigureAnalogInput(bench_.handle(), c.input, c.range, c.resolution, c.negative,
                                      c.settling));
    std::vector<Entry> e = OnlyRequest();
    ASSERT_EQ(4u, e.size());
    EXPECT_EQ(40000 + 2 * c.input, e[0].address);
    EXPECT_EQ(2, e[0].count);
    // Comparing the float's bit pattern catches a value that was rounded or converted to an
    // integer on the way, which a tolerance could hide.
    EXPECT_EQ(Be32(std::bit_cast<uint32_t>(c.range_value)), e[0].data);
    EXPECT_EQ(41500 + c.input, e[1].address);
    EXPECT_EQ((Bytes{0, static_cast<uint8_t>(c.resolution)}), e[1].data);
    EXPECT_EQ(42000 + c.input, e[2].address);
    EXPECT_EQ((Bytes{0, static_cast<uint8_t>(c.settling)}), e[2].data);
    EXPECT_EQ(41000 + c.input, e[3].address);
    EXPECT_EQ((Bytes{0, static_cast<uint8_t>(c.negative)}), e[3].data);
    for (const Entry& entry : e) EXPECT_TRUE(entry.write);
    for (int k = 1; k < 4; ++k) EXPECT_EQ(1, e[k].count);
  }
}

TEST(AnalogRangeTest, RangesLieJustBelowTheDecades) {
  const float decades[] = {10.0f, 1.0f, 0.1f, 0.01f};
  for (int k = 0; k < 4; ++k) {
    EXPECT_LT(AnalogRangeValue(k), decades[k]);
    // The lower bound keeps each range close to its decade: index 0 must lie between 8.5 and 10,
    // which 9.9 does.
    EXPECT_GT(AnalogRangeValue(k), decades[k] * 0.85f);
  }
  EXPECT_EQ(9.9f, AnalogRangeValue(0));
  EXPECT_EQ(0.009f, AnalogRangeValue(3));

  AnalogInputSetup setup;
  setup.input = 8;
  setup.range_index = 1;
  RegItem items[4];
  MakeAnalogInputSetupItems(setup, items);
  EXPECT_EQ(0.9f, items[0].f32()[0]);
  EXPECT_EQ(40016, items[0].address);
  EXPECT_EQ(41508, items[1].address);
  EXPECT_EQ(42008, items[2].address);
  EXPECT_EQ(41008, items[3].address);
  // The negative input was not set above, so this checks that the struct's single-ended default
  // reaches the frame.
  EXPECT_EQ(199, items[3].u16()[0]);
}

}  // namespace
}  // namespace z5
