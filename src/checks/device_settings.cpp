// Start-up settings, device name and real-time clock: settings the device keeps across
// power cycles.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "device/z5_constants.h"
#include "platform/env.h"

namespace z5 {
namespace {

constexpr int kNameBytes = kDeviceNameRegisters * 2;  // 40 bytes of text, zero-padded
constexpr int kClockSettleMs = 2000;

}  // namespace

int TestStartupSettings(TestContext* ctx) {
  ctx->EL = kPassed;
  RegItem item;
  MakeRegItem(&item, kRegRead, kRegFactorySettings, 2, kUint32);
  const int result = FeedbackTransaction(&item, ctx->DeviceHandle, 1);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  if (item.u32()[0] == 1) {
    SetMsg(ctx, "Factory settings detected");
    return 0;
  }
  if (ctx->StationMask & kMaskRestoreFactory) {
    // Not read back: the device applies the factory settings at its next start.
    WriteU32Register(ctx->DeviceHandle, kRegRestoreFactory, FactoryKey);
    SetMsg(ctx, "Changed to factory settings");
    return 0;
  }
  SetMsg(ctx, "non-Factory settings detected");
  ctx->EL = kWarning;
  return 1;
}

int TestDeviceName(TestContext* ctx) {
  ctx->EL = kPassed;
  RegItem read;
  MakeRegItem(&read, kRegRead, kRegDeviceName, kDeviceNameRegisters, kBytes);
  int result = FeedbackTransaction(&read, ctx->DeviceHandle, 1);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  SetMsg(ctx, "Name: ");

  const uint8_t* name = read.bytes();
  // The default name carries the serial's last four digits at positions 6 to 9; a name
  // given on site passes as long as those four characters still match.
  const int name_digits =
      (name[6] - '0') * 1000 + (name[7] - '0') * 100 + (name[8] - '0') * 10 + (name[9] - '0');
  const int serial_digits = static_cast<int>(ctx->DeviceSerial % 10000);

  if (name[0] != 0 && name[0] != 0xFF && name_digits == serial_digits) {
    char text[kNameBytes + 1] = {};
    std::memcpy(text, name, kNameBytes);  // cut at the first zero byte, at most 40 characters
    AppendMsg(ctx, text);
    return 0;
  }

  char default_name[kNameBytes + 1] = {};
  std::snprintf(default_name, sizeof(default_name), "My_Z5_%04i", serial_digits);
  AppendMsg(ctx, default_name);

  RegItem write;
  MakeRegItem(&write, kRegWrite, kRegDeviceName, kDeviceNameRegisters, kBytes);
  std::memset(write.bytes(), 0, kNameBytes);
  std::memcpy(write.bytes(), default_name, std::strlen(default_name));
  result = FeedbackTransaction(&write, ctx->DeviceHandle, 1);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  return 0;
}

int TestSystemTime(TestContext* ctx) {
  ctx->EL = kPassed;
  RegItem item;
  MakeRegItem(&item, kRegRead, kRegClock, 2, kUint32);
  int result = FeedbackTransaction(&item, ctx->DeviceHandle, 1);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  if (ctx->ProEdition == 0) {
    SetMsg(ctx, "RTC not present; Pro only");
    return 0;
  }

  Env* env = GetEnv();
  const uint32_t device_clock = item.u32()[0];
  const int64_t station_clock = env->CalendarTime();
  const int delta = static_cast<int>(static_cast<int64_t>(device_clock) - station_clock);
  SetMsg(ctx, "Z5: ");
  AppendMsgf(ctx, "%i, delta: %i", static_cast<int>(device_clock), delta);

  if (ctx->StationMask & kMaskSetClock) {
    WriteU32Register(ctx->DeviceHandle, kRegSetClock, static_cast<uint32_t>(station_clock));
    env->SleepMs(kClockSettleMs);
    uint32_t clock_now = 0;
    result = ReadU32Register(ctx->DeviceHandle, kRegClock, &clock_now);
    if (result != 0) {
      SetCommError(ctx, result);
      return 1;
    }
    SetMsgf(ctx, "delta: %i ", delta);
    AppendMsgf(ctx, ". Set to: %i", static_cast<int>(clock_now));
  }
  return 0;
}

}  // namespace z5
