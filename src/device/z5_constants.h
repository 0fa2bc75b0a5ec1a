// Constants of the Tarvik Z5 that the station and the device (and so the simulator) agree
// on by definition: flash regions and their keys, the reboot and factory keys, the serial
// record's marker and the MAC prefix. This is the only header the simulator shares with
// the station.
#pragma once

#include <cstdint>

namespace z5 {

constexpr uint32_t FlashPageSize = 4096;
constexpr uint32_t FlashSize = 0x400000;  // 4 MB

struct FlashRegion {
  uint32_t start;
  uint32_t end;  // last byte, inclusive
  uint32_t key;
};

// Web pages 0x000000-0x1FFFFF.
constexpr FlashRegion kWebPagesRegion = {0x000000, 0x1FFFFF, 0x57454250};
// Main firmware image 0x200000-0x27FFFF.
constexpr FlashRegion kMainImageRegion = {0x200000, 0x27FFFF, 0x494D4731};
// Main image info pages 0x380000-0x381FFF.
constexpr FlashRegion kMainImageInfoRegion = {0x380000, 0x381FFF, 0x494E4631};
// Recovery image info pages 0x382000-0x383FFF.
constexpr FlashRegion kRecoveryImageInfoRegion = {0x382000, 0x383FFF, 0x494E4632};
// User pages 0x3C0000-0x3C2FFF.
constexpr FlashRegion kUserRegion = {0x3C0000, 0x3C2FFF, 0x55535231};
// Identity page 0x3C3000: serial-number and MAC records.
constexpr FlashRegion kIdentityRegion = {0x3C3000, 0x3C3FFF, 0x4944454E};
// Calibration constants 0x3C4000-0x3C5FFF (its key is the CalRecordKey).
constexpr FlashRegion kCalibrationRegion = {0x3C4000, 0x3C5FFF, 0x43414C31};
// Manufacturing-information page 0x3C6000.
constexpr FlashRegion kManufacturingRegion = {0x3C6000, 0x3C6FFF, 0x4D464731};
// Calibration-log page 0x3C7000.
constexpr FlashRegion kCalibrationLogRegion = {0x3C7000, 0x3C7FFF, 0x434C4F47};
// Recovery firmware image 0x3E0000-0x3FFFFF.
constexpr FlashRegion kRecoveryImageRegion = {0x3E0000, 0x3FFFFF, 0x494D4732};

constexpr uint32_t IdentityPageAddress = 0x3C3000;
constexpr uint32_t CalibrationPageAddress = 0x3C4000;
constexpr uint32_t ManufacturingPageAddress = 0x3C6000;
constexpr uint32_t CalibrationLogPageAddress = 0x3C7000;

constexpr uint32_t CalRecordKey = kCalibrationRegion.key;
constexpr uint16_t RebootKey = 0x5A35;
constexpr uint32_t FactoryKey = 0x46414354;
constexpr uint32_t SerialRecordMarker = 0x534E5231;

// MAC addresses: the maker's prefix and the address every new board carries.
constexpr uint8_t MacOui[3] = {0x02, 0x5A, 0x35};
constexpr uint64_t DefaultMac = 0x025A35002000ULL;  // 02:5A:35:00:20:00

constexpr FlashRegion kAllFlashRegions[] = {
    kWebPagesRegion,       kMainImageRegion,     kMainImageInfoRegion, kRecoveryImageInfoRegion,
    kUserRegion,           kIdentityRegion,      kCalibrationRegion,   kManufacturingRegion,
    kCalibrationLogRegion, kRecoveryImageRegion,
};

// The region that holds address, or nullptr when no region does.
constexpr const FlashRegion* FindFlashRegion(uint32_t address) {
  for (const FlashRegion& r : kAllFlashRegions) {
    if (address >= r.start && address <= r.end) return &r;
  }
  return nullptr;
}

}  // namespace z5
