// StreamCheck against the scripted device: the frames it sends, and blocks a healthy simulated
// device never gives (partial scans, a failed start).

#include "checks/stream_check.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::DeviceBench;
using testing_support::ScriptedZ5;

// Every read of the data register returns this block: n, 4 unused bytes, the values.
void PutBlock(ScriptedZ5* device, uint32_t n, const std::vector<float>& values) {
  std::vector<uint8_t> block(408, 0);
  PutBe32(block.data(), n);
  for (size_t i = 0; i < values.size(); ++i) PutBeFloat(block.data() + 8 + 4 * i, values[i]);
  device->SetBytes(4500, block.data(), static_cast<int>(block.size()));
}

TEST(StreamCheckTest, SendsTheDacCodesTheSettingsTheStartThenPollsAndStops) {
  DeviceBench bench;
  // Six values: one whole scan in the windows and two of a partial scan that are not judged.
  PutBlock(&bench.device(), 6, {0.62f, 3.75f, 0.0f, 0.0f, 99.0f, 99.0f});
  char text[201];
  EXPECT_EQ(StreamCheck(bench.handle(), text, sizeof text), 0);
  // 500 polls of 6 values: 3000 values are 750 whole scans.
  EXPECT_STREQ(text, "Passed 750 Stream Scans.");
  EXPECT_EQ(bench.env().NowMs(), 5000u);

  const auto& requests = bench.device().requests;
  ASSERT_EQ(requests.size(), 4u + 500u + 1u);
  struct Expected {
    int address;
    int count;
    uint32_t value;
  };
  auto check_write = [](const ScriptedZ5::Item& item, const Expected& e) {
    EXPECT_TRUE(item.write);
    EXPECT_EQ(item.address, e.address);
    EXPECT_EQ(item.count, e.count);
    EXPECT_EQ(item.U32(), e.value) << e.address;
  };
  check_write(requests[0].entries.at(0), {51000, 2, 0x2000});
  check_write(requests[1].entries.at(0), {51002, 2, 0xC000});
  const std::vector<ScriptedZ5::Item>& settings = requests[2].entries;
  ASSERT_EQ(settings.size(), 7u);
  const Expected order[] = {{4002, 2, std::bit_cast<uint32_t>(1000.0f)},
                            {4004, 2, 4},
                            {4014, 2, 0},
                            {4008, 2, std::bit_cast<uint32_t>(0.0f)},
                            {4012, 2, 2},
                            {4100, 8, 0},
                            {4016, 2, 16}};
  for (size_t i = 0; i < settings.size(); ++i) check_write(settings[i], order[i]);
  const std::vector<uint8_t>& list = settings[5].data;
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(GetBe32(&list[4]), 1u);
  EXPECT_EQ(GetBe32(&list[8]), 2u);
  EXPECT_EQ(GetBe32(&list[12]), 15u);
  check_write(requests[3].entries.at(0), {4990, 2, 0});
  for (size_t i = 4; i < 504; ++i) {
    ASSERT_EQ(requests[i].entries.size(), 1u);
    EXPECT_FALSE(requests[i].entries[0].write);
    EXPECT_EQ(requests[i].entries[0].address, 4500);
    EXPECT_EQ(requests[i].entries[0].count, 204);
  }
  check_write(requests[504].entries.at(0), {4992, 2, 0});
}

TEST(StreamCheckTest, BlocksThatEndTheCheck) {
  struct Case {
    const char* what;
    uint32_t n;
    std::vector<float> values;
    int result;
    const char* text;
    bool stopped;  // the last frame is the stop write
  };
  const Case cases[] = {
      {"a block claiming 101 values",
       101,
       {0.62f, 3.75f},
       kStreamBadBlock,
       "Bad Block Count: 101",
       true},
      {"the second scan's channel 1 is low",
       8,
       {0.62f, 3.75f, 0, 0, 0.62f, 3.69f, 0, 0},
       kStreamBadCh1,
       "Bad Value CH1: 3.690000",
       false},
      {"a full block of 100 values is taken", 100, std::vector<float>(100, 0.0f), kStreamBadCh0,
       "Bad Value CH0: 0.000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceBench bench;
    PutBlock(&bench.device(), c.n, c.values);
    char text[201];
    EXPECT_EQ(StreamCheck(bench.handle(), text, sizeof text), c.result);
    EXPECT_STREQ(text, c.text);
    const ScriptedZ5::Item& last = bench.device().requests.back().entries.at(0);
    EXPECT_EQ(last.write && last.address == 4992, c.stopped);
    EXPECT_EQ(bench.env().NowMs(), 10u) << "the first block ends it";
  }
}

TEST(StreamCheckTest, AFailedSetupWriteReturnsTheLibraryCodeWithoutText) {
  for (int address : {51000, 51002, 4002, 4990}) {
    SCOPED_TRACE(address);
    DeviceBench bench;
    bench.device().FailOn(address, {/*exception=*/3, /*drop=*/false});
    char text[201] = "old";
    EXPECT_EQ(StreamCheck(bench.handle(), text, sizeof text), TKM_errDeviceExceptionBase + 3);
    EXPECT_STREQ(text, "");
  }
}

// The windows of channels 0 and 1, as the factory's table has them (0.6 V to 0.65 V, 3.7 V to
// 3.8 V, inclusive): each edge read exactly and one float step outside; channels 2 and 3 are
// not judged.
TEST(StreamCheckTest, ChannelWindowsAtTheirEdges) {
  struct Case {
    float ch0;
    float ch1;
    int result;
  };
  const float kDown = -INFINITY;
  const float kUp = INFINITY;
  const Case cases[] = {
      {0.6f, 3.75f, 0},  {std::nextafter(0.6f, kDown), 3.75f, kStreamBadCh0},
      {0.65f, 3.75f, 0}, {std::nextafter(0.65f, kUp), 3.75f, kStreamBadCh0},
      {0.62f, 3.7f, 0},  {0.62f, std::nextafter(3.7f, kDown), kStreamBadCh1},
      {0.62f, 3.8f, 0},  {0.62f, std::nextafter(3.8f, kUp), kStreamBadCh1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ch0 << ", " << c.ch1);
    DeviceBench bench;
    PutBlock(&bench.device(), 4, {c.ch0, c.ch1, -50.0f, 50.0f});
    char text[201];
    EXPECT_EQ(StreamCheck(bench.handle(), text, sizeof text), c.result) << text;
  }
}

}  // namespace
}  // namespace z5
