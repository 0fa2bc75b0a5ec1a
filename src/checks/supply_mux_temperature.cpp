// Supply, multiplexer supply and temperature sensor tests: short readings of the device's own
// analog inputs, each input set up just before it is read, no retries.
//
// A reading that is not a number fails every limit it is checked against (and, for the supply
// current, which has no limit, the row), so a device that answers with NaN never passes.

#include <cmath>

#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"

namespace z5 {
namespace {

constexpr int kRange10V = 0;    // 9.9
constexpr int kRange100mV = 2;  // 0.09
constexpr int kResolution = 8;
constexpr int kSettling = 4;
constexpr int kSingleEnded = 199;

constexpr float kVsMin = 4.2f;
constexpr float kVsMinToCalibrate = 4.7f;
constexpr float kVsMax = 5.5f;
constexpr float kRailMin = 11.3f;
constexpr float kRailMax = 14.0f;
constexpr double kCalTempMin = 290.0;
constexpr double kCalTempMax = 305.0;
constexpr double kTempMin = 280.0;
constexpr double kTempMax = 315.0;

// One setup frame of input n; range_register, when not 0, replaces the range register 40000+2n.
int SetUpInput(DeviceHandle handle, int input, int range_index, int negative_input,
               int range_register = 0) {
  AnalogInputSetup setup;
  setup.input = input;
  setup.range_index = range_index;
  setup.resolution_index = kResolution;
  setup.settling = kSettling;
  setup.negative_input = negative_input;
  RegItem items[4];
  MakeAnalogInputSetupItems(setup, items);
  if (range_register != 0) items[0].address = range_register;
  return FeedbackTransaction(items, handle, 4);
}

// The setup frame, then the reading in a transaction of its own. On a failure of either the row
// ends with the Comm Error and false is returned.
bool ReadInput(TestContext* ctx, int input, int range_index, int negative_input, int reading,
               float* value, int range_register = 0) {
  int result = SetUpInput(ctx->DeviceHandle, input, range_index, negative_input, range_register);
  if (result == 0) result = ReadFloatRegister(ctx->DeviceHandle, reading, value);
  if (result != 0) {
    SetCommError(ctx, result);
    return false;
  }
  return true;
}

bool Within(double value, double lo, double hi) { return value >= lo && value <= hi; }

}  // namespace

int TestVsAndCurrent(TestContext* ctx) {
  ctx->EL = kPassed;
  if ((ctx->StationMask & kMaskJig) == 0) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Test Jig Required.");
    return 1;
  }
  float vs = 0;
  float shunt = 0;
  if (!ReadInput(ctx, kAinSupply, kRange10V, kSingleEnded, kRegSupplyReading, &vs)) return 1;
  if (!ReadInput(ctx, kAinSupply, kRange100mV, kAinSupplySense, kRegSupplyReading, &shunt)) {
    return 1;
  }
  const float is = shunt / static_cast<float>(ctx->JigRShunt);
  RecordMeasurement(ctx, "supply.vs", vs, {.unit = "V", .low = kVsMin, .high = kVsMax});
  RecordMeasurement(ctx, "supply.is", is, {.unit = "A"});

  const char* label = nullptr;
  if (!(vs >= kVsMin)) {
    label = "Vs too low: ";
  } else if (vs < kVsMinToCalibrate && (ctx->StationMask & kMaskCalibrationBench) != 0) {
    label = "Vs too low to Cal: ";
  } else if (vs > kVsMax) {
    label = "Vs too high: ";
  }
  if (label != nullptr) {
    ctx->EL = kFatal;
    SetMsg(ctx, label);
    AppendMsgf(ctx, "%.03f", static_cast<double>(vs));
    return 1;
  }
  SetMsgf(ctx, "Vs: %.03fV, ", static_cast<double>(vs));
  AppendMsgf(ctx, "Is: %.03fA", static_cast<double>(is));
  if (std::isnan(is)) ctx->EL = kFatal;
  return 0;
}

