// The rows that open the server link and give new boards their serial number and MAC
// address: "Connect to TKTest Server", "Serial Number" and "Ethernet MAC".
//
// Both records live in the identity page. Nothing is written to flash unless the server's
// value has been obtained (and, for the serial, accepted).

#include <cstdio>
#include <cstring>

#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/flash.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "device/z5_constants.h"
#include "platform/byte_order.h"
#include "platform/env.h"
#include "server/server_link.h"

namespace z5 {
namespace {

constexpr uint32_t kSerialRecordAddress = IdentityPageAddress;
constexpr uint32_t kMacRecordAddress = IdentityPageAddress + 0x14;

constexpr uint32_t kDefaultSerial = 470010000;
constexpr uint32_t kErasedSerial = 0xFFFFFFFF;
constexpr uint32_t kFirstAssignedSerial = 470010001;
constexpr uint32_t kLowestServerSerial = 470010002;
constexpr uint32_t kHighestServerSerial = 480010000;
constexpr uint64_t kAllOnesMac = 0xFFFFFFFFFFFFULL;

// "0A.0B.0C.0D.0E.0F"
void FormatMac(uint64_t mac, char* out, size_t size) {
  std::snprintf(
      out, size, "%02X.%02X.%02X.%02X.%02X.%02X", static_cast<unsigned>((mac >> 40) & 0xFF),
      static_cast<unsigned>((mac >> 32) & 0xFF), static_cast<unsigned>((mac >> 24) & 0xFF),
      static_cast<unsigned>((mac >> 16) & 0xFF), static_cast<unsigned>((mac >> 8) & 0xFF),
      static_cast<unsigned>(mac & 0xFF));
}

void SetMsgMac(TestContext* ctx, const char* text, uint64_t mac) {
  char shown[24];
  FormatMac(mac, shown, sizeof(shown));
  SetMsg(ctx, text);
  AppendMsg(ctx, shown);
}

bool Quick(const TestContext* ctx) { return ctx->Profile != nullptr && ctx->Profile->quick(); }

}  // namespace

int TestConnectServer(TestContext* ctx) {
  ServerLink* link = NewRunServerLink(ctx->Run);
  ctx->ServerConn = link;
  uint32_t password = 0;
  int rc = ReadServerPassword(&password);
  if (rc == 0) {
    double version = ctx->Profile ? ctx->Profile->framework_version : 0.64;
    rc = ServerLogin(link, kStationName, version, kStationCode, password);
    password = 0;
  }
  if (rc == 0) {
    ctx->EL = kPassed;
    SetMsg(ctx, "Connected to Server");
  } else {
    ctx->EL = kFatal;
    SetMsgf(ctx, "Connection Error (%i)", rc);
  }
  return 0;
}

int TestSerialNumber(TestContext* ctx) {
  Env* env = GetEnv();
  const bool quick = Quick(ctx);
  auto mark = [&](const char* text) {
    if (!quick) env->Print(text);
  };
  mark("SN DB:");
  ctx->EL = kPassed;
  mark(" 1");

  uint8_t page[32] = {};
  ReadFlash(ctx->DeviceHandle, kIdentityRegion.key, kSerialRecordAddress, sizeof(page), page);
  const uint32_t stored = GetLe32(page + 8);
  mark(" 2");
  mark(" 3");

  uint32_t device = 0;
  int rc = ReadU32Register(ctx->DeviceHandle, kRegSerialNumber, &device);
  if (rc != 0) {
    SetCommError(ctx, rc);
    return 0;
  }
  mark(" 4");
  ctx->DeviceSerial = device;

  if (stored != kErasedSerial) {
    if (stored != device) {
      ctx->EL = kFatal;
      SetMsg(ctx,
             quick ? "Power cycle the Z5 and try again. 2" : "Power cycle the Z5 and try again.");
      mark(" 5");
      return 0;
    }
    if (device >= kFirstAssignedSerial) {
      SetMsgf(ctx, "Serial Number: %u", device);
      mark(" 6");
      return 0;
    }
  }
  if (device != kDefaultSerial && device != kErasedSerial) {
    ctx->EL = kFatal;
    SetMsgf(ctx, "Power cycle the Z5 and try again. 2%u", device);
    mark(" 16");
    return 0;
  }
  if (!(ctx->StationMask & kMaskNewSerial)) {
    ctx->EL = kWarning;
    SetMsgf(ctx, "Default Serial: %u", device);
    mark(" 7");
    return 0;
  }
  if (!(ctx->StationMask & kMaskServer)) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Must Report to Serialize");
    mark(" 8");
    return 0;
  }

