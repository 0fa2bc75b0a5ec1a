/*
 * Drives the stream through the device's register interface, as a station would: write the
 * settings, start, move the clock, read blocks. The fixture owns a device whose clock is the
 * variable now_, so time passes only when a test assigns it and the scan counts are exact. Make
 * builds a new device from a scenario text, which is how tests switch faults on. Each input is
 * held at its own voltage, so a value in a block shows which input it came from.
 */
#include "sim/stream_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/analog_front_end.h"
#include "sim/device.h"
#include "sim/scenario.h"

namespace sim {
namespace {

struct Block {
  int rc = 0;
  uint32_t n = 0;
  uint32_t waiting = 0;
  std::vector<float> values;  // the n values, or as many as the block holds
};

class StreamModelTest : public ::testing::Test {
 protected:
  // SetUp calls this with an empty scenario; a test calls it again to replace the device, which
  // drops all settings and any running stream.
  void Make(const std::string& scenario_json = "{}") {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(ParseScenario(scenario_json, "(test)", &scenario, &error)) << error;
    device_ = std::make_unique<Z5Device>(
        scenario, [this] { return now_; }, 1767225600);
    InstallAnalogFrontEnd(device_.get());
    ASSERT_NE(InstallStreamModel(device_.get(), &error), nullptr) << error;
    // Input 0 gives 0.5 V, input 1 gives 0.75 V and input 15 gives 4.25 V. Distinct levels expose
    // a wrong order, and all of them stay below the 10 V clipping.
    for (int input = 0; input < Z5Device::kAnalogInputs; ++input) {
      device_->SetAnalogNode(input, [input] { return 0.5 + 0.25 * input; });
    }
  }
  void SetUp() override { Make(); }

  // Registers carry the high byte first, so the value is split by hand whatever the host's byte
  // order.
  int Write32(uint16_t address, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return device_->WriteItem(Interface::kEthernet, address, 2, b);
  }
  int WriteFloat(uint16_t address, float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    return Write32(address, bits);
  }
  // The stream check's settings: rate, list length and the list itself.
  int Configure(float rate, const std::vector<uint32_t>& list) {
    int rc = WriteFloat(4002, rate);
    if (rc == 0) rc = Write32(4004, static_cast<uint32_t>(list.size()));
    for (size_t k = 0; rc == 0 && k < list.size(); ++k) {
      rc = Write32(static_cast<uint16_t>(4100 + 2 * k), list[k]);
    }
    return rc;
  }
  Block Read(uint16_t registers = 204) {
    // Filled with 0xEE so that bytes the model failed to write do not pass for zeros.
    std::vector<uint8_t> data(2u * registers, 0xEE);
    Block b;
    b.rc = device_->ReadItem(Interface::kEthernet, 4500, registers, data.data());
    if (b.rc != 0) return b;
    auto be32 = [&](size_t at) {
      return static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 |
             data[at + 3];
    };
    b.n = be32(0);
    b.waiting = be32(4);
    // The second condition matters when a block claims too much: 204 registers are 408 bytes and
    // hold 100 values, so a claim of 120 ends there.
    for (size_t i = 0; i < b.n && 8 + 4 * i + 4 <= data.size(); ++i) {
      const uint32_t bits = be32(8 + 4 * i);
      float f;
      std::memcpy(&f, &bits, 4);
      b.values.push_back(f);
    }
    return b;
  }

  // Milliseconds. Declared before device_, so it outlives the device whose clock reads it.
  uint64_t now_ = 0;
  std::unique_ptr<Z5Device> device_;
};

TEST_F(StreamModelTest, WholeScansByElapsedTimeWithTheInputsValues) {
  ASSERT_EQ(Configure(1000.0f, {0, 1, 2, 15}), 0);
  now_ = 1000;
  ASSERT_EQ(Write32(4990, 0), 0);
  Block b = Read();
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.n, 0u) << "nothing before the first scan time";

  now_ = 1010;  // 10 scans at 1000 scans per second
  b = Read();
  ASSERT_EQ(b.n, 40u);
  EXPECT_EQ(b.waiting, 0u);
  for (size_t k = 0; k < b.n; ++k) {
    const int inputs[4] = {0, 1, 2, 15};
    EXPECT_FLOAT_EQ(b.values[k], 0.5f + 0.25f * static_cast<float>(inputs[k % 4])) << k;
  }

  now_ = 1110;  // 100 more scans wait; a block carries at most 100 values
  // 100 scans of 4 inputs are 400 values: one block takes 25 scans and leaves 300.
  b = Read();
  EXPECT_EQ(b.n, 100u);
  EXPECT_EQ(b.waiting, 300u);
  b = Read(20);  // 40 bytes: room for 8 values, two scans
  EXPECT_EQ(b.n, 8u);
  EXPECT_EQ(b.waiting, 292u);

