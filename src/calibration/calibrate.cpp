// The "Calibrate" row: computes the 41 calibration constants of the device on the calibration
// bench, judges them against the table and writes them into the device's calibration record.
//
// The four input ranges are calibrated against the meter (paired measurements); with the new
// input constants the jig's resistors then give the two current sources, the DAC loops give
// the DAC slopes and offsets, and the bias resistor gives the input bias current. The
// temperature constants take their nominal values. The computed constants stay in
// the run's NewCalConstants for the calibration report, the final message in its CalResultText.

#include <cstdio>
#include <cstring>

#include "calibration/cal_constants.h"
#include "calibration/paired_measurement.h"
#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/flash.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "instruments/meter.h"
#include "platform/env.h"
#include "run/run_state.h"

namespace z5 {

namespace {

struct RangeLevels {
  float positive;
  float negative;
  double meter_noise_limit;  // volts, peak-to-peak
};

constexpr RangeLevels kRangeLevels[4] = {
    {8.0f, -8.0f, 0.001},
    {0.8f, -0.8f, 0.0005},
    {1.76f, -1.76f, 5e-05},
    {0.176f, -0.176f, 5e-05},
};

constexpr int kRange10V = 0;
constexpr int kRange1V = 1;
constexpr int kRange10mV = 3;
constexpr int kHsResolution = 8;
constexpr int kSingleEnded = 199;

// Jig circuit inputs.
constexpr int kDac0Loop = 0;
constexpr int kDac1Loop = 1;
constexpr int kZeroInput = 2;
constexpr int kBiasInput = 4;
constexpr int kSource10uAInput = 10;
constexpr int kSource200uAInput = 11;
constexpr int kGroundInput = 15;

// The two DAC codes of the loop measurement, and the span between them.
constexpr uint32_t kDacLowCode = 1310;
constexpr uint32_t kDacHighCode = 58982;
constexpr double kDacCodeSpan = 57672.0;

constexpr int kLoopSamples = 128;
constexpr int k10uASamples = 16;

// Slots of the constants the later steps use.
constexpr int kSlotHs10VPSlope = 0;
constexpr int kSlotHs10VCenter = 2;
constexpr int kSlotHs1VPSlope = 4;
constexpr int kSlotHs1VCenter = 6;
constexpr int kSlotHs10mVPSlope = 12;
constexpr int kSlotHs10mVCenter = 14;
constexpr int kSlotDac0Slope = 32;
constexpr int kSlotDac0Offset = 33;
constexpr int kSlotDac1Slope = 34;
constexpr int kSlotDac1Offset = 35;
constexpr int kSlotTempSlope = 36;
constexpr int kSlotTempOffset = 37;
constexpr int kSlotIs10uA = 38;
constexpr int kSlotIs200uA = 39;
constexpr int kSlotIBias = 40;

int RawCodeRegister(int input) { return kRegAinRawCodeBase + 2 * input; }

double Slot(const TestContext* ctx, int slot) {
  return static_cast<double>(ctx->Run->NewCalConstants[slot]);
}

// A communication failure: Fatal, "Comm Error: (code)", the meter closed if still open.
int CommFailure(TestContext* ctx, Meter* meter, int code) {
  meter->Close();
  SetCommError(ctx, code);
  return 1;
}

// Reads the raw code of input n `count` times; the mean code in 16-bit counts in *mean
// (when given). 0 or the first failed read's code.
int ReadCodes(DeviceHandle handle, int input, int count, double* mean) {
  uint32_t codes[kLoopSamples];
  for (int i = 0; i < count; ++i) {
    if (RunInterrupted()) return kEnvInterrupted;
    const int result = ReadU32Register(handle, RawCodeRegister(input), &codes[i]);
    if (result != 0) return result;
  }
  double spread = 0;
  if (mean != nullptr) *mean = MeanAndPeakToPeak(codes, count, &spread) / 256.0;
  return 0;
}

// Reads one raw code of the input and discards it.
int DiscardCode(DeviceHandle handle, int input) { return ReadCodes(handle, input, 1, nullptr); }

// Reads `count` pairs of raw codes of the two DAC loop inputs, input 0 first.
int ReadLoopPairs(DeviceHandle handle, double* mean0, double* mean1) {
  uint32_t codes0[kLoopSamples];
  uint32_t codes1[kLoopSamples];
  for (int i = 0; i < kLoopSamples; ++i) {
    if (RunInterrupted()) return kEnvInterrupted;
    int result = ReadU32Register(handle, RawCodeRegister(kDac0Loop), &codes0[i]);
    if (result == 0) result = ReadU32Register(handle, RawCodeRegister(kDac1Loop), &codes1[i]);
    if (result != 0) return result;
  }
  double spread = 0;
  *mean0 = MeanAndPeakToPeak(codes0, kLoopSamples, &spread) / 256.0;
  *mean1 = MeanAndPeakToPeak(codes1, kLoopSamples, &spread) / 256.0;
  return 0;
}

// The two current sources through the jig's resistors.
int CalibrateCurrentSources(TestContext* ctx) {
  const DeviceHandle h = ctx->DeviceHandle;
  int result = ConfigureAnalogInput(h, kSource10uAInput, kRange1V, kHsResolution, kSingleEnded, 8);
  if (result == 0)
    result = ConfigureAnalogInput(h, kBiasInput, kRange1V, kHsResolution, kSingleEnded, 3);
  if (result == 0) result = DiscardCode(h, kSource10uAInput);
  if (result != 0) return result;
  GetEnv()->SleepMs(500);
  double mean10 = 0;
  result = ReadCodes(h, kSource10uAInput, k10uASamples, &mean10);
  if (result == 0) result = DiscardCode(h, kBiasInput);
  if (result == 0) result = ReadCodes(h, kBiasInput, kLoopSamples, nullptr);
  if (result != 0) return result;
  ctx->Run->NewCalConstants[kSlotIs10uA] = static_cast<float>(
      (mean10 - Slot(ctx, kSlotHs1VCenter)) * Slot(ctx, kSlotHs1VPSlope) / ctx->JigR10uA);

  result = ConfigureAnalogInput(h, kSource200uAInput, kRange10V, kHsResolution, kSingleEnded, 4);
  if (result == 0)
    result = ConfigureAnalogInput(h, kBiasInput, kRange10V, kHsResolution, kSingleEnded, 3);
  double mean200 = 0;
  if (result == 0) result = DiscardCode(h, kSource200uAInput);
  if (result == 0) result = ReadCodes(h, kSource200uAInput, kLoopSamples, &mean200);
  if (result == 0) result = DiscardCode(h, kZeroInput);
  if (result == 0) result = ReadCodes(h, kBiasInput, kLoopSamples, nullptr);
  if (result != 0) return result;
  ctx->Run->NewCalConstants[kSlotIs200uA] = static_cast<float>(
      (mean200 - Slot(ctx, kSlotHs10VCenter)) * Slot(ctx, kSlotHs10VPSlope) / ctx->JigR200uA);
  return 0;
}

// The two DACs through their loops to inputs 0 and 1.
int CalibrateDacs(TestContext* ctx) {
  const DeviceHandle h = ctx->DeviceHandle;
  int result = ConfigureAnalogInput(h, kDac0Loop, kRange10V, kHsResolution, kSingleEnded, 4);
  if (result == 0)
    result = ConfigureAnalogInput(h, kDac1Loop, kRange10V, kHsResolution, kSingleEnded, 4);
  if (result != 0) return result;
  WriteU32Register(h, kRegDac0Code, kDacLowCode);
  WriteU32Register(h, kRegDac1Code, kDacHighCode);
  double a0 = 0, b0 = 0, a1 = 0, b1 = 0;
  result = ReadLoopPairs(h, &a0, &b0);
  if (result != 0) return result;
  WriteU32Register(h, kRegDac0Code, kDacHighCode);
  WriteU32Register(h, kRegDac1Code, kDacLowCode);
  result = ReadLoopPairs(h, &a1, &b1);
  if (result != 0) return result;

  const double p = Slot(ctx, kSlotHs10VPSlope);
  const double c = Slot(ctx, kSlotHs10VCenter);
  const double v0_low = p * (a0 - c);
  const double v0_high = p * (a1 - c);
  const double v1_high = p * (b0 - c);
  const double v1_low = p * (b1 - c);
  ctx->Run->NewCalConstants[kSlotDac0Slope] = static_cast<float>(kDacCodeSpan / (v0_high - v0_low));
  ctx->Run->NewCalConstants[kSlotDac0Offset] =
      static_cast<float>(kDacLowCode - v0_low * Slot(ctx, kSlotDac0Slope));
  ctx->Run->NewCalConstants[kSlotDac1Slope] = static_cast<float>(kDacCodeSpan / (v1_high - v1_low));
  ctx->Run->NewCalConstants[kSlotDac1Offset] =
      static_cast<float>(kDacLowCode - v1_low * Slot(ctx, kSlotDac1Slope));
  return 0;
}

// The input bias current through the jig's bias resistor, against the zero input and ground.
int CalibrateBiasCurrent(TestContext* ctx) {
  const DeviceHandle h = ctx->DeviceHandle;
  int result = ConfigureAnalogInput(h, kBiasInput, kRange10mV, kHsResolution, kSingleEnded, 0);
  if (result == 0)
    result = ConfigureAnalogInput(h, kZeroInput, kRange10mV, kHsResolution, kSingleEnded, 0);
  if (result == 0)
    result = ConfigureAnalogInput(h, kGroundInput, kRange10mV, kHsResolution, kSingleEnded, 0);
  if (result != 0) return result;
  uint32_t codes[3][kLoopSamples];
  const int inputs[3] = {kBiasInput, kZeroInput, kGroundInput};
  for (int i = 0; i < kLoopSamples; ++i) {
    if (RunInterrupted()) return kEnvInterrupted;
    for (int n = 0; n < 3; ++n) {
      result = ReadU32Register(h, RawCodeRegister(inputs[n]), &codes[n][i]);
      if (result != 0) return result;
    }
  }
  double volts[3];
  for (int n = 0; n < 3; ++n) {
    double spread = 0;
    const double mean = MeanAndPeakToPeak(codes[n], kLoopSamples, &spread) / 256.0;
    volts[n] = (mean - Slot(ctx, kSlotHs10mVCenter)) * Slot(ctx, kSlotHs10mVPSlope);
  }
  ctx->Run->NewCalConstants[kSlotIBias] =
      static_cast<float>((volts[0] - (volts[1] - volts[2])) / ctx->JigRBias);
  ctx->Run->NewCalConstants[kSlotTempSlope] =
      static_cast<float>(CalConstantTable[kSlotTempSlope].nominal);
  ctx->Run->NewCalConstants[kSlotTempOffset] =
      static_cast<float>(CalConstantTable[kSlotTempOffset].nominal);
  return 0;
}

// The computed constants go into the run record against their nominals: "cal." and the
// table's name in lower case, other characters as '_' ("HS 10.0V PSlope": cal.hs_10_0v_pslope).
void RecordConstants(TestContext* ctx) {
  for (int i = 0; i < kCalConstantCount; ++i) {
    if (IsHrSlot(i) && !ctx->ProEdition) continue;
    char name[64] = "cal.";
    size_t at = 4;
    for (const char* c = CalConstantTable[i].name; *c != '\0' && at + 1 < sizeof(name); ++c) {
      const bool alnum = (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9');
      const bool upper = *c >= 'A' && *c <= 'Z';
      name[at++] = upper ? static_cast<char>(*c - 'A' + 'a') : alnum ? *c : '_';
    }
    name[at] = '\0';
    RecordMeasurement(ctx, name, ctx->Run->NewCalConstants[i],
                      {.nominal = CalConstantTable[i].nominal});
  }
}

void RecordMeterNoise(TestContext* ctx, int range, double noise, double limit) {
  static const char* const kNames[4] = {"cal.r0.meter_noise", "cal.r1.meter_noise",
                                        "cal.r2.meter_noise", "cal.r3.meter_noise"};
  RecordMeasurement(ctx, kNames[range], noise, {.unit = "V", .low = 0.0, .high = limit});
}

}  // namespace

int TestCalibrate(TestContext* ctx) {
  Env* env = GetEnv();
  uint8_t image[kCalRecordSize] = {};
  Meter meter;
  if (meter.Open() != 0) {
    ctx->EL = kFatal;
    SetMsg(ctx, "HP34401A not found");
    meter.Close();
    return 1;
  }

  env->Print("Cal Step:");
  ctx->EL = kPassed;
  RangeMeasurement r;
  std::memset(&r, 0, sizeof(r));
  std::memset(ctx->Msg, 0, sizeof(ctx->Msg));
  r.hrEnabled = ctx->ProEdition ? 1 : 0;
  r.meterSamples = 8;
  r.hsSamples = 256;
  r.hrSamples = 16;
  r.settling = 0;

  for (int i = 0; i < 4; ++i) {
    env->Printf(" %i", i + 1);
    r.setpoints[0] = kRangeLevels[i].positive;
    r.setpoints[1] = kRangeLevels[i].negative;
    r.range = i;
    r.lowLevel = i >= 2 ? 1 : 0;
    const int result = MeasureCalibrationRange(&r, &meter, ctx->DeviceHandle);
    if (result == kMeasureMeterFailure) {
      ctx->EL = kFatal;
      SetMsg(ctx, "HP Communication Failure");
      meter.Close();
      return 1;
    }
    // A failed device read leaves the range without constants: nothing is judged or written.
    if (result != 0 && result != kMeasureImplausibleSlope) {
      return CommFailure(ctx, &meter, result);
    }
    const double hs[4] = {r.hsPSlope, r.hsNSlope, r.hsCenter, r.hsOffset};
    const double hr[4] = {r.hrPSlope, r.hrNSlope, r.hrCenter, r.hrOffset};
    for (int j = 0; j < 4; ++j) {
      ctx->Run->NewCalConstants[4 * i + j] = static_cast<float>(hs[j]);
      ctx->Run->NewCalConstants[kFirstHrSlot + 4 * i + j] = static_cast<float>(hr[j]);
    }
    const double limit = kRangeLevels[i].meter_noise_limit;
    RecordMeterNoise(ctx, i, r.meterNoise, limit);
    if (r.meterNoise > limit) {
      SetMsgf(ctx, "HP Noise (mV): %0.03f, %0.03f HS Gain %i", r.meterNoise * 1000, limit * 1000,
              i);
      ctx->EL = kFatal;
      meter.Close();
      return 1;
    }
  }
  meter.Close();
  env->Print(" 5");

  // The steps below look at the interrupt between their readings (kEnvInterrupted); once they
  // are done the record is written whole, whatever comes meanwhile.
  int result = CalibrateCurrentSources(ctx);
  if (result != 0) return CommFailure(ctx, &meter, result);
  env->Print(" 6");
  result = CalibrateDacs(ctx);
  if (result != 0) return CommFailure(ctx, &meter, result);
  env->Print(" 7");
  result = CalibrateBiasCurrent(ctx);
  if (result != 0) return CommFailure(ctx, &meter, result);

  RecordConstants(ctx);
  const int failing = FirstFailingCalConstant(ctx->Run->NewCalConstants, ctx->ProEdition != 0);
  if (failing >= 0) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Cal Failed: ");
    AppendMsg(ctx, CalConstantTable[failing].name);
    AppendMsgf(ctx, " %.06e, ", static_cast<double>(ctx->Run->NewCalConstants[failing]));
    AppendMsgf(ctx, "%.06e, ", CalConstantTable[failing].nominal);
    return 1;
  }
  BuildCalRecord(ctx->Run->NewCalConstants, ctx->ProEdition != 0, image);
  result =
      UpdateFlashPage(ctx->DeviceHandle, CalRecordKey, kCalRecordAddress, kCalRecordSize, image);
  if (result != 0) return CommFailure(ctx, &meter, result);
  SetMsg(ctx, "Cal Constants Written");
  std::snprintf(ctx->Run->CalResultText, sizeof(ctx->Run->CalResultText), "%s", ctx->Msg);
  return 0;
}

}  // namespace z5