  mark(" 9");
  uint64_t value = 0;
  rc = RequestSerial(ctx->ServerConn, &value);
  if (rc != 0) {
    ctx->EL = kFatal;
    SetMsgf(ctx, "Failed to get SN from TKTS (%i)", rc);
    return 0;
  }
  mark(" 10");
  const uint32_t serial = static_cast<uint32_t>(value);
  if (serial < kLowestServerSerial || serial > kHighestServerSerial) {
    ctx->EL = kFatal;
    SetMsgf(ctx, "SN System Failure: %u", serial);
    mark(" 15");
    return 0;
  }

  mark(" 11");
  uint8_t record[12] = {};
  PutLe32(record, SerialRecordMarker);
  PutLe32(record + 8, serial);
  mark(" 12");
  rc = UpdateFlashPage(ctx->DeviceHandle, kIdentityRegion.key, kSerialRecordAddress, sizeof(record),
                       record);
  if (rc != 0) {
    ctx->EL = kFatal;
    SetMsgf(ctx, "Failed to write SN (%u)", static_cast<unsigned>(rc));
    mark(" 13");
    return 0;
  }
  ctx->DeviceSerial = serial;
  ctx->EL = kPassed;
  SetMsgf(ctx, "New Serial: %u", serial);
  mark(" 14");
  return 0;
}

int TestEthernetMac(TestContext* ctx) {
  ctx->EL = kPassed;
  RegItem item;
  MakeRegItem(&item, kRegRead, kRegMac, 4, kBytes);
  int rc = FeedbackTransaction(&item, ctx->DeviceHandle, 1);
  if (rc != 0) {
    SetCommError(ctx, rc);
    return 0;
  }
  uint64_t mac = 0;
  for (int i = 2; i < 8; ++i) mac = (mac << 8) | item.bytes()[i];
  RecordDeviceMac(ctx, mac);

  if (mac > DefaultMac && mac != kAllOnesMac) {
    SetMsgMac(ctx, "MAC: ", mac);
    return 0;
  }
  if (mac != DefaultMac) {
    ctx->EL = kFatal;
    SetMsgMac(ctx, "MAC system failure: ", mac);
    return 0;
  }
  if (!(ctx->StationMask & kMaskNewMac)) {
    ctx->EL = kWarning;
    SetMsgMac(ctx, "Default MAC: ", mac);
    return 0;
  }
  if (!(ctx->StationMask & kMaskServer)) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Must Report to Update MAC");
    return 0;
  }
  uint64_t value = 0;
  if (RequestMac(ctx->ServerConn, &value) != 0) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Failed to get MAC from TKTS");
    return 0;
  }
  const uint64_t new_mac = value & 0xFFFFFFFFFFFFULL;
  uint8_t record[8] = {};
  for (int i = 0; i < 6; ++i) record[2 + i] = static_cast<uint8_t>(new_mac >> (8 * (5 - i)));
  rc = UpdateFlashPage(ctx->DeviceHandle, kIdentityRegion.key, kMacRecordAddress, sizeof(record),
                       record);
  if (rc != 0) {
    ctx->EL = kFatal;
    SetMsgMac(ctx, "Write Failed: ", new_mac);
  } else {
    RecordDeviceMac(ctx, new_mac);
    SetMsgMac(ctx, "MAC Written: ", new_mac);
  }
  return 0;
}

}  // namespace z5
