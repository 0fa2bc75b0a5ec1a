// The shape of a station profile: what makes the calibration, final-test and quick-check
// programs different, and the catalogue rows it selects from. One library, three values
// (station/profiles.h); differences are data, not build switches.
#pragma once

#include <cstdint>

namespace z5 {

struct TestContext;
using TestFunction = int (*)(TestContext*);

struct TestDefinition {
  const char* name;
  int device_type;
  TestFunction function;  // nullptr ends a catalogue
  uint32_t include_mask;
  uint32_t exclude_mask;
};

constexpr uint32_t IncludeAllBits = 0x40000000;

// StationMask bits.
constexpr uint32_t kMaskCalibrationProfile = 0x1;
constexpr uint32_t kMaskRestoreFactory = 0x20;
constexpr uint32_t kMaskNewSerial = 0x40;
constexpr uint32_t kMaskCalibrationBench = 0x80;
constexpr uint32_t kMaskNewMac = 0x100;
constexpr uint32_t kMaskShortCatalogue = 0x400;
constexpr uint32_t kMaskSetClock = 0x1000;
constexpr uint32_t kMaskServer = 0x10000;
constexpr uint32_t kMaskJig = 0x20000;
constexpr uint32_t kMaskCalibrationFamily = 0x40000;
constexpr uint32_t kMaskFinalFamily = 0x800000;

enum class StationKind { kCalibration, kFinal, kQuick };

struct StationProfile {
  StationKind kind;
  const char* program_name;  // "tktest_cal", ...
  uint32_t station_mask;
  double framework_version;  // shown in the table head and sent at login
  double program_version;    // in the ProgramTitle and "TKtestZ5 Version"
  const TestDefinition* main_catalogue;
  const TestDefinition* short_catalogue;
  int msg_capacity;           // the bound on Msg: 500, or 200 in the quick-check build
  int closing_message_count;  // 5, or 3 in the quick-check build
  double firmware_min;        // firmware passes when at least this
  double firmware_shown;      // ... shown as this in the details
  double bootloader_min;
  double bootloader_shown;

  bool quick() const { return kind == StationKind::kQuick; }
};

}  // namespace z5
