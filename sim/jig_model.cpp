/*
 * Simulates the test jig and the device functions that work with it: two DACs, an I2C engine that
 * reads the jig's memory, the internal temperature sensor and the voltages on the analog inputs.
 * Register writes turn volts into codes with the constants in the calibration record, while
 * DacVolts turns codes back into volts with the unit's own constants, so a wrong record shows up
 * as a wrong output voltage. InstallJigModel builds the jig and registers its hooks, which share
 * ownership of it and so keep it alive.
 */
#include "sim/jig_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "device/z5_constants.h"
#include "sim/analog_front_end.h"
#include "sim/byte_order.h"
#include "sim/cal_record.h"
#include "sim/device.h"
#include "sim/dio_model.h"
#include "sim/register_map.h"

namespace sim {

namespace {

constexpr int kI2cMaxBytes = 32;
constexpr int kI2cDataLine = 7;
constexpr int kI2cClockLine = 6;

// The internal temperature sensor is analog input 14; its reading is that input's.
constexpr int kTemperatureInput = 14;
// Each input's reading is a float32 in two registers, so input 14 starts 28 registers after the
// base.
constexpr uint16_t kTemperatureReading = kAinReadingBase + 2 * kTemperatureInput;

constexpr uint32_t kMaxDacCode = 65535;

constexpr int kSlotDac0Slope = 32;
constexpr int kSlotTempSlope = 36;

// The internal sensor's transfer function: kelvin = offset + slope x volts.
constexpr double kNominalTempSlope = -92.379;
constexpr double kNominalTempOffset = 465.129215;
// The device runs warmer than the air around the jig.
constexpr double kSelfHeatingK = 3.0;

uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

float BitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A small deterministic generator (splitmix64) for the unit's own values.
double UnitDraw(uint64_t* state) {
  // Each call advances the state, so adding or reordering draws changes the constants of every
  // later one.
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The top 53 bits fill a double's precision exactly, giving [0, 1) before the stretch to [-1,
  // 1).
  return static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;  // [-1, 1)
}

class Jig final : public JigModel {
 public:
  explicit Jig(Z5Device* device) : device_(device) {
    const Scenario& s = device->scenario();
    // Seeding from the serial number gives a unit the same DAC constants in each run.
    uint64_t seed = s.serial.value_or(470010000u) * 0x100000001B3ULL + 0x5A35;
    for (DacUnit& dac : dacs_) {
      // Slopes lie within 0.05 % of 13200 codes per volt (13193.4 to 13206.6) and offsets between
      // 98 and 102 codes.
      dac.slope = 13200.0 * (1.0 + 0.0005 * UnitDraw(&seed));
      dac.offset = 100.0 + 2.0 * UnitDraw(&seed);
    }
    BuildMemory(s);
    // The jig's code shows on the lines as its low five bits unless the scenario sets the lines
    // apart from the memory. The shorts below apply with or without a jig.
    if (s.jig_present) WireJig(&lines_, s.jig.code_lines.value_or(s.jig.code & 0x1F));
    for (const auto& [a, b] : s.dio_shorts) lines_.Connect(a, b);
  }

  double DacVolts(int dac) const override {
    // A dead DAC gives 0 V here, though its registers go on showing the code and voltage that were
    // set.
    if (dac == device_->scenario().dead_dac) return 0.0;
    const DacUnit& unit = dacs_[static_cast<size_t>(dac)];
    // Codes below the offset would come out negative, so the output stops at 0 V: code 0 with
    // offset 100 is 0 V.
    return std::max(
        0.0, (static_cast<double>(codes_[static_cast<size_t>(dac)]) - unit.offset) / unit.slope);
  }
  const DacUnit& dac_unit(int dac) const override { return dacs_[static_cast<size_t>(dac)]; }
  const DioLines& lines() const override { return lines_; }
  const uint8_t* memory() const override { return memory_.data(); }

