#include "sim/analog_front_end.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

constexpr double kCenterCounts = 33523.0;
constexpr double kNominalSlope10V = 0.00031580578;  // volts per 16-bit count, 10 V range

// The span of the range set in the input's range register (9.9, 0.9, 0.09 or 0.009 volts),
// and the slope for it. An unset range register counts as the 10 V range.
double RangeSpan(const Z5Device& device, int input) {
  const float range = device.Float(static_cast<uint16_t>(kAinRangeBase + 2 * input));
  if (!(range > 0.0f) || range > 10.0f) return 9.9;
  return range;
}

double SlopeFor(double span) {
  if (span > 1.0) return kNominalSlope10V;
  if (span > 0.1) return kNominalSlope10V / 10.0;
  if (span > 0.01) return kNominalSlope10V / 100.0;
  return kNominalSlope10V / 1000.0;
}

double Clipped(const Z5Device& device, int input) {
  const double span = RangeSpan(device, input);
  return std::clamp(AnalogInputVolts(device, input), -span, span);
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Serves reads of whole 32-bit values, two registers an input, starting at base.
int ServeValues(Z5Device* device, uint16_t base, uint16_t address, uint16_t count, uint8_t* data,
                uint32_t (*value)(const Z5Device&, int)) {
  if ((address - base) % 2 != 0 || count % 2 != 0) return kIllegalAddress;
  const int first = (address - base) / 2;
  if (first + count / 2 > Z5Device::kAnalogInputs) return kIllegalAddress;
  for (int i = 0; i < count / 2; ++i) PutBe32(data + 4 * i, value(*device, first + i));
  return 0;
}

uint32_t ReadingBits(const Z5Device& device, int input) {
  const float volts = static_cast<float>(Clipped(device, input));
  uint32_t bits = 0;
  std::memcpy(&bits, &volts, 4);
  return bits;
}

uint32_t RawCode(const Z5Device& device, int input) {
  const double volts = Clipped(device, input);
  const double code = 256.0 * (kCenterCounts + volts / SlopeFor(RangeSpan(device, input)));
  return static_cast<uint32_t>(std::clamp(code, 0.0, 4294967295.0));
}

}  // namespace

double AnalogInputVolts(const Z5Device& device, int input) {
  const uint16_t negative = device.Reg(static_cast<uint16_t>(kAinNegativeBase + input));
  const double positive = device.AnalogNodeVolts(input);
  if (negative == kAinSingleEnded || negative >= Z5Device::kAnalogInputs) return positive;
  return positive - device.AnalogNodeVolts(negative);
}

void InstallAnalogFrontEnd(Z5Device* device) {
  // At power-up every input is single-ended.
  auto power_up = [](Z5Device& d) {
    for (int n = 0; n < Z5Device::kAnalogInputs; ++n) {
      d.SetReg(static_cast<uint16_t>(kAinNegativeBase + n), kAinSingleEnded);
    }
  };
  power_up(*device);
  device->AddBootHook(power_up);
  device->AddRegisterHook(
      kAinReadingBase, kAinReadingBase + 2 * Z5Device::kAnalogInputs - 1,
      [device](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        return ServeValues(device, kAinReadingBase, address, count, data, ReadingBits);
      },
      nullptr);
  device->AddRegisterHook(
      kAinRawCodeBase, kAinRawCodeBase + 2 * Z5Device::kAnalogInputs - 1,
      [device](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        return ServeValues(device, kAinRawCodeBase, address, count, data, RawCode);
      },
      nullptr);
}

}  // namespace sim