  // Inputs 0 and 1 measured against each other, and a level beyond the converter's range.
  uint8_t one[2] = {0, 1};
  ASSERT_EQ(device_->WriteItem(Interface::kUsb, 41000, 1, one), 0);
  device_->SetAnalogNode(2, [] { return 12.0; });
  // These scans were due before the changes above, yet they show the new voltages, because inputs
  // are measured on readout. Input 0 against input 1 is 0.5 - 0.75 = -0.25 V, and 12 V is clipped
  // to 10 V.
  b = Read();
  EXPECT_FLOAT_EQ(b.values[0], -0.25f);
  EXPECT_FLOAT_EQ(b.values[2], 10.0f);

  ASSERT_EQ(Write32(4992, 0), 0);
  EXPECT_EQ(Read().rc, kIllegalValue) << "no stream runs";
}

// The settings are stored as written, so Configure succeeds even with bad values and the refusal
// comes from the start. The read after it shows that no stream was left running.
TEST_F(StreamModelTest, UnusableSettingsAreRefusedAtTheStart) {
  struct Case {
    const char* what;
    float rate;
    std::vector<uint32_t> list;
  };
  for (const Case& c : {Case{"no rate", 0.0f, {0, 1}}, Case{"not a number", NAN, {0, 1}},
                        Case{"too fast", 200000.0f, {0}}, Case{"empty list", 1000.0f, {}},
                        Case{"no such input", 1000.0f, {0, 32}}}) {
    SCOPED_TRACE(c.what);
    Make();
    ASSERT_EQ(Configure(c.rate, c.list), 0);
    EXPECT_EQ(Write32(4990, 0), kIllegalValue);
    EXPECT_EQ(Read().rc, kIllegalValue);
  }
  uint8_t b[8] = {};
  // A block can be read only from its first register, and two registers are 4 bytes, less than the
  // 8-byte header. Both give an address error although no stream runs, since the address is
  // checked first.
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 4502, 2, b), kIllegalAddress);
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 4500, 2, b), kIllegalAddress) << "no header room";
}

TEST_F(StreamModelTest, AReaderThatFallsBehindLosesTheOldestScans) {
  ASSERT_EQ(Configure(1000.0f, {0, 1, 2, 15}), 0);
  ASSERT_EQ(Write32(4990, 0), 0);
  now_ = 10000;  // 10000 scans made, 4096 (16384 values) kept
  Block b = Read();
  EXPECT_EQ(b.n, 100u);
  EXPECT_EQ(b.waiting, 16384u - 100u);
  // Taken after the read, because losses are counted only then: 10000 - 4096 = 5904.
  const std::string state = device_->StateJson();
  EXPECT_NE(state.find("\"scans_lost\": 5904"), std::string::npos) << state;
}

// With a stall at 50 ms only 50 scans, or 200 values, ever exist. At 40 ms 160 wait and come as
// 100 and 60; the remaining 40 follow later, however far the clock has moved.
TEST_F(StreamModelTest, FaultsStallingAndClaimingTooMuch) {
  Make(R"({"stream": {"stall_after_ms": 50}})");
  ASSERT_EQ(Configure(1000.0f, {0, 1, 2, 15}), 0);
  ASSERT_EQ(Write32(4990, 0), 0);
  now_ = 40;
  EXPECT_EQ(Read().n, 100u);
  EXPECT_EQ(Read().n, 60u);
  now_ = 5000;
  EXPECT_EQ(Read().n, 40u) << "the last scans before the stall";
  EXPECT_EQ(Read().n, 0u);

  Make(R"({"stream": {"block_claims_values": 120}})");
  ASSERT_EQ(Configure(1000.0f, {0, 1, 2, 15}), 0);
  ASSERT_EQ(Write32(4990, 0), 0);
  EXPECT_EQ(Read().n, 0u) << "an empty block claims nothing";
  now_ = 10;
  Block b = Read();
  EXPECT_EQ(b.n, 120u);

  std::string error;
  StreamScenario s;
  // A misspelt fault is refused by name, so a scenario cannot silently run without it.
  EXPECT_FALSE(ParseStreamScenario(nlohmann::json::parse(R"({"stall": 1})"), &s, &error));
  EXPECT_EQ(error, "stream.stall: unknown field");
}

// The boot hook clears running_, so the read is refused instead of giving scans of the earlier
// stream.
TEST_F(StreamModelTest, ARestartEndsTheStream) {
  ASSERT_EQ(Configure(1000.0f, {0}), 0);
  ASSERT_EQ(Write32(4990, 0), 0);
  device_->Restart(100);
  now_ = 100;
  EXPECT_EQ(Read().rc, kIllegalValue);
}

}  // namespace
}  // namespace sim