  void Install(std::shared_ptr<Jig> self);

 private:
  void BuildMemory(const Scenario& s) {
    // Bytes that are not set below read as 0xFF.
    memory_.fill(0xFF);
    memory_[0] = 1;  // layout
    memory_[1] = s.jig.code;
    memory_[2] = static_cast<uint8_t>(s.jig.type >> 8);
    memory_[3] = static_cast<uint8_t>(s.jig.type);
    // The order fixes the memory layout: constant i is a big-endian float32 at byte 4 + 4 * i, so
    // the seven fill bytes 4 to 31.
    const float constants[7] = {kJigVmPlusScale,
                                kJigVmMinusScale,
                                static_cast<float>(kJigR200uAOhms),
                                kJigReservedConstant,
                                static_cast<float>(kJigR10uAOhms),
                                kJigShuntOhms,
                                static_cast<float>(kJigRBiasOhms)};
    for (int i = 0; i < 7; ++i)
      PutBe32(&memory_[static_cast<size_t>(4 + 4 * i)], FloatBits(constants[i]));
  }

  // A calibrated unit's record holds its own DAC constants, as the factory's calibration
  // found them.
  void StoreDacCalibration() {
    // Slope and offset of DAC 0, then of DAC 1: slots 32 to 35, which start at byte 128 of the
    // calibration page and end just before the temperature slots.
    uint8_t record[4 * 4];
    for (int dac = 0; dac < 2; ++dac) {
      PutBe32(record + 8 * dac,
              FloatBits(static_cast<float>(dacs_[static_cast<size_t>(dac)].slope)));
      PutBe32(record + 8 * dac + 4,
              FloatBits(static_cast<float>(dacs_[static_cast<size_t>(dac)].offset)));
    }
    device_->flash().Load(z5::CalibrationPageAddress + 4u * kSlotDac0Slope,
                          std::string(reinterpret_cast<const char*>(record), sizeof record));
  }

  void PowerUp() {
    codes_.fill(0);
    volts_.fill(0.0f);
    result_.fill(0);
    for (int dac = 0; dac < 2; ++dac) Mirror(dac);
  }

  // The register store shows the DAC's code and voltage too (the final state, Z5Device::U32).
  void Mirror(int dac) {
    // Callers update codes_ and volts_ first; this only copies them out.
    const size_t i = static_cast<size_t>(dac);
    device_->SetU32(static_cast<uint16_t>(kRegDacCodeBase + 2 * dac), codes_[i]);
    device_->SetU32(static_cast<uint16_t>(kRegDacVoltsBase + 2 * dac), FloatBits(volts_[i]));
  }

  // The constants of the device's calibration record in slots [first, first + n), or nothing
  // when the record is blank.
  bool RecordSlots(int first, int n, float* out) const {
    // Room for four slots, so n must not exceed 4.
    uint8_t bytes[4 * 4];
    // The first byte of the page alone decides whether the record is blank. Single slots may still
    // hold unusable values, which is why callers check each one before use.
    device_->flash().Read(z5::CalibrationPageAddress, 1, bytes);
    if (bytes[0] == 0xFF) return false;
    device_->flash().Read(z5::CalibrationPageAddress + 4u * static_cast<uint32_t>(first),
                          4u * static_cast<uint32_t>(n), bytes);
    for (int i = 0; i < n; ++i) out[i] = BitsFloat(GetBe32(bytes + 4 * i));
    return true;
  }

  // The DAC constants the device converts with: its record's, or the nominal ones.
  DacUnit RecordDac(int dac) const {
    // Slope and offset are taken together or not at all, so a bad value in one never mixes a
    // stored constant with a nominal one. The slope must be positive because the code write hook
    // divides by it.
    DacUnit used;
    float slots[2];
    if (RecordSlots(kSlotDac0Slope + 2 * dac, 2, slots) && std::isfinite(slots[0]) &&
        slots[0] > 0 && std::isfinite(slots[1])) {
      used.slope = slots[0];
      used.offset = slots[1];
    }
    return used;
  }