int TestVmux(TestContext* ctx) {
  ctx->EL = kPassed;
  int result = SetUpInput(ctx->DeviceHandle, kAinRailMinus, kRange10V, kSingleEnded);
  if (result == 0) result = SetUpInput(ctx->DeviceHandle, kAinRailPlus, kRange10V, kSingleEnded);
  float minus_reading = 0;
  float plus_reading = 0;
  if (result == 0)
    result = ReadFloatRegister(ctx->DeviceHandle, kRegRailMinusReading, &minus_reading);
  if (result == 0)
    result = ReadFloatRegister(ctx->DeviceHandle, kRegRailPlusReading, &plus_reading);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  const float vm_minus = minus_reading * static_cast<float>(ctx->JigVmMinusScale);
  const float vm_plus = plus_reading * static_cast<float>(ctx->JigVmPlusScale);
  RecordMeasurement(ctx, "rails.vm_plus", vm_plus,
                    {.unit = "V", .low = kRailMin, .high = kRailMax});
  RecordMeasurement(ctx, "rails.vm_minus", vm_minus,
                    {.unit = "V", .low = -kRailMax, .high = -kRailMin});
  if (!Within(vm_plus, kRailMin, kRailMax) || !Within(vm_minus, -kRailMax, -kRailMin)) {
    ctx->EL = kFatal;
  }
  SetMsgf(ctx, "Vm+: %.03fV, ", static_cast<double>(vm_plus));
  AppendMsgf(ctx, "Vm-: %.03fV", static_cast<double>(vm_minus));
  return ctx->EL == kPassed ? 0 : 1;
}

int TestTemperatureSensor(TestContext* ctx) {
  ctx->EL = kPassed;
  WriteU16Register(ctx->DeviceHandle, kRegAnalogEnable, 1);  // its result does not matter

  const bool quick = ctx->Profile != nullptr && ctx->Profile->quick();
  float tin = 0;
  if (!ReadInput(ctx, kAinInternalTemperature, kRange10V, kSingleEnded,
                 kRegInternalTemperatureReading, &tin,
                 quick ? kRegQuickBuildTemperatureRange : 0)) {
    return 1;
  }
  SetMsgf(ctx, "Tin: %.02fK", static_cast<double>(tin));

  const bool jig = (ctx->StationMask & kMaskJig) != 0;
  float tex = 0;
  if (jig) {
    float v = 0;
    if (!ReadInput(ctx, kAinJigTemperature, kRange10V, kSingleEnded, kRegJigTemperatureReading,
                   &v)) {
      return 1;
    }
    // 10 mV per degree Fahrenheit, turned into kelvin.
    tex = static_cast<float>((static_cast<double>(v) * 100 - 32) * 5 / 9 + 273.15);
    AppendMsgf(ctx, ", Tex: %.02fK", static_cast<double>(tex));
  }

  const bool calibration_bench = (ctx->StationMask & kMaskCalibrationBench) != 0;
  const MeasurementInfo kelvin = {.unit = "K",
                                  .low = calibration_bench ? kCalTempMin : kTempMin,
                                  .high = calibration_bench ? kCalTempMax : kTempMax};
  RecordMeasurement(ctx, "temperature.internal", tin, kelvin);
  if (jig) {
    RecordMeasurement(ctx, "temperature.jig", tex,
                      calibration_bench ? kelvin : MeasurementInfo{.unit = "K"});
  }

  if (calibration_bench) {
    bool failed = false;
    if (!Within(tin, kCalTempMin, kCalTempMax)) {
      SetMsgf(ctx, "Int Temp: %.02fK", static_cast<double>(tin));
      failed = true;
    } else if (jig && !Within(tex, kCalTempMin, kCalTempMax)) {
      // Without a jig there is no external reading to judge.
      SetMsgf(ctx, "Ext Temp: %.02fK", static_cast<double>(tex));
      failed = true;
    }
    if (failed) {
      ctx->EL = kFatal;
      AppendMsgf(ctx, ", %.02f to %.02f required", kCalTempMin, kCalTempMax);
      return 1;
    }
  } else if (!Within(tin, kTempMin, kTempMax)) {
    ctx->EL = kWarning;
  }
  return 0;
}

}  // namespace z5
