// The device's analog front end: for each analog input n (0-31) the calibrated reading at
// register 2n (float32, volts) and the raw converter code at register 50000 + 2n (uint32), from
// the input's setup registers (range 40000 + 2n, negative input 41000 + n, resolution index
// 41500 + n, settling 42000 + n) and the voltages of the analog nodes (Z5Device::AnalogNodeVolts).
//
// An input is measured against its negative input, or against ground when that is 199. The
// reading is clipped at the range's span.
//
// This is the plain model: raw code = 256 x (center + V / slope) with the nominal constants of
// the range, and the calibrated reading is the volts themselves. The per-unit gains, offsets
// and noise, and readings computed from the device's calibration record, belong here too.
#pragma once

#include <cstdint>

#include "sim/device.h"

namespace sim {

// The registers of the front end.
constexpr uint16_t kAinReadingBase = 0;      // float32 at 2n
constexpr uint16_t kAinRawCodeBase = 50000;  // uint32 at 50000 + 2n
constexpr uint16_t kAinRangeBase = 40000;    // float32 at 40000 + 2n
constexpr uint16_t kAinNegativeBase = 41000;
constexpr uint16_t kAinResolutionBase = 41500;
constexpr uint16_t kAinSettlingBase = 42000;
constexpr uint16_t kAinSingleEnded = 199;  // negative input: ground

// The voltage input n measures now (against its negative input), before clipping.
double AnalogInputVolts(const Z5Device& device, int input);

// Serves the reading and raw-code registers of every input.
void InstallAnalogFrontEnd(Z5Device* device);

}  // namespace sim