  // The code the device sets for a voltage written to a DAC.
  uint32_t CodeFor(int dac, float volts) const {
    const DacUnit used = RecordDac(dac);
    // With slope 13200 and offset 100, 2.5 V gives code 33100, while 5 V gives 66100 and is held
    // at 65535. Clamping comes before the cast because converting a negative double to an unsigned
    // integer is undefined.
    const double code = std::round(static_cast<double>(volts) * used.slope + used.offset);
    return static_cast<uint32_t>(std::clamp(code, 0.0, static_cast<double>(kMaxDacCode)));
  }

  double InternalKelvin() const {
    const Scenario& s = device_->scenario();
    return s.device_temp_k.value_or(s.jig.ambient_k + kSelfHeatingK);
  }

  // The reading of input 14 in kelvin, from the volts the front end sees on it.
  float TemperatureReading() const {
    const float range =
        device_->Float(static_cast<uint16_t>(kAinRangeBase + 2 * kTemperatureInput));
    // A range that is zero, negative, above 10 or NaN falls back to 9.9 V. The input is then
    // clipped to the span, so a small range limits the temperature that can be read.
    const double span = (range > 0.0f && range <= 10.0f) ? range : 9.9;
    const double volts = std::clamp(AnalogInputVolts(*device_, kTemperatureInput), -span, span);
    double slope = kNominalTempSlope;
    double offset = kNominalTempOffset;
    float slots[2];
    if (RecordSlots(kSlotTempSlope, 2, slots) && std::isfinite(slots[0]) && slots[0] != 0 &&
        std::isfinite(slots[1])) {
      slope = slots[0];
      offset = slots[1];
    }
    return static_cast<float>(offset + slope * volts);
  }

  // Runs one transfer from the setup registers and leaves the outcome in result_. The return value
  // is the register hook's status: only a bad length is an error there, while a missing answer is
  // reported in the result block.
  int Transfer() {
    const int data_line = device_->Reg(kRegI2cSetup);
    const int clock_line = device_->Reg(kRegI2cSetup + 1);
    const int bus_address = device_->Reg(kRegI2cSetup + 4);
    const int sent = device_->Reg(kRegI2cSetup + 8);
    const int received = device_->Reg(kRegI2cSetup + 9);
    if (sent > kI2cMaxBytes || received > kI2cMaxBytes) return kIllegalValue;
    // Clears out the previous transfer, so bytes past the received count, or all data when nothing
    // answers, read as 0xFF.
    result_.fill(0xFF);
    // The memory answers only on its own lines and bus address, and only while both lines read
    // high; a line held low silences it.
    const bool answered = device_->scenario().jig_present && data_line == kI2cDataLine &&
                          clock_line == kI2cClockLine && bus_address == kJigMemoryBusAddress &&
                          lines_.Level(kI2cDataLine) && lines_.Level(kI2cClockLine);
    // The first four result bytes are the status: 0 for an answer, 1 for none. Data starts at byte
    // 4.
    PutBe32(result_.data(), answered ? 0 : 1);
    if (!answered) return 0;
    uint8_t pointer = 0;
    // The first byte sent is the upper half of the first transmit register and sets the memory
    // address; with nothing sent, reading starts at 0.
    if (sent > 0) pointer = static_cast<uint8_t>(device_->Reg(kRegI2cTransmit) >> 8);
    for (int i = 0; i < received; ++i) {
      // The cast wraps the address at 256: from 0xF8, the ninth byte comes from address 0.
      result_[static_cast<size_t>(4 + i)] = memory_[static_cast<uint8_t>(pointer + i)];
    }
    return 0;
  }

