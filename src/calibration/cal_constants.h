// The 41 calibration constants of a Z5: their names, nominal values and tolerances
// (`CalConstantTable`), the rule by which a value is accepted, the 256-byte flash record that
// holds them (`CalRecord`) and its codec, the full-scale span of each analog input range
// (`GetCALPoint`). The results the calibration rows leave for the reports (`NewCalConstants`,
// `CalResultText`, `AccuracyResultText`) are members of the run's state (run/run_state.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/z5_constants.h"
#include "run/run_state.h"

namespace z5 {

struct TestContext;

constexpr int kCalConstantCount = 41;
constexpr int kCalRecordSize = kCalRecordSlots * 4;  // 256 bytes
constexpr uint32_t kCalRecordAddress = CalibrationPageAddress;

// Rows 16..31 belong to the HR converter setting, which only the Pro edition has.
constexpr int kFirstHrSlot = 16;
constexpr int kLastHrSlot = 31;
// The two DAC offsets are judged against their nominal as a bound, not as a target.
constexpr int kDac0OffsetSlot = 33;
constexpr int kDac1OffsetSlot = 35;

struct CalConstant {
  char name[200];
  double nominal;
  double tolerance;  // largest accepted relative deviation (0.05 is 5 %)
};

extern const CalConstant CalConstantTable[kCalConstantCount];

constexpr bool IsHrSlot(int index) { return index >= kFirstHrSlot && index <= kLastHrSlot; }

// Relative deviation of value from row index: |v - nominal| / |nominal| in double precision,
// or |v| / |nominal| for the two DAC offsets. index must be 0..40.
double CalDeviation(int index, float value);
// A value passes unless tolerance < deviation; a deviation that is not a number fails.
bool CalConstantAccepted(int index, float value);
// The first row of 0..40 whose value fails, judging the HR rows only when pro_edition is
// set; -1 when every judged row passes.
int FirstFailingCalConstant(const float constants[kCalRecordSlots], bool pro_edition);

// Adds each judged constant (the HR rows only when pro_edition is set) to the run's
// measurements as "cal.<name>" (the table's name in lower case, other characters as "_"), with
// its nominal value and the limits its tolerance gives.
void RecordCalConstants(TestContext* ctx, const float constants[kCalRecordSlots], bool pro_edition);

// The flash form: slot i holds constant i as an IEEE-754 single, most significant byte first.
void DecodeCalRecord(const uint8_t record[kCalRecordSize], float constants[kCalRecordSlots]);
void EncodeCalRecord(const float constants[kCalRecordSlots], uint8_t record[kCalRecordSize]);
// The record a station writes: constants 0..40 encoded, slots 41..63 zero bytes, and the HR
// slots zero bytes on a device without the Pro edition.
void BuildCalRecord(const float constants[kCalRecordSlots], bool pro_edition,
                    uint8_t record[kCalRecordSize]);
// An erased record: its first byte is 0xFF, whatever the others hold.
constexpr bool CalRecordBlank(const uint8_t record[kCalRecordSize]) { return record[0] == 0xFF; }

// The span in volts of analog input range 0..3 (20.6, 2.06, 0.206, 0.0206) and the range
// number in the two forms the device and meter setups take; returns 0. Any other range is a
// programming error: it prints "From GetCALPoint: invalid range" and ends the program with
// exit status 1.
int GetCALPoint(int range, double* span, uint16_t* range_u16, int32_t* range_i32);

}  // namespace z5
