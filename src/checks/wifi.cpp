// "WiFi Test": a Pro device joins the station's WiFi network with the settings of the
// configuration file, is reached over it with a second connection, and its WiFi firmware
// version is checked. A standard device passes without any device access.
//
// A connection this test opens is closed again on every path that fails after opening it, so
// that a failed test leaves no WiFi connection behind; on success it is closed as well, and
// WifiHandle keeps its number for "Report Test Results".

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "platform/env.h"
#include "server/station_config.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

constexpr double kMinWifiVersion = 3.0999;
constexpr int kAssociationAttempts = 5;
constexpr int kSettleAfterApplyMs = 8000;
constexpr int kStatusPolls = 30;
constexpr int kStatusPollMs = 1000;
constexpr int kConnectAttempts = 20;
constexpr int kConnectWaitMs = 1000;
constexpr int kFirstReadTries = 20;
constexpr int kFirstReadWaitMs = 100;
constexpr int kUsbCheckWaitMs = 1000;
constexpr int kInternalTemperatureInput = 14;  // read only as a connection check

// The configuration number as a register value: truncated toward zero, low bits kept. A value
// no 64-bit integer holds (not a number, an infinity, a huge magnitude) gives 0.
uint32_t LowBits(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

struct WifiSettings {
  char ssid[kConfigTextSize] = {};
  char pass[kConfigTextSize] = {};
  char ip_text[kConfigTextSize] = {};
  uint32_t ip = 0;
  uint32_t subnet = 0;
  uint32_t gateway = 0;
  uint16_t dhcp = 0;
};

// Results are not checked: "Read Config File" has ended the run when a key is missing.
WifiSettings LookUpSettings(const RunState& run) {
  WifiSettings s;
  double ip = 0, dhcp = 0, subnet = 0, gateway = 0;
  GetConfigText(run, "SSID", s.ssid);
  GetConfigText(run, "PASS", s.pass);
  GetConfigText(run, "Wireless_IP", s.ip_text);
  GetConfigNumber(run, "Wireless_IP", &ip);
  GetConfigNumber(run, "Wireless_DHCP", &dhcp);
  GetConfigNumber(run, "Wireless_SubNet", &subnet);
  GetConfigNumber(run, "Wireless_Gateway", &gateway);
  s.ip = LowBits(ip);
  s.subnet = LowBits(subnet);
  s.gateway = LowBits(gateway);
  s.dhcp = static_cast<uint16_t>(LowBits(dhcp));
  return s;
}

int ReadFloat(DeviceHandle handle, int address, float* value) {
  RegItem item;
  MakeRegItem(&item, kRegRead, address, 2, kFloat32);
  const int rc = FeedbackTransaction(&item, handle, 1);
  if (rc == 0) *value = item.f32()[0];
  return rc;
}

// The first 50 bytes of a 128-byte configuration text, zero-padded as the buffer is.
int WriteText(DeviceHandle handle, int address, const char* text) {
  RegItem item;
  MakeRegItem(&item, kRegWrite, address, kWifiTextBytes / 2, kBytes);
  std::memcpy(item.bytes(), text, kWifiTextBytes);
  return FeedbackTransaction(&item, handle, 1);
}

int WriteAddressesAndApply(DeviceHandle handle, const WifiSettings& s) {
  RegItem items[5];
  MakeRegItem(&items[0], kRegWrite, kRegWifiIp, 2, kUint32);
  items[0].u32()[0] = s.ip;
  MakeRegItem(&items[1], kRegWrite, kRegWifiSubnet, 2, kUint32);
  items[1].u32()[0] = s.subnet;
  MakeRegItem(&items[2], kRegWrite, kRegWifiGateway, 2, kUint32);
  items[2].u32()[0] = s.gateway;
  MakeRegItem(&items[3], kRegWrite, kRegWifiDhcp, 1, kUint16);
  items[3].u16()[0] = s.dhcp;
  MakeRegItem(&items[4], kRegWrite, kRegWifiApply, 2, kUint32);
  items[4].u32()[0] = 1;
  return FeedbackTransaction(items, handle, 5);
}

// Ends the test Fatal after the WiFi connection was opened: the connection is closed first.
void FailConnected(TestContext* ctx) {
  TKM_Close(ctx->WifiHandle);
  ctx->WifiHandle = 0;
  ctx->EL = kFatal;
}

// Each stage below returns 0 when the test goes on, or 1 when it has ended the test (EL and
// Msg set, any WiFi connection it opened closed). The console marks are the stages' own.

void FailToAssociate(TestContext* ctx, uint32_t status) {
  ctx->EL = kFatal;
  SetMsg(ctx, "Failed to Associate: ");
  AppendMsgf(ctx, "%i", static_cast<int>(status));
}

// Stage 1: the WiFi firmware version, read over USB, must be recent enough.
int CheckVersionOverUsb(TestContext* ctx, DeviceHandle usb) {
  float version = 0;
  if (int rc = ReadFloat(usb, kRegWifiVersion, &version)) {
    SetCommError(ctx, rc);
    return 1;
  }
  RecordMeasurement(ctx, "wifi.version", version, {.low = kMinWifiVersion});
  if (static_cast<double>(version) < kMinWifiVersion) {
    ctx->EL = kFatal;
    SetMsg(ctx, "WiFi Ver too low:");
    AppendMsgf(ctx, " %0.2f", static_cast<double>(version));
    return 1;
  }
  return 0;
}

// Polls the association status until it reads associated or the polls run out; the last
// status read in *status.
int PollAssociation(DeviceHandle usb, uint32_t* status) {
  Env* env = GetEnv();
  RegItem poll;
  ResetRegItem(&poll, kRegWifiStatus, 2, kUint32);
  for (int i = 0; i < kStatusPolls; ++i) {
    if (RunInterrupted()) return kEnvInterrupted;
    env->SleepMs(kStatusPollMs);
    if (int rc = FeedbackTransaction(&poll, usb, 1)) return rc;
    *status = poll.u32()[0];
    if (*status == kWifiAssociated) break;
  }
  return 0;
}

// Stage 2: the settings go to the device, which is given time to join the network; up to five
// attempts, each ending early on a refusal.
int Associate(TestContext* ctx, DeviceHandle usb, const WifiSettings& settings) {
  Env* env = GetEnv();
  env->Print("WiFi Step");
  uint32_t status = 0;
  for (int attempt = 0; attempt < kAssociationAttempts; ++attempt) {
    if (RunInterrupted()) return StopForInterrupt(ctx);
    int rc = WriteText(usb, kRegWifiName, settings.ssid);
    if (rc == 0) rc = WriteText(usb, kRegWifiPassword, settings.pass);
    if (rc == 0) rc = WriteAddressesAndApply(usb, settings);
    if (rc != 0) {
      SetCommError(ctx, rc);
      return 1;
    }
    env->SleepMs(kSettleAfterApplyMs);
    env->Print(" 1");
    if (int poll_rc = PollAssociation(usb, &status)) {
      SetCommError(ctx, poll_rc);
      return 1;
    }
    if (status == kWifiAssociationFailed) {
      FailToAssociate(ctx, status);
      return 1;
    }
    if (status == kWifiAssociated) break;
  }
  env->Print(" 2");
  if (status != kWifiAssociated) {
    FailToAssociate(ctx, status);
    return 1;
  }
  return 0;
}

// The address to reach the device at over WiFi: the one it reports in use under DHCP, else the
// configured text as written.
int WifiAddress(DeviceHandle usb, const WifiSettings& settings, char (&address)[kConfigTextSize]) {
  if (settings.dhcp == 0) {
    CopyText(address, settings.ip_text);
    return 0;
  }
  RegItem in_use;
  MakeRegItem(&in_use, kRegRead, kRegWifiIpInUse, 2, kUint32);
  if (int rc = FeedbackTransaction(&in_use, usb, 1)) return rc;
  const uint32_t ip = in_use.u32()[0];
  FormatText(address, sizeof address, "%i.%i.%i.%i", static_cast<int>(ip >> 24 & 0xFF),
             static_cast<int>(ip >> 16 & 0xFF), static_cast<int>(ip >> 8 & 0xFF),
             static_cast<int>(ip & 0xFF));
  return 0;
}

// Stage 3: the second connection, over WiFi, into WifiHandle; tried again while the library
// finds no device there.
int ConnectOverWifi(TestContext* ctx, DeviceHandle usb, const WifiSettings& settings) {
  Env* env = GetEnv();
  env->Print(" 3");
  int open_rc = TKM_errNoDevice;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (RunInterrupted()) return StopForInterrupt(ctx);
    env->Print(" .");
    char address[kConfigTextSize] = {};
    if (int rc = WifiAddress(usb, settings, address)) {
      SetCommError(ctx, rc);
      return 1;
    }
    env->SleepMs(kConnectWaitMs);
    int handle = 0;
    open_rc = TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", address, &handle);
    if (open_rc == 0) {
      ctx->WifiHandle = handle;
      break;
    }
    if (open_rc != TKM_errNoDevice) break;
  }
  if (open_rc != 0) {
    SetCommError(ctx, open_rc);
    return 1;
  }
  return 0;
}

