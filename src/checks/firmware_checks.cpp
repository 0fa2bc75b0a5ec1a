// Firmware and bootloader versions, the self-diagnostic code and the soft reset.

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"

namespace z5 {
namespace {

constexpr int kDiagnosticOk = 0;
constexpr int kDiagnosticMainOscillator = 2950;

}  // namespace

int TestFirmwareVersion(TestContext* ctx) {
  RegItem items[2];
  MakeRegItem(&items[0], kRegRead, kRegFirmwareVersion, 2, kFloat32);
  MakeRegItem(&items[1], kRegRead, kRegBootloaderVersion, 2, kFloat32);
  const int result = FeedbackTransaction(items, ctx->DeviceHandle, 2);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  ctx->FirmwareVersion = static_cast<double>(items[0].f32()[0]);
  ctx->BootloaderVersion = static_cast<double>(items[1].f32()[0]);

  SetMsgf(ctx, "FW %.04f, BS %.04f", ctx->FirmwareVersion, ctx->BootloaderVersion);
  ctx->EL = kPassed;

  const StationProfile& profile = *ctx->Profile;
  // A calibration bench refuses an old device; the other benches only warn.
  const int too_old = (ctx->StationMask & kMaskCalibrationBench) ? kFatal : kWarning;

  // A version that is not a number counts as below its limit.
  if (!(ctx->FirmwareVersion >= profile.firmware_min)) {
    ctx->EL = too_old;
    AppendMsgf(ctx, ", FW %.04f Required", profile.firmware_shown);
    return 1;
  }
  if (!(ctx->BootloaderVersion >= profile.bootloader_min)) {
    ctx->EL = too_old;
    AppendMsgf(ctx, ", BS %.04f Required", profile.bootloader_shown);
    return 1;
  }
  return 0;
}

int TestSelfDiagnostic(TestContext* ctx) {
  ctx->EL = kPassed;
  RegItem item;
  MakeRegItem(&item, kRegRead, kRegDiagnosticCode, 1, kUint16);
  const int result = FeedbackTransaction(&item, ctx->DeviceHandle, 1);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  const int code = item.u16()[0];
  if (code == kDiagnosticOk) {
    SetMsg(ctx, "No problems detected.");
    return 0;
  }
  ctx->EL = kFatal;
  if (code == kDiagnosticMainOscillator) {
    SetMsg(ctx, "Main OSC Failure.");
    AppendMsgf(ctx, " (%i)", code);
  } else {
    SetMsg(ctx, "Diagnostic code:");
    AppendMsgf(ctx, " %i", code);
  }
  return 1;
}

int TestReset(TestContext* ctx) {
  ctx->EL = kPassed;
  // The device may already be restarting when the second write goes out, so neither
  // result says anything about the device.
  WriteU32Register(ctx->DeviceHandle, kRegSoftReset, 0);
  SetMsg(ctx, "Soft reset issued");
  WriteU16Register(ctx->DeviceHandle, kRegAnalogEnable, 1);
  return 0;
}

}  // namespace z5
