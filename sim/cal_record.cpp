/*
 * Builds and decodes the calibration record, turning constants into big-endian float32 slots and
 * back. Both directions place slot i at byte 4i, so they must change together.
 */
#include "sim/cal_record.h"

#include <cstring>

namespace sim {

// Slot numbers are positions in this table, so inserting a value shifts every later constant.
const std::array<double, kCalConstants> kNominalCalConstants = {
    0.00031580578, -0.0003158058, 33523.0, -10.586956522,  // HS 10 V
    3.1580578e-05, -3.15806e-05,  33523.0, -1.0586956522,  // HS 1 V
    3.158058e-06,  -3.1581e-06,   33523.0, -0.1058695652,  // HS 0.1 V
    3.15806e-07,   -3.158e-07,    33523.0, -0.0105869565,  // HS 0.01 V
    0.00031580578, -0.0003158058, 33523.0, -10.586956522,  // HR 10 V
    3.1580578e-05, -3.15806e-05,  33523.0, -1.0586956522,  // HR 1 V
    3.158058e-06,  -3.1581e-06,   33523.0, -0.1058695652,  // HR 0.1 V
    3.15806e-07,   -3.158e-07,    33523.0, -0.0105869565,  // HR 0.01 V
    13200.0,       100.0,         13200.0, 100.0,          // DAC0, DAC1 slope and offset
    -92.379,       465.129215,                             // temperature
    1e-05,         0.0002,        1.5e-08,                 // current sources, bias
};

std::string BuildCalRecord(bool pro, bool bad) {
  std::string record(kCalRecordSize, '\0');
  for (int i = 0; i < kCalConstants; ++i) {
    // Leaves bytes 64 to 127 zero, the HR slots.
    if (!pro && i >= 16 && i <= 31) continue;
    double value = kNominalCalConstants[static_cast<size_t>(i)];
    // Slot 0 goes from 0.00031580578 to about 0.00047370867.
    if (bad && i == 0) value *= 1.5;
    const float f = static_cast<float>(value);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) {
      record[static_cast<size_t>(i * 4 + b)] = static_cast<char>(bits >> (24 - 8 * b) & 0xFF);
    }
  }
  return record;
}

std::array<float, kCalSlots> DecodeCalRecord(const std::string& record) {
  // Slots that a short record does not fully cover stay zero.
  std::array<float, kCalSlots> slots{};
  for (size_t i = 0; i < kCalSlots && i * 4 + 4 <= record.size(); ++i) {
    uint32_t bits = 0;
    for (size_t b = 0; b < 4; ++b) {
      bits = bits << 8 | static_cast<uint8_t>(record[i * 4 + b]);
    }
    std::memcpy(&slots[i], &bits, 4);
  }
  return slots;
}

}  // namespace sim