// Stage 4: over the WiFi connection the device answers, says it is talking over WiFi, and
// reports a recent enough WiFi version. Msg then holds the good result.
int CheckOverWifi(TestContext* ctx) {
  Env* env = GetEnv();
  env->Print(" 4");
  RegItem reads[3];
  int rc = 0;
  for (int attempt = 0; attempt < kFirstReadTries; ++attempt) {
    MakeRegItem(&reads[0], kRegRead, kRegAinReadingBase + 2 * kInternalTemperatureInput, 2,
                kFloat32);
    MakeRegItem(&reads[1], kRegRead, kRegWifiVersion, 2, kFloat32);
    MakeRegItem(&reads[2], kRegRead, kRegInterface, 2, kUint32);
    rc = FeedbackTransaction(reads, ctx->WifiHandle, 3);
    env->SleepMs(kFirstReadWaitMs);
    if (rc == 0) break;
  }
  if (rc != 0) {
    SetCommError(ctx, rc);
    FailConnected(ctx);
    return 1;
  }
  if (reads[2].u32()[0] != kInterfaceWifi) {
    SetMsg(ctx, "Failed to connect to WiFi.");
    FailConnected(ctx);
    return 1;
  }
  const double wifi_version = reads[1].f32()[0];
  RecordMeasurement(ctx, "wifi.version_over_wifi", wifi_version, {.low = kMinWifiVersion});
  if (wifi_version < kMinWifiVersion) {
    SetMsg(ctx, "WiFi Ver too low:");
    AppendMsgf(ctx, " %0.2f", wifi_version);
    FailConnected(ctx);
    return 1;
  }
  SetMsg(ctx, "WiFi Good. Ver:");
  AppendMsgf(ctx, " %0.2f", wifi_version);
  return 0;
}

