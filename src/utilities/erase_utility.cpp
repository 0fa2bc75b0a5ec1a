// The flash-erase utility.

#include "utilities/erase_utility.h"

#include "device/flash.h"
#include "device/program_console.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "device/z5_constants.h"
#include "platform/env.h"
#include "platform/settings.h"
#include "tkm/tkm.h"

namespace z5 {

// The table drives the erase: each entry pairs a flash range with the key passed for every page in
// it. EraseUtilityMain runs the settings check before FlashEraseProcedure opens the device, walks
// the table and requests the reboot. The returned section count then decides the exit status.
const EraseRegion kEraseRegions[kEraseRegionCount] = {
    {0x200000, 0x80000, kMainImageRegion.key},
    {0x380000, 0x1000, kMainImageInfoRegion.key},
    {0x381000, 0x1000, kMainImageInfoRegion.key},
    {0x382000, 0x1000, kRecoveryImageInfoRegion.key},
    {0x383000, 0x1000, kRecoveryImageInfoRegion.key},
    {0x3C0000, 0x1000, kUserRegion.key},
    {0x3C1000, 0x1000, kUserRegion.key},
    {0x3C2000, 0x1000, kUserRegion.key},
    {0x3C3000, 0x1000, kIdentityRegion.key},
    {0x3C4000, 0x1000, kCalibrationRegion.key},
    {0x3C5000, 0x1000, kCalibrationRegion.key},
    {0x3E0000, 0x20000, kRecoveryImageRegion.key},
};

int FlashEraseProcedure() {
  Env* env = GetEnv();
  int handle = 0;
  const int result = TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle);
  if (result != 0) {
    env->Printf("ERROR: %i\r\n", result);
    return -1;
  }

  int sections = 0;
  bool failed = false;
  for (const EraseRegion& region : kEraseRegions) {
    for (uint32_t offset = 0; offset < region.size; offset += FlashPageSize) {
      // The main image entry spans 0x80000 / 0x1000 = 128 pages, so its last call gets 0x27F000.
      if (EraseFlashPage(handle, region.key, region.start + offset) != 0) {
        failed = true;
        break;
      }
    }
    // The inner break leaves only the page loop. Stopping here, before the increment, keeps a
    // partly erased region uncounted: a failure at 0x201000 reports 0 sections although 0x200000
    // is already blank.
    if (failed) break;
    ++sections;
  }

  // Sent after a failure too; the device may restart before it can answer.
  const uint32_t reboot = (static_cast<uint32_t>(RebootKey) << 16) | kRebootCommand;
  WriteU32Register(handle, kRegReboot, reboot);
  env->Printf("Erased %i sections.\r\nDevice will now reboot.\r\n", sections);
  return sections;
}

int EraseUtilityMain() {
  OpenProgramConsole();
  if (RefuseBadSettings(SettingsScope::kUtility)) return kExitSettingsRefused;
  const int sections = FlashEraseProcedure();
  WaitForEnter();
  // A failed open yields -1, which also differs from 12 and so counts as incomplete.
  return UtilityExitStatus(sections == kEraseRegionCount);
}

}  // namespace z5
