// The calibration constants table, their acceptance rule and the flash record codec.

#include "calibration/cal_constants.h"

#include <cmath>
#include <cstdlib>

#include "core/measurements.h"
#include "platform/byte_order.h"
#include "platform/env.h"

namespace z5 {

// clang-format off
const CalConstant CalConstantTable[kCalConstantCount] = {
    {"HS 10.0V PSlope", 0.00031580578, 0.05},
    {"HS 10.0V NSlope", -0.0003158058, 0.05},
    {"HS 10.0V Center", 33523.0, 0.05},
    {"HS 10.0V Offset", -10.586956522, 0.05},
    {"HS 1.00V PSlope", 3.1580578e-05, 0.05},
    {"HS 1.00V NSlope", -3.15806e-05, 0.05},
    {"HS 1.00V Center", 33523.0, 0.05},
    {"HS 1.00V Offset", -1.0586956522, 0.05},
    {"HS 0.10V PSlope", 3.158058e-06, 0.05},
    {"HS 0.10V NSlope", -3.1581e-06, 0.05},
    {"HS 0.10V Center", 33523.0, 0.05},
    {"HS 0.10V Offset", -0.1058695652, 0.05},
    {"HS 0.01V PSlope", 3.15806e-07, 0.05},
    {"HS 0.01V NSlope", -3.158e-07, 0.05},
    {"HS 0.01V Center", 33523.0, 0.05},
    {"HS 0.01V Offset", -0.0105869565, 0.05},
    {"HR 10.0V PSlope", 0.00031580578, 0.5},
    {"HR 10.0V NSlope", -0.0003158058, 0.5},
    {"HR 10.0V Center", 33523.0, 0.5},
    {"HR 10.0V Offset", -10.586956522, 0.5},
    {"HR 1.00V PSlope", 3.1580578e-05, 0.5},
    {"HR 1.00V NSlope", -3.15806e-05, 0.5},
    {"HR 1.00V Center", 33523.0, 0.5},
    {"HR 1.00V Offset", -1.0586956522, 0.5},
    {"HR 0.10V PSlope", 3.158058e-06, 0.5},
    {"HR 0.10V NSlope", -3.1581e-06, 0.5},
    {"HR 0.10V Center", 33523.0, 0.5},
    {"HR 0.10V Offset", -0.1058695652, 0.5},
    {"HR 0.01V PSlope", 3.15806e-07, 0.5},
    {"HR 0.01V NSlope", -3.158e-07, 0.5},
    {"HR 0.01V Center", 33523.0, 0.5},
    {"HR 0.01V Offset", -0.0105869565, 0.5},
    {"DAC0 Slope", 13200.0, 0.05},
    {"DAC0 Offset", 100.0, 2.0},
    {"DAC1 Slope", 13200.0, 0.05},
    {"DAC1 Offset", 100.0, 2.0},
    {"Temp Slope", -92.379, 0.01},
    {"Temp Offset", 465.129215, 0.01},
    {"IS 10uA", 1e-05, 0.05},
    {"IS 200uA", 0.0002, 0.05},
    {"I Bias", 1.5e-08, 3.0},
};
// clang-format on

double CalDeviation(int index, float value) {
  const double nominal = CalConstantTable[index].nominal;
  const double v = static_cast<double>(value);
  // The DAC offsets are judged by size alone, as a share of the nominal 100. Both 150 and -150
  // give 1.5, within the tolerance of 2.0, so the accepted band is -200 to 200 and not -100 to
  // 300.
  if (index == kDac0OffsetSlot || index == kDac1OffsetSlot) {
    return std::fabs(v) / std::fabs(nominal);
  }
  // The deviation is relative to the nominal, so a new table entry must not have a nominal of
  // zero. The absolute value in the divisor keeps the result positive for negative slopes. For a
  // center of 35000 it is 1477 / 33523, about 0.044, inside the 0.05 tolerance.
  return std::fabs(v - nominal) / std::fabs(nominal);
}

bool CalConstantAccepted(int index, float value) {
  // A value that is not a number is no constant at all (an unmeasured slot, a corrupt record).
  const double deviation = CalDeviation(index, value);
  // Needed because every comparison with NaN is false: the negated test below would otherwise
  // accept it.
  if (std::isnan(deviation)) return false;
  // A deviation equal to the tolerance is still accepted.
  return !(CalConstantTable[index].tolerance < deviation);
}

// Returns the index of the first rejected constant in table order, or -1 when all pass. The HR
// slots are judged only for the Pro edition, since BuildCalRecord leaves them zero otherwise and
// zero would fail.
int FirstFailingCalConstant(const float constants[kCalRecordSlots], bool pro_edition) {
  for (int i = 0; i < kCalConstantCount; ++i) {
    if (IsHrSlot(i) && !pro_edition) continue;
    if (!CalConstantAccepted(i, constants[i])) return i;
  }
  return -1;
}

// Slot i is a big-endian float at byte 4 * i, so slot 5 takes bytes 20 to 23. Values are not
// judged here; use FirstFailingCalConstant for that.
void DecodeCalRecord(const uint8_t record[kCalRecordSize], float constants[kCalRecordSlots]) {
  for (int i = 0; i < kCalRecordSlots; ++i) {
    constants[i] = GetBeFloat(record + 4 * i);
  }
}

void EncodeCalRecord(const float constants[kCalRecordSlots], uint8_t record[kCalRecordSize]) {
  for (int i = 0; i < kCalRecordSlots; ++i) {
    PutBeFloat(record + 4 * i, constants[i]);
  }
}

void BuildCalRecord(const float constants[kCalRecordSlots], bool pro_edition,
                    uint8_t record[kCalRecordSize]) {
  // Starts at zero so that skipped HR slots, and any slot past the table, go into the record as
  // 0.0 whatever the caller's array holds there.
  float slots[kCalRecordSlots] = {};
  for (int i = 0; i < kCalConstantCount; ++i) {
    if (IsHrSlot(i) && !pro_edition) continue;
    slots[i] = constants[i];
  }
  EncodeCalRecord(slots, record);
}

// Gives the span in volts and the range number in two integer widths; range 2 yields 0.206, 2 and
// 2. An invalid range ends the whole process, so callers must pass 0 to 3.
int GetCALPoint(int range, double* span, uint16_t* range_u16, int32_t* range_i32) {
  static constexpr double kSpans[4] = {20.6, 2.06, 0.206, 0.0206};
  if (range < 0 || range > 3) {
    GetEnv()->Print("From GetCALPoint: invalid range");
    std::exit(1);
  }
  *span = kSpans[range];
  *range_u16 = static_cast<uint16_t>(range);
  *range_i32 = range;
  return 0;
}

void RecordCalConstants(TestContext* ctx, const float constants[kCalRecordSlots],
                        bool pro_edition) {
  for (int i = 0; i < kCalConstantCount; ++i) {
    if (IsHrSlot(i) && !pro_edition) continue;
    const CalConstant& c = CalConstantTable[i];
    char name[RunMeasurements::kMaxNameLength + 1] = "cal.";
    size_t n = 4;
    // Letters become lower case, digits stay, and anything else turns into an underscore: "HS
    // 10.0V PSlope" is recorded as "cal.hs_10_0v_pslope". The loop stops one short of the buffer's
    // end to leave room for the terminator, so a longer name is cut.
    for (const char* p = c.name; *p != '\0' && n < sizeof(name) - 1; ++p) {
      const char ch = *p;
      name[n++] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a')
                  : ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) ? ch
                                                                           : '_';
    }
    name[n] = '\0';
    // The two DAC offsets are bounded by their nominal's size; the others lie around it.
    const double span = c.tolerance * std::fabs(c.nominal);
    // The recorded limits follow the rule in CalDeviation. DAC0 Offset gets -200 to 200, while
    // DAC0 Slope gets 13200 plus or minus 660, that is 12540 to 13860. A change to one rule must
    // be made in the other too.
    const bool bound = i == kDac0OffsetSlot || i == kDac1OffsetSlot;
    RecordMeasurement(ctx, name, constants[i],
                      {.nominal = c.nominal,
                       .low = bound ? -span : c.nominal - span,
                       .high = bound ? span : c.nominal + span});
  }
}

}  // namespace z5