// Stage 5: the USB connection must still answer while WiFi is up.
int CheckUsbStillAnswers(TestContext* ctx, DeviceHandle usb) {
  Env* env = GetEnv();
  env->Print(" 5");
  env->Print(" 6");
  env->SleepMs(kUsbCheckWaitMs);
  float last = 0;
  if (int rc = ReadFloat(usb, kRegAinReadingBase + 2 * kInternalTemperatureInput, &last)) {
    SetCommError(ctx, rc);
    FailConnected(ctx);
    return 1;
  }
  env->Print(" 7");
  return 0;
}

}  // namespace

int TestWifi(TestContext* ctx) {
  ctx->EL = kPassed;
  if (ctx->ProEdition == 0) {
    SetMsg(ctx, "WiFi is Pro only.");
    return 0;
  }
  const WifiSettings settings = LookUpSettings(*ctx->Run);
  const DeviceHandle usb = ctx->DeviceHandle;
  if (CheckVersionOverUsb(ctx, usb) != 0) return 1;
  if (Associate(ctx, usb, settings) != 0) return 1;
  if (ConnectOverWifi(ctx, usb, settings) != 0) return 1;
  if (CheckOverWifi(ctx) != 0) return 1;
  if (CheckUsbStillAnswers(ctx, usb) != 0) return 1;
  // Stage 6: the WiFi connection is closed; WifiHandle keeps its number.
  TKM_Close(ctx->WifiHandle);
  GetEnv()->Print(" 8\r\n");
  return 0;
}

}  // namespace z5
