// The simulated jig through the device's item interface: the I2C engine and the jig memory,
// the DACs and the constants they convert with, the digital lines' registers and the internal
// temperature reading.

#include "sim/jig_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/z5_constants.h"
#include "sim/analog_front_end.h"
#include "sim/cal_record.h"
#include "sim/device.h"
#include "sim/dio_model.h"

namespace sim {
namespace {

class JigModelTest : public ::testing::Test {
 protected:
  void Make(const std::string& json = "{}") {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(ParseScenario(json, "jig.json", &scenario, &error)) << error;
    device_ = std::make_unique<Z5Device>(
        scenario, [this] { return now_; }, 1767225600);
    InstallAnalogFrontEnd(device_.get());
    jig_ = InstallJigModel(device_.get());
  }
  void SetUp() override { Make(); }

  int Write(uint16_t address, std::vector<uint16_t> values) {
    std::vector<uint8_t> b;
    for (uint16_t v : values) {
      b.push_back(static_cast<uint8_t>(v >> 8));
      b.push_back(static_cast<uint8_t>(v));
    }
    return device_->WriteItem(Interface::kUsb, address, static_cast<uint16_t>(values.size()),
                              b.data());
  }
  int WriteFloat(uint16_t address, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return Write(address, {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits)});
  }
  std::vector<uint8_t> Read(uint16_t address, uint16_t count, int* rc = nullptr) {
    std::vector<uint8_t> b(2u * count);
    const int result = device_->ReadItem(Interface::kUsb, address, count, b.data());
    if (rc != nullptr) *rc = result;
    return b;
  }
  uint16_t Read16(uint16_t address) {
    const auto b = Read(address, 1);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }
  float ReadFloat(uint16_t address) {
    const auto b = Read(address, 2);
    const uint32_t bits = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // The station's setup of a 32-byte read from bus address `address`, data on `data_line`.
  int StartRead(uint16_t address = 0x50, uint16_t received = 32, uint16_t data_line = 7) {
    return Write(5100, {data_line, 6, 0, 0, address, 0, 0, 0, 1, received, 0});
  }

  uint64_t now_ = 0;
  std::unique_ptr<Z5Device> device_;
  std::shared_ptr<JigModel> jig_;
};

TEST_F(JigModelTest, MemoryReadsBackThroughTheI2cEngine) {
  ASSERT_EQ(StartRead(), 0);
  const auto record = Read(5150, 18);
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 0}));  // acknowledged
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()),
            std::vector<uint8_t>(jig_->memory(), jig_->memory() + 32));
  EXPECT_EQ(record[5], 3);  // code
  EXPECT_EQ(record[6], 0);  // type, big-endian
  EXPECT_EQ(record[7], 6);
  float shunt;
  const uint32_t bits =
      static_cast<uint32_t>(record[28]) << 24 | record[29] << 16 | record[30] << 8 | record[31];
  std::memcpy(&shunt, &bits, 4);
  EXPECT_EQ(shunt, kJigShuntOhms);

  // The first byte sent is the memory address read from.
  ASSERT_EQ(Write(5120, {0x0400}), 0);
  ASSERT_EQ(StartRead(), 0);
  const auto later = Read(5154, 1);
  EXPECT_EQ(later[0], jig_->memory()[4]);
}

TEST_F(JigModelTest, NobodyAnswersAWrongAddressALineOrAMissingJig) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    if (variant == 2) Make(R"({"jig": false})");
    ASSERT_EQ(variant == 0   ? StartRead(0x51)
              : variant == 1 ? StartRead(0x50, 32, 5)
                             : StartRead(),
              0);
    const auto record = Read(5150, 18);
    EXPECT_EQ(record[3], 1);
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()),
              std::vector<uint8_t>(32, 0xFF));
  }
  // More than 32 bytes cannot be received.
  EXPECT_EQ(StartRead(0x50, 33), kIllegalValue);
}

TEST_F(JigModelTest, DacCodesAndVoltages) {
  const DacUnit unit = jig_->dac_unit(0);
  EXPECT_NEAR(unit.slope, 13200, 13200 * 0.001);
  EXPECT_NEAR(unit.offset, 100, 2);
  ASSERT_EQ(Write(51000, {0, 0x2000}), 0);
  EXPECT_DOUBLE_EQ(device_->AnalogNodeVolts(0), (0x2000 - unit.offset) / unit.slope);
  EXPECT_EQ(device_->U32(51000), 0x2000u);
  // Codes are 16 bits; a larger one is refused and changes nothing.
  EXPECT_EQ(Write(51000, {1, 0}), kIllegalValue);
  EXPECT_EQ(device_->U32(51000), 0x2000u);
  // A voltage is converted with the nominal constants while the record is blank...
  ASSERT_EQ(WriteFloat(1002, 4.0f), 0);
  EXPECT_EQ(device_->U32(51002), 52900u);
  EXPECT_EQ(ReadFloat(1002), 4.0f);
  EXPECT_EQ(WriteFloat(1002, NAN), kIllegalValue);
  // ... and with the record's own once there is one.
  std::string record = BuildCalRecord(false, false);
  const float dac1[2] = {13000.0f, 50.0f};
  for (int k = 0; k < 2; ++k) {
    uint32_t bits;
    std::memcpy(&bits, &dac1[k], 4);
    for (int b = 0; b < 4; ++b) {
      record[static_cast<size_t>(4 * (34 + k) + b)] = static_cast<char>(bits >> (24 - 8 * b));
    }
  }
  device_->flash().Load(z5::CalibrationPageAddress, record);
  ASSERT_EQ(WriteFloat(1002, 4.0f), 0);
  EXPECT_EQ(device_->U32(51002), 52050u);
  // Below its offset a DAC gives 0 V, not a negative voltage.
  ASSERT_EQ(Write(51000, {0, 0}), 0);
  EXPECT_EQ(device_->AnalogNodeVolts(0), 0.0);
  // A restart returns the DACs to code 0.
  ASSERT_EQ(Write(51002, {0, 0xC000}), 0);
  device_->Restart(10);
  device_->FinishRestart();
  EXPECT_EQ(device_->U32(51002), 0u);
}