  // Not owned: the device's hooks hold the jig, so a shared pointer back would be a cycle that
  // frees neither. The jig must not be used once the device is gone.
  Z5Device* device_;
  DioLines lines_;
  std::array<DacUnit, 2> dacs_;
  std::array<uint32_t, 2> codes_{};
  std::array<float, 2> volts_{};
  std::array<uint8_t, 256> memory_{};
  // Must have room for the 4 status bytes and kI2cMaxBytes of data, 36 bytes in all.
  std::array<uint8_t, 2 * kI2cResultRegisters> result_{};
};

// Checks an item of whole 32-bit values of a two-value block at base; the first index or -1.
int PairIndex(uint16_t base, uint16_t address, uint16_t count) {
  // The block is four registers long. Two registers at base + 2 give index 1; an access at base +
  // 1, or four registers at base + 2, gives -1.
  if ((address - base) % 2 != 0 || count % 2 != 0 || address + count > base + 4) return -1;
  return (address - base) / 2;
}

void Jig::Install(std::shared_ptr<Jig> self) {
  Z5Device* d = device_;
  if (d->scenario().calibration != CalState::kBlank) StoreDacCalibration();
  PowerUp();
  d->AddBootHook([self](Z5Device&) { self->PowerUp(); });
  InstallDioRegisters(d, &lines_);

  // ---- I2C engine ----
  d->AddPlainRegisters(kRegI2cTransmit, kRegI2cTransmit + kI2cMaxBytes / 2 - 1);
  d->AddRegisterHook(
      kRegI2cSetup, kRegI2cStart,
      [d](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        // An access can start inside the hooked range and run past its end, so the end is checked
        // here.
        if (address + count > kRegI2cStart + 1) return kIllegalAddress;
        for (uint16_t i = 0; i < count; ++i) {
          const uint16_t v = d->Reg(static_cast<uint16_t>(address + i));
          data[2 * i] = static_cast<uint8_t>(v >> 8);
          data[2 * i + 1] = static_cast<uint8_t>(v);
        }
        return 0;
      },
      [self, d](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
        if (address + count > kRegI2cStart + 1) return kIllegalAddress;
        for (uint16_t i = 0; i < count; ++i) {
          d->SetReg(static_cast<uint16_t>(address + i),
                    static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]));
        }
        // Only a write that ends on the start register runs the transfer, whatever value it puts
        // there. The loop has stored the new setup by then, so setup and start can come in one
        // write; the transmit bytes must already be in place.
        return address + count == kRegI2cStart + 1 ? self->Transfer() : 0;
      });
  d->AddRegisterHook(
      kRegI2cResult, kRegI2cResult + kI2cResultRegisters - 1,
      [self](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        if (address + count > kRegI2cResult + kI2cResultRegisters) return kIllegalAddress;
        std::memcpy(data, self->result_.data() + 2 * (address - kRegI2cResult), 2u * count);
        return 0;
      },
      nullptr);

