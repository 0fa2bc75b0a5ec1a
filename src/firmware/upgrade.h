// The firmware upgrade procedure: checks the device, checks the image file, erases the image's
// flash region and its info page, writes the image data and then the header, and for the main
// image restarts the device and waits for it.
//
// The work is a state machine (UpgradeStep) doing at most one page erase, one page write or one
// 100 ms sleep per call, driven by UpgradeDevice. The state of an upgrade is one record that
// belongs to its UpgradeDevice call: every upgrade starts afresh and leaves nothing behind. Nothing
// is undone or retried after an error; a failure after the erasing began leaves the region as far
// as it got.
#pragma once

#include <cstdint>

#include "device/feedback.h"
#include "firmware/image_file.h"

namespace z5 {

// Image types of the two flash layouts.
constexpr uint32_t kMainImageType = 100007001;
constexpr uint32_t kRecoveryImageType = 100007021;

// An image type outside the layout table; nothing has been erased.
constexpr int kUnknownImageType = 12345;

// The restart command written to kRegRestart, below the RebootKey in the upper half.
constexpr uint16_t kRestartCommand = 0x0020;

// Waits after the restart, by the bootloader version the device reported before it.
constexpr int kRestartWaitSeconds = 14;
constexpr int kOldBootloaderRestartWaitSeconds = 40;
constexpr float kOldBootloaderBelow = 0.89f;

struct FlashLayout {
  uint32_t image_type;
  uint32_t region_start;
  uint32_t region_key;
  int pages;  // pages erased, and the most the image may fill
  uint32_t info_page;
  uint32_t info_key;
  bool restarts;
};

// The layout of an image type, or nullptr for an unknown type.
const FlashLayout* FindFlashLayout(uint32_t image_type);

// The states of UpgradeStep, in the order they run.
enum UpgradeState : int {
  kCheckingDevice = 0,
  kCheckingFile = 1,
  kErasing = 2,
  kErasingInfoPage = 3,
  kWriting = 4,
  kWritingInfoPage = 5,
  kRestarting = 6,
  kWaiting = 7,
  kFinalCheck = 8,
};

// One upgrade in progress: UpgradeDevice keeps it for the length of its call.
struct UpgradeRecord {
  int step = kCheckingDevice;
  int erased = 0;
  int written = 0;
  int page_count = 0;
  const FlashLayout* layout = nullptr;
  int wait_seconds = kRestartWaitSeconds;
  uint32_t restart_tick_ms = 0;
  float bootloader_version = 0;
};

// Installs the image file into the device. Returns 0 when the procedure ran to its end, else the
// first error: an image error (1, 2, 3, 5), kImageBadLength for a header whose page count is 0
// or larger than the region or than the data the file holds, kUnknownImageType, or the device
// library's code. Every error is also printed on the console as "\r\nError: %i\r\n".
int UpgradeDevice(DeviceHandle handle, const char* file_name);

// Performs the next step of the upgrade *upgrade (a fresh record starts at the device check)
// and returns its error (0 when none); sets *done in the last step.
int UpgradeStep(UpgradeRecord* upgrade, uint32_t image_type, FirmwareImage* image,
                DeviceHandle handle, bool* done);

}  // namespace z5