TEST_F(JigModelTest, ACalibratedUnitsRecordHoldsItsOwnDacConstants) {
  Make(R"({"calibration": "good"})");
  const auto slots = DecodeCalRecord(device_->flash().ReadString(z5::CalibrationPageAddress, 256));
  EXPECT_EQ(slots[32], static_cast<float>(jig_->dac_unit(0).slope));
  EXPECT_EQ(slots[33], static_cast<float>(jig_->dac_unit(0).offset));
  EXPECT_EQ(slots[34], static_cast<float>(jig_->dac_unit(1).slope));
  EXPECT_EQ(slots[35], static_cast<float>(jig_->dac_unit(1).offset));
  // Written 4 V, DAC1 gives 4 V within a code.
  ASSERT_EQ(WriteFloat(1002, 4.0f), 0);
  EXPECT_NEAR(device_->AnalogNodeVolts(1), 4.0, 1.0 / 13000);
}

TEST_F(JigModelTest, DeadDacAndNoJig) {
  Make(R"({"faults": {"dead_dac": 1}})");
  ASSERT_EQ(Write(51000, {0, 0xC000, 0, 0xC000}), 0);
  EXPECT_GT(device_->AnalogNodeVolts(0), 3.6);
  EXPECT_EQ(device_->AnalogNodeVolts(1), 0.0);
  Make(R"({"jig": false})");
  ASSERT_EQ(Write(51000, {0, 0xC000}), 0);
  EXPECT_EQ(device_->AnalogNodeVolts(0), 0.0);
  EXPECT_EQ(device_->AnalogNodeVolts(6), 0.0);
}

TEST_F(JigModelTest, DigitalLineRegisters) {
  Make(R"({"jig": false})");
  // Power-up: inputs on their pull-ups, nothing inhibited.
  EXPECT_EQ(Read(2500, 4), (std::vector<uint8_t>{0, 0xFF, 0, 0xFF, 0, 0x0F, 0, 0x07}));
  // An inhibited line ignores the group's state and direction writes.
  ASSERT_EQ(Write(2701, {0x01}), 0);
  ASSERT_EQ(Write(2501, {0}), 0);
  ASSERT_EQ(Write(2601, {0xFF}), 0);
  EXPECT_EQ(Read16(2601), 0xFE);
  EXPECT_EQ(Read16(2501), 0x01);
  // The latch written while a line is an input is its level once it becomes an output.
  ASSERT_EQ(Write(2701, {0}), 0);
  ASSERT_EQ(Write(2602, {0}), 0);
  ASSERT_EQ(Write(2502, {0x0A}), 0);
  EXPECT_EQ(Read16(2502), 0x0F);
  ASSERT_EQ(Write(2602, {0xFF}), 0);
  EXPECT_EQ(Read16(2502), 0x0A);
  // Register 2000 + n drives line n alone, inhibited or not, and reads its level.
  ASSERT_EQ(Write(2703, {0x07}), 0);
  ASSERT_EQ(Write(2021, {0}), 0);
  EXPECT_EQ(Read16(2503), 0x05);
  EXPECT_EQ(Read16(2021), 0);
  EXPECT_EQ(Read16(2020), 1);
  // A group block stops at group 3.
  int rc = 0;
  Read(2502, 3, &rc);
  EXPECT_EQ(rc, kIllegalAddress);
  // A restart returns every line to power-up.
  device_->Restart(10);
  device_->FinishRestart();
  EXPECT_EQ(Read(2500, 4), (std::vector<uint8_t>{0, 0xFF, 0, 0xFF, 0, 0x0F, 0, 0x07}));
  EXPECT_EQ(Read16(2703), 0);
}

TEST_F(JigModelTest, JigWiringAndShorts) {
  // Code 3 strapped on DIO 0-4 (lines 2-4 tied low); M0 shorted to DIO 0.
  Make(R"({"faults": {"dio_shorts": [[20, 0]]}})");
  EXPECT_EQ(Read16(2500), 0xE3);
  ASSERT_EQ(Write(2021, {0}), 0);  // M1 low takes the M net and DIO 0 with it
  EXPECT_EQ(Read16(2500), 0xE2);
  EXPECT_EQ(Read16(2503), 0x00);
  ASSERT_EQ(Write(2008, {0}), 0);  // E0 low takes E1; E7 is tied low
  EXPECT_EQ(Read16(2501), 0x7C);
}

TEST_F(JigModelTest, InternalTemperatureReadsInKelvin) {
  Make(R"({"jig": {"ambient_k": 295}})");
  EXPECT_NEAR(ReadFloat(28), 298.0, 1e-3);  // the device runs 3 K above the jig's air
  Make(R"({"faults": {"device_temp_k": 320}})");
  EXPECT_NEAR(ReadFloat(28), 320.0, 1e-3);
  // The device converts with its record's temperature constants.
  std::string record = BuildCalRecord(false, false);
  const float offset = 470.0f;
  uint32_t bits;
  std::memcpy(&bits, &offset, 4);
  for (int b = 0; b < 4; ++b)
    record[static_cast<size_t>(4 * 37 + b)] = static_cast<char>(bits >> (24 - 8 * b));
  device_->flash().Load(z5::CalibrationPageAddress, record);
  EXPECT_NEAR(ReadFloat(28), 320.0 + (470.0 - 465.129215), 1e-2);
}

}  // namespace
}  // namespace sim
