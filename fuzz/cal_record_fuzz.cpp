// Arbitrary bytes as the calibration record read back from a device's flash. The station's
// decoding must agree with the simulated device's own, keep every bit (encoding the decoded
// constants gives the record back), and the judgement of the constants must follow the
// acceptance rule: the first failing row is one that fails and that is judged for the
// edition, every judged row before it passes, and -1 means every judged row passes. The
// record the station writes holds the constants, zero bytes in the unused slots and, on a
// standard edition, in the HR slots.
//
// Input: a control byte (bit 0 the Pro edition; bit 1 constants near their nominal values
// instead of raw bytes), then the 256 record bytes or the deviations.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "calibration/cal_constants.h"
#include "fuzz/fuzz_support.h"
#include "sim/cal_record.h"

namespace {

using fuzz::Check;

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

bool SameFloat(float a, float b) { return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t control = in.Byte();
  const bool pro = (control & 1) != 0;

  uint8_t record[z5::kCalRecordSize] = {};
  if (control & 2) {
    // Constants around their nominal values, so that the acceptance rule is met and missed.
    float near[z5::kCalRecordSlots] = {};
    for (int i = 0; i < z5::kCalConstantCount; ++i) {
      const double nominal = z5::CalConstantTable[i].nominal;
      const double tolerance = z5::CalConstantTable[i].tolerance;
      const double spread = static_cast<int8_t>(in.Byte()) / 64.0;  // -2 .. +2 tolerances
      near[i] = static_cast<float>(nominal + spread * tolerance * std::fabs(nominal));
    }
    z5::EncodeCalRecord(near, record);
  } else {
    const std::string bytes = in.Bytes(sizeof record);
    std::memcpy(record, bytes.data(), bytes.size());
  }
  Check(z5::CalRecordBlank(record) == (record[0] == 0xFF), "blank record judged wrong");

  // Two readings of the same bytes.
  float constants[z5::kCalRecordSlots];
  z5::DecodeCalRecord(record, constants);
  const std::array<float, sim::kCalSlots> device =
      sim::DecodeCalRecord(std::string(reinterpret_cast<const char*>(record), sizeof record));
  for (int i = 0; i < z5::kCalRecordSlots; ++i) {
    Check(SameFloat(constants[i], device[static_cast<size_t>(i)]),
          "station and device decode a constant differently");
  }
  uint8_t again[z5::kCalRecordSize];
  z5::EncodeCalRecord(constants, again);
  for (int i = 0; i < z5::kCalRecordSlots; ++i) {
    float a;
    float b;
    uint32_t wa = 0;
    uint32_t wb = 0;
    for (int k = 0; k < 4; ++k) {
      wa = wa << 8 | record[4 * i + k];
      wb = wb << 8 | again[4 * i + k];
    }
    std::memcpy(&a, &wa, sizeof a);
    std::memcpy(&b, &wb, sizeof b);
    Check(wa == wb || (std::isnan(a) && std::isnan(b)), "record not kept bit for bit");
  }

  // The judgement.
  const int first = z5::FirstFailingCalConstant(constants, pro);
  Check(first >= -1 && first < z5::kCalConstantCount, "failing row outside the table");
  const int end = first < 0 ? z5::kCalConstantCount : first;
  for (int i = 0; i < end; ++i) {
    if (!pro && z5::IsHrSlot(i)) continue;
    Check(z5::CalConstantAccepted(i, constants[i]), "a failing row before the first failure");
  }
  if (first >= 0) {
    Check(pro || !z5::IsHrSlot(first), "an HR row judged on a standard edition");
    Check(!z5::CalConstantAccepted(first, constants[first]), "first failing row passes");
    fuzz::Tally::Count("record refused");
  } else {
    fuzz::Tally::Count("record accepted");
  }
  for (int i = 0; i < z5::kCalConstantCount; ++i) {
    const double nominal = z5::CalConstantTable[i].nominal;
    const double v = constants[i];
    const bool offset = i == z5::kDac0OffsetSlot || i == z5::kDac1OffsetSlot;
    const double deviation = (offset ? std::fabs(v) : std::fabs(v - nominal)) / std::fabs(nominal);
    const double got = z5::CalDeviation(i, constants[i]);
    Check(got == deviation || (std::isnan(got) && std::isnan(deviation)), "deviation misread");
    // A value that is not a number fails.
    Check(z5::CalConstantAccepted(i, constants[i]) ==
              (!std::isnan(deviation) && !(z5::CalConstantTable[i].tolerance < deviation)),
          "acceptance rule misapplied");
  }

  // The record a station writes from these constants.
  uint8_t built[z5::kCalRecordSize];
  z5::BuildCalRecord(constants, pro, built);
  for (int i = 0; i < z5::kCalRecordSlots; ++i) {
    const uint8_t* slot = built + 4 * i;
    if (i >= z5::kCalConstantCount || (!pro && z5::IsHrSlot(i))) {
      Check(slot[0] == 0 && slot[1] == 0 && slot[2] == 0 && slot[3] == 0,
            "unused or HR slot not zero in the built record");
    } else {
      // Only a NaN may come back with other bits.
      Check(std::memcmp(slot, record + 4 * i, 4) == 0 || std::isnan(constants[i]),
            "built record changed a constant");
    }
  }
  return 0;
}
