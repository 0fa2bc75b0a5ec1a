// The device-information utility.

#include "utilities/info_utility.h"

#include <cstdint>

#include "device/device_errors.h"
#include "device/feedback.h"
#include "device/program_console.h"
#include "device/register_map.h"
#include "platform/env.h"
#include "platform/settings.h"
#include "tkm/log.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {}  // namespace

int DeviceInfoProcedure() {
  Env* env = GetEnv();
  int handle = 0;
  int result = TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle);
  if (result != 0) {
    // The console gets the bare code, while the explanation goes only to the library log. The same
    // pair of calls follows each failure below.
    env->Printf("ERROR: %i\r\n", result);
    tkm::Log(tkm::LogKind::kError, "ERROR: %i: %s", result, ExplainUsbOpen(result).c_str());
    return result;
  }

  // The index of each item matters to the report below, which prints items[3] before items[2]. The
  // count is in 16-bit registers, so a kUint32 item takes 2 and a kUint16 item takes 1.
  RegItem items[7];
  MakeRegItem(&items[0], kRegRead, kRegEthernetIp, 2, kUint32);
  MakeRegItem(&items[1], kRegRead, kRegProductId, 2, kUint32);
  MakeRegItem(&items[2], kRegRead, kRegFirmwareVersion, 2, kUint32);
  MakeRegItem(&items[3], kRegRead, kRegBootloaderVersion, 2, kUint32);
  MakeRegItem(&items[4], kRegRead, kRegEthernetDhcp, 1, kUint16);
  MakeRegItem(&items[5], kRegRead, kRegEthernetPower, 1, kUint16);
  MakeRegItem(&items[6], kRegRead, kRegWifiVersion, 2, kUint32);
  // The seven reads succeed or fail together: one register that the device refuses ends the
  // procedure with no value printed.
  result = FeedbackTransaction(items, handle, 7);
  if (result != 0) {
    env->Printf("ERROR: %i\r\n", result);
    tkm::Log(tkm::LogKind::kError, "ERROR: %i: %s", result,
             ExplainDeviceCode(result, UsbWay()).c_str());
    return result;
  }

  RegItem mac;
  // Four registers bring 8 bytes, and the address is the last six of them, which is why the print
  // below starts at m[2].
  MakeRegItem(&mac, kRegRead, kRegMac, 4, kBytes);
  result = FeedbackTransaction(&mac, handle, 1);
  if (result != 0) {
    env->Printf("ERROR: %i\r\n", result);
    tkm::Log(tkm::LogKind::kError, "ERROR: %i: %s", result,
             ExplainDeviceCode(result, UsbWay()).c_str());
    return result;
  }

  // The 32-bit items are read as uint32 and shown through their float view.
  const uint32_t ip = items[0].u32()[0];
  const uint8_t* m = mac.bytes();
  env->Print("\r\nDevice Info:\r\n");
  env->Printf("  Product ID:        %.0f\r\n", static_cast<double>(items[1].f32()[0]));
  env->Printf("  BootStrap Version: %.4f\r\n", static_cast<double>(items[3].f32()[0]));
  env->Printf("  Firmware Version:  %.4f\r\n", static_cast<double>(items[2].f32()[0]));
  env->Printf("  WiFi Version:      %.2f\r\n", static_cast<double>(items[6].f32()[0]));
  env->Print("\r\nEthernet Info:\r\n");
  env->Printf("  MAC:               %02X.%02X.%02X.%02X.%02X.%02X\r\n", m[2], m[3], m[4], m[5],
              m[6], m[7]);
  env->Printf("  Ethernet Power:    %i\r\n", static_cast<int>(items[5].u16()[0]));
  env->Printf("  DHCP:              %i\r\n", static_cast<int>(items[4].u16()[0]));
  env->Printf("  IPv4:              0x%08X (%i)\r\n", ip, static_cast<int>(ip & 0xFF));

  TKM_Close(handle);
  env->Print("\r\n\r\n");
  return 0;
}

int InfoUtilityMain() {
  OpenProgramConsole();
  TKM_WriteLibraryConfigS("TKM_LOG_MODE", 2.0);
  TKM_WriteLibraryConfigS("TKM_LOG_LEVEL", 2.0);
  // A refusal returns at once, so the Enter prompt is skipped as well.
  if (RefuseBadSettings(SettingsScope::kUtility)) return kExitSettingsRefused;
  const int result = DeviceInfoProcedure();
  WaitForEnter();
  // Only success or failure is passed on here; the library's code itself is found in the console
  // line and the log.
  return UtilityExitStatus(result == 0);
}

}  // namespace z5
