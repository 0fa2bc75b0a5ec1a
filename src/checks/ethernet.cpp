// "Ethernet test": the device is reached over its Ethernet interface, power-cycling the
// interface with the station's DHCP choice when it does not answer. At the final-test bench the
// connection becomes the run's DeviceHandle; elsewhere the stream check runs over it.
//
// A connection this test opens and does not keep (the test fails after opening it) is closed
// before the test returns.

#include <cstdint>

#include "checks/stream_check.h"
#include "core/explanation.h"
#include "core/measurements.h"
#include "core/profile.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/env.h"
#include "server/station_config.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

// Finds the device's address over the connection the run already has, then tries to open a second
// one to that address over TCP. The first connection stays the control path throughout: address
// reads and power cycles go through it, so they work while Ethernet does not answer. Once open,
// the new connection has to prove itself with a register read, followed by an interface check at
// the final bench or a stream run elsewhere. Only after that is its handle stored in the context.
constexpr int kFinalBenchSettleMs = 10000;
constexpr int kOpenAttempts = 20;
// Attempts 5, 10, 15 and so on are followed by a power cycle when they fail. That makes the pause
// after them 4 seconds instead of 1, so 20 failed attempts wait 32 seconds in all, besides the
// time spent on the opens themselves.
constexpr int kPowerCycleEvery = 5;
constexpr int kPowerOffMs = 1000;
constexpr int kPowerOnMs = 2000;
constexpr int kAttemptWaitMs = 1000;

// 1 when the configured number lies strictly between 0.99 and 1.01.
uint16_t DhcpFlag(const RunState& run) {
  // Zero lies outside the accepted range, so the flag is 0 if the lookup stores nothing.
  double number = 0;
  GetConfigNumber(run, "Ethernet_DHCP", &number);
  return number > 0.99 && number < 1.01 ? 1 : 0;
}

// Ethernet power off, the configuration with the DHCP flag, power on.
int PowerCycle(DeviceHandle usb, uint16_t dhcp) {
  Env* env = GetEnv();
  // The configuration is written while the interface is off, before it is powered up again. The
  // first failing transaction ends the sequence, and its code goes back to the caller.
  if (int rc = WriteU16Register(usb, kRegEthernetPower, 0)) return rc;
  const uint16_t values[5] = {dhcp, 2, 1, 2, 0};
  RegItem items[5];
  for (int i = 0; i < 5; ++i) {
    MakeRegItem(&items[i], kRegWrite, kRegEthernetConfig + i, 1, kUint16);
    items[i].u16()[0] = values[i];
  }
  if (int rc = FeedbackTransaction(items, usb, 5)) return rc;
  env->SleepMs(kPowerOffMs);
  if (int rc = WriteU16Register(usb, kRegEthernetPower, 1)) return rc;
  env->SleepMs(kPowerOnMs);
  return 0;
}

// Sets no message, so the caller writes one first. It runs only before the handle is stored in the
// context, so no closed handle stays behind there.
void FailAndClose(TestContext* ctx, DeviceHandle handle) {
  TKM_Close(handle);
  ctx->EL = kFatal;
}

}  // namespace

int TestEthernet(TestContext* ctx) {
  ctx->EL = kPassed;
  const uint16_t dhcp = DhcpFlag(*ctx->Run);
  const bool final_bench = (ctx->StationMask & kMaskFinalFamily) != 0;
  Env* env = GetEnv();
  // Kept apart because ctx->DeviceHandle is replaced on success at the final bench.
  const DeviceHandle usb = ctx->DeviceHandle;
  if (final_bench) env->SleepMs(kFinalBenchSettleMs);

  env->Print("Eth Atempts:");
  int handle = 0;
  // Starts as an error, so only an open that succeeded gets past the test after the loop.
  int open_rc = TKM_errNoDevice;
  char address[32] = "";
  for (int n = 1; n <= kOpenAttempts; ++n) {
    // Nothing is open yet at this point, as a successful open leaves the loop at once, so stopping
    // here has no connection to close.
    if (RunInterrupted()) return StopForInterrupt(ctx);
    env->Printf(" %i", n);
    // Read afresh for each attempt, because the address can change after a power cycle.
    uint32_t ip = 0;
    if (int rc = ReadU32Register(usb, kRegEthernetIp, &ip)) {
      SetCommError(ctx, rc);
      return 1;
    }
    // The highest byte comes first: 0x01020304 is written as 1, 2, 3 and 4 with dots between. The
    // longest result is 15 characters.
    FormatText(address, sizeof address, "%hu.%hu.%hu.%hu",
               static_cast<unsigned short>(ip >> 24 & 0xFF),
               static_cast<unsigned short>(ip >> 16 & 0xFF),
               static_cast<unsigned short>(ip >> 8 & 0xFF), static_cast<unsigned short>(ip & 0xFF));
    env->Print(" IP ");
    env->Print(address);
    open_rc = TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", address, &handle);
    if (open_rc == 0) {
      RecordCount(ctx, "ethernet.open_attempts", n);
      break;
    }
    if (n % kPowerCycleEvery == 0) {
      if (int rc = PowerCycle(usb, dhcp)) {
        SetCommError(ctx, rc);
        return 1;
      }
    }
    env->SleepMs(kAttemptWaitMs);
  }
  if (open_rc != 0) {
    SetCommError(ctx, open_rc);
    ExplainResult(ctx,
                  "The device reported the Ethernet address %s (register 49100), and %d "
                  "attempts to open it failed.",
                  address, kOpenAttempts);
    return 1;
  }

  // Only the success of this read counts, as a sign that the device answers over the new
  // connection; the value is not compared.
  uint32_t ip_over_ethernet = 0;
  if (int rc = ReadU32Register(handle, kRegEthernetIp, &ip_over_ethernet)) {
    SetCommError(ctx, rc);
    FailAndClose(ctx, handle);
    return 1;
  }

  if (final_bench) {
    RegItem items[2];
    MakeRegItem(&items[0], kRegRead, kRegInterface, 2, kUint32);
    MakeRegItem(&items[1], kRegRead, kRegSerialNumber, 2, kUint32);
    if (int rc = FeedbackTransaction(items, handle, 2)) {
      SetCommError(ctx, rc);
      FailAndClose(ctx, handle);
      return 1;
    }
    if (items[0].u32()[0] != kInterfaceEthernet) {
      SetMsg(ctx, "Could not verify connection.");
      FailAndClose(ctx, handle);
      return 1;
    }
    SetMsg(ctx, "Ethernet connection good.");
    // Both fields now name the same connection, so it must not be closed once for each.
    ctx->EthernetHandle = handle;
    ctx->DeviceHandle = handle;
    return 0;
  }

  char text[kMaxTextPiece + 1];
  int scans = 0;
  const int rc = StreamCheck(handle, text, sizeof text, &scans);
  // Recorded before the result is judged, so a failed stream leaves its scan count too.
  RecordCount(ctx, "ethernet.stream_scans", scans, "scans");
  if (rc != 0) {
    SetMsg(ctx, text[0] != '\0' ? text : "Stream failed to run.");
    FailAndClose(ctx, handle);
    return 1;
  }
  SetMsg(ctx, text);
  // DeviceHandle is left alone here, so later steps of the run keep using the first connection.
  ctx->EthernetHandle = handle;
  return 0;
}

}  // namespace z5
