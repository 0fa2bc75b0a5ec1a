// tktest_erase: erases the device's firmware and data flash regions page by page, then
// commands a reboot. The identity and calibration pages are among them, so a device treated
// by it comes back to the station as a default board.
#pragma once

#include <cstdint>

namespace z5 {

struct EraseRegion {
  uint32_t start;
  uint32_t size;  // bytes, a whole number of 4096-byte pages
  uint32_t key;   // the FlashKey of the region
};

// The regions, in the order they are erased (170 pages in all).
constexpr int kEraseRegionCount = 12;
extern const EraseRegion kEraseRegions[kEraseRegionCount];

// The reboot command written to kRegReboot, below the RebootKey in the upper half.
constexpr uint16_t kRebootCommand = 20;

// Opens the device, erases every region's pages from its start upwards, stopping at the
// first failure, sends the reboot command (not confirmed) and prints
// "Erased %i sections.\r\nDevice will now reboot.\r\n" with the number of regions erased in
// full. A failed open prints "ERROR: %i\r\n" and touches nothing. Returns the sections count,
// or -1 when the device could not be opened.
int FlashEraseProcedure();

// The whole program: console placement and library version line (the log settings are left
// alone), the settings check (a refused setting: kExitSettingsRefused, no device touched),
// FlashEraseProcedure, the Enter prompt. Returns the exit status: 0, or with
// TKTEST_EXIT_STATUS=verdict 1 unless every region was erased.
int EraseUtilityMain();

}  // namespace z5