  // ---- DACs ----
  d->AddRegisterHook(
      kRegDacCodeBase, kRegDacCodeBase + 3,
      [self](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        const int first = PairIndex(kRegDacCodeBase, address, count);
        if (first < 0) return kIllegalAddress;
        for (int i = 0; i < count / 2; ++i)
          PutBe32(data + 4 * i, self->codes_[static_cast<size_t>(first + i)]);
        return 0;
      },
      [self](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
        const int first = PairIndex(kRegDacCodeBase, address, count);
        if (first < 0) return kIllegalAddress;
        // All values are checked before any is stored, so a refused write to both DACs changes
        // neither.
        for (int i = 0; i < count / 2; ++i) {
          if (GetBe32(data + 4 * i) > kMaxDacCode) return kIllegalValue;
        }
        for (int i = 0; i < count / 2; ++i) {
          const size_t dac = static_cast<size_t>(first + i);
          self->codes_[dac] = GetBe32(data + 4 * i);
          const DacUnit used = self->RecordDac(first + i);
          // The inverse of CodeFor: code 33100 with slope 13200 and offset 100 gives 2.5 V. Code 0
          // gives about -0.0076 V here, although DacVolts stops at 0.
          self->volts_[dac] = static_cast<float>((self->codes_[dac] - used.offset) / used.slope);
          self->Mirror(first + i);
        }
        return 0;
      });
  d->AddRegisterHook(
      kRegDacVoltsBase, kRegDacVoltsBase + 3,
      [self](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        const int first = PairIndex(kRegDacVoltsBase, address, count);
        if (first < 0) return kIllegalAddress;
        for (int i = 0; i < count / 2; ++i) {
          PutBe32(data + 4 * i, FloatBits(self->volts_[static_cast<size_t>(first + i)]));
        }
        return 0;
      },
      [self](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
        const int first = PairIndex(kRegDacVoltsBase, address, count);
        if (first < 0) return kIllegalAddress;
        for (int i = 0; i < count / 2; ++i) {
          // NaN and infinity are refused because CodeFor could not turn a NaN into an integer
          // code.
          if (!std::isfinite(BitsFloat(GetBe32(data + 4 * i)))) return kIllegalValue;
        }
        for (int i = 0; i < count / 2; ++i) {
          const size_t dac = static_cast<size_t>(first + i);
          // The register keeps the voltage as written, even when CodeFor has to clamp the code.
          self->volts_[dac] = BitsFloat(GetBe32(data + 4 * i));
          self->codes_[dac] = self->CodeFor(first + i, self->volts_[dac]);
          self->Mirror(first + i);
        }
        return 0;
      });

  // ---- analog nodes ----
  const Scenario& s = d->scenario();
  // The inverse of the sensor's transfer function: 301.15 K puts about 1.775 V on the input.
  // TemperatureReading converts it back with the record's constants, so it returns the same
  // temperature only as far as those match the nominal ones.
  d->SetAnalogNode(kTemperatureInput, [self] {
    return (self->InternalKelvin() - kNominalTempOffset) / kNominalTempSlope;
  });
  d->AddRegisterHook(
      kTemperatureReading, kTemperatureReading + 1,
      [self](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        // The reading can only be fetched whole, never as a single half of the float.
        if (address != kTemperatureReading || count != 2) return kIllegalAddress;
        PutBe32(data, FloatBits(self->TemperatureReading()));
        return 0;
      },
      nullptr);
  // Without a jig the DACs, the I2C engine and the internal sensor still work, but the inputs
  // below get no source from this model.
  if (!s.jig_present) return;
  d->SetAnalogNode(0, [self] { return self->DacVolts(0); });
  d->SetAnalogNode(1, [self] { return self->DacVolts(1); });
  d->SetAnalogNode(5, [d] {
    // The jig's air temperature appears as 10 mV per degree Fahrenheit: 298.15 K is 77 °F, so 0.77
    // V.
    const double fahrenheit = (d->scenario().jig.ambient_k - 273.15) * 9.0 / 5.0 + 32.0;
    return fahrenheit / 100.0;
  });
  d->SetAnalogNode(6, [d] { return d->scenario().jig.supply_volts; });
  d->SetAnalogNode(7, [d] {
    // Input 7 sits below input 6 by the drop across the shunt, so their difference divided by
    // kJigShuntOhms is the supply current.
    return d->scenario().jig.supply_volts - d->scenario().supply_amps * kJigShuntOhms;
  });
  // The rails are divided by the same scales that BuildMemory stores, so multiplying a reading by
  // the stored constant gives the rail voltage back.
  d->SetAnalogNode(12, [d] { return d->scenario().rail_minus_volts / kJigVmMinusScale; });
  d->SetAnalogNode(13, [d] { return d->scenario().rail_plus_volts / kJigVmPlusScale; });
}

}  // namespace

std::shared_ptr<JigModel> InstallJigModel(Z5Device* device) {
  auto jig = std::make_shared<Jig>(device);
  jig->Install(jig);
  return jig;
}

}  // namespace sim
