// DAC and analog-loop tests. In the jig DAC0 is looped to analog input 0 and DAC1 to input 1.
//
// A reading or an average that is not a number fails its window or tolerance.

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "calibration/paired_measurement.h"
#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"

namespace z5 {
namespace {

// Drives each DAC and reads the level back through the analog input it is looped to. TestDac
// writes raw codes, averages a batch of readings per DAC and stops at the first average outside
// its window; TestAnalogShort writes volts, takes one reading per row at different ranges and
// finishes all rows before naming the first that was out. Both leave the verdict in ctx->EL and
// the text in the message, and a failed input setup or reading ends either one as a communication
// error.
constexpr int kResolution = 8;
constexpr int kSingleEnded = 199;
constexpr int kSettling = 4;
constexpr int kRange10V = 0;

// One pair of codes with what to expect from it; lo, hi and error are indexed by DAC number.
struct DacPhase {
  uint32_t dac0_code;
  uint32_t dac1_code;
  double lo[2];
  double hi[2];
  const char* error[2];
};

// The two DACs always hold different levels, and the second phase swaps them. An input that
// followed the wrong DAC would read about 3.75 V where 0.5 to 0.75 V is expected, and fail.
constexpr DacPhase kDacPhases[] = {
    {0x2000, 0xC000, {0.5, 3.625}, {0.75, 3.875}, {"DAC0 0x2000 Error: ", "DAC1 0xC000 Error: "}},
    {0xC000, 0x2000, {3.625, 0.5}, {3.875, 0.75}, {"DAC0 0xC000 Error: ", "DAC1 0x2000 Error: "}},
};
constexpr int kDacSamples = 16;

// The input and reading_register of a row must belong to the DAC behind dac_register, or the row
// judges the other loop.
struct AnalogRow {
  int dac_register;
  float volts;
  int input;
  int reading_register;
  int range_index;
  float tolerance;
};

constexpr AnalogRow kAnalogRows[] = {
    {kRegDac0Volts, 4.0f, kAinDac0Loop, kRegDac0LoopReading, 0, 0.01f},
    {kRegDac0Volts, 0.4f, kAinDac0Loop, kRegDac0LoopReading, 1, 0.001f},
    {kRegDac0Volts, 0.04f, kAinDac0Loop, kRegDac0LoopReading, 2, 0.001f},
    {kRegDac0Volts, 0.004f, kAinDac0Loop, kRegDac0LoopReading, 3, 0.001f},
    {kRegDac1Volts, 4.0f, kAinDac1Loop, kRegDac1LoopReading, 0, 0.01f},
    {kRegDac1Volts, 0.4f, kAinDac1Loop, kRegDac1LoopReading, 1, 0.001f},
    {kRegDac1Volts, 0.04f, kAinDac1Loop, kRegDac1LoopReading, 2, 0.001f},
    {kRegDac1Volts, 0.004f, kAinDac1Loop, kRegDac1LoopReading, 3, 0.001f},
};

}  // namespace

int TestDac(TestContext* ctx) {
  ctx->EL = kPassed;
  const DeviceHandle handle = ctx->DeviceHandle;
  for (int input : {kAinDac0Loop, kAinDac1Loop}) {
    const int result =
        ConfigureAnalogInput(handle, input, kRange10V, kResolution, kSingleEnded, kSettling);
    if (result != 0) {
      SetCommError(ctx, result);
      return 1;
    }
  }
  for (const DacPhase& phase : kDacPhases) {
    // Only the readings decide: a refused code write shows as a reading out of its window.
    WriteU32Register(handle, kRegDac0Code, phase.dac0_code);
    WriteU32Register(handle, kRegDac1Code, phase.dac1_code);
    float samples[2][kDacSamples];
    // Reads the DACs in turn, so both averages cover the same stretch of time.
    for (int i = 0; i < kDacSamples; ++i) {
      int result = ReadFloatRegister(handle, kRegDac0LoopReading, &samples[0][i]);
      if (result == 0) result = ReadFloatRegister(handle, kRegDac1LoopReading, &samples[1][i]);
      if (result != 0) {
        SetCommError(ctx, result);
        return 1;
      }
    }
    for (int dac = 0; dac < 2; ++dac) {
      double peak_to_peak = 0;
      const double mean = MeanAndPeakToPeak(samples[dac], kDacSamples, &peak_to_peak);
      char name[32];
      // The code is part of the name, which keeps the phases apart: dac0.code_2000, then
      // dac0.code_c000.
      std::snprintf(name, sizeof name, "dac%d.code_%04x", dac,
                    static_cast<unsigned>(dac == 0 ? phase.dac0_code : phase.dac1_code));
      // Recorded before it is judged, so a failing average is in the record as well.
      RecordMeasurement(ctx, name, mean,
                        {.unit = "V", .low = phase.lo[dac], .high = phase.hi[dac]});
      if (!(mean >= phase.lo[dac] && mean <= phase.hi[dac])) {
        ctx->EL = kFatal;
        SetMsg(ctx, phase.error[dac]);
        AppendMsgf(ctx, "%.03f, ", mean);
        return 1;
      }
    }
  }
  SetMsg(ctx, "All tests passed.");
  return 0;
}

int TestAnalogShort(TestContext* ctx) {
  ctx->EL = kPassed;
  // Without the jig there is no loop to read, so the row passes with a note and leaves the device
  // alone.
  if ((ctx->StationMask & kMaskJig) == 0) {
    SetMsg(ctx, "w/o Jig test not implemented");
    return 0;
  }
  // Index of the first row out of tolerance, or -1 while there is none; later failures do not
  // replace it.
  int first_out = -1;
  float first_reading = 0;
  for (int i = 0; i < static_cast<int>(sizeof kAnalogRows / sizeof kAnalogRows[0]); ++i) {
    const AnalogRow& row = kAnalogRows[i];
    WriteFloatRegister(ctx->DeviceHandle, row.dac_register, row.volts);  // result not used
    int result = ConfigureAnalogInput(ctx->DeviceHandle, row.input, row.range_index, kResolution,
                                      kSingleEnded, kSettling);
    float reading = 0;
    if (result == 0) result = ReadFloatRegister(ctx->DeviceHandle, row.reading_register, &reading);
    if (result != 0) {
      SetCommError(ctx, result);
      return 1;
    }
    const float difference = std::fabs(reading - row.volts);
    // For 0.4 V at a tolerance of 0.001, a reading of 0.4015 differs by 0.0015 and fails. The loop
    // still goes on to the next row.
    if (!(difference <= row.tolerance)) {
      ctx->EL = kFatal;
      if (first_out < 0) {
        first_out = i;
        first_reading = reading;
      }
    }
  }
  if (first_out < 0) {
    SetMsg(ctx, "All readings within tolerance");
    return 0;
  }
  const AnalogRow& row = kAnalogRows[first_out];
  // Rows are counted from 1 in the message, so index 1 is reported as "Row 2".
  SetMsgf(ctx, "Row %i, DAC%i %.03fV: %.04fV", first_out + 1,
          row.dac_register == kRegDac0Volts ? 0 : 1, static_cast<double>(row.volts),
          static_cast<double>(first_reading));
  return 1;
}

}  // namespace z5
