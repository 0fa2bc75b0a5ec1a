// The calibration record as the device keeps it: 64 big-endian float32 slots at the start of
// the calibration page, 41 constants and zero padding. The simulator uses the nominal
// constants of a correctly built unit for a "good" record.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sim {

constexpr int kCalConstants = 41;
constexpr int kCalSlots = 64;
constexpr uint32_t kCalRecordSize = 256;

// Nominal values of the 41 constants, by slot.
extern const std::array<double, kCalConstants> kNominalCalConstants;

// A good record: the nominal constants (HR slots 16-31 zero on the standard edition).
// bad: the first constant is off by half its value, which no unit passes with.
std::string BuildCalRecord(bool pro, bool bad);
// Decodes the 64 slots of a 256-byte record.
std::array<float, kCalSlots> DecodeCalRecord(const std::string& record);

}  // namespace sim
