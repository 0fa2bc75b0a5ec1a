// The firmware upgrade state machine.

#include "firmware/upgrade.h"

#include <cmath>

#include "core/context.h"
#include "device/flash.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "device/z5_constants.h"
#include "platform/env.h"

namespace z5 {
namespace {

constexpr FlashLayout kLayouts[] = {
    // Main image: 120 pages from 0x200000, info page 0x380000, then a restart.
    {kMainImageType, kMainImageRegion.start, kMainImageRegion.key, 120, kMainImageInfoRegion.start,
     kMainImageInfoRegion.key, true},
    // Recovery image: 32 pages from 0x3E0000, info page 0x382000, no restart.
    {kRecoveryImageType, kRecoveryImageRegion.start, kRecoveryImageRegion.key, 32,
     kRecoveryImageInfoRegion.start, kRecoveryImageInfoRegion.key, false},
};

constexpr int kWaitPollMs = 100;

int CheckDevice(UpgradeRecord* upgrade, DeviceHandle handle) {
  RegItem items[2];
  MakeRegItem(&items[0], kRegRead, kRegFirmwareVersion, 2, kFloat32);
  MakeRegItem(&items[1], kRegRead, kRegBootloaderVersion, 2, kFloat32);
  if (int rc = FeedbackTransaction(items, handle, 2); rc != 0) return rc;
  upgrade->bootloader_version = items[1].f32()[0];
  const float bootloader = upgrade->bootloader_version;
  upgrade->wait_seconds = (std::isnan(bootloader) || bootloader < kOldBootloaderBelow)
                              ? kOldBootloaderRestartWaitSeconds
                              : kRestartWaitSeconds;
  upgrade->step = kCheckingFile;
  return 0;
}

int CheckFile(UpgradeRecord* upgrade, uint32_t image_type, FirmwareImage* image) {
  ImageHeader header;
  ParseImageHeader(image, &header);
  LocateImageParts(image);
  if (image->error != 0) return image->error;
  upgrade->page_count = static_cast<int>(header.length / FlashPageSize);
  const FlashLayout* layout = FindFlashLayout(image_type);
  if (layout == nullptr) return kUnknownImageType;
  // Refused before anything is erased: an image that fills no page, more pages than the region
  // has, or more than the file holds.
  const size_t pages_in_file = image->image_data_size() / FlashPageSize;
  if (upgrade->page_count == 0 || upgrade->page_count > layout->pages ||
      static_cast<size_t>(upgrade->page_count) > pages_in_file) {
    return kImageBadLength;
  }
  upgrade->layout = layout;
  upgrade->step = kErasing;
  return 0;
}

int ErasePage(UpgradeRecord* upgrade, DeviceHandle handle) {
  const FlashLayout& layout = *upgrade->layout;
  const uint32_t address = layout.region_start + upgrade->erased * FlashPageSize;
  const int rc = EraseFlashPage(handle, layout.region_key, address);
  if (rc != 0) return rc;
  if (++upgrade->erased >= layout.pages) upgrade->step = kErasingInfoPage;
  return 0;
}

int EraseInfoPage(UpgradeRecord* upgrade, DeviceHandle handle) {
  const FlashLayout& layout = *upgrade->layout;
  const int rc = EraseFlashPage(handle, layout.info_key, layout.info_page);
  if (rc != 0) return rc;
  upgrade->step = kWriting;
  return 0;
}

int WritePage(UpgradeRecord* upgrade, const FirmwareImage& image, DeviceHandle handle) {
  const FlashLayout& layout = *upgrade->layout;
  const uint32_t offset = upgrade->written * FlashPageSize;
  const int rc = WriteFlash(handle, layout.region_key, layout.region_start + offset,
                            static_cast<int>(FlashPageSize), image.image_data() + offset);
  if (rc != 0) return rc;
  if (++upgrade->written >= upgrade->page_count) upgrade->step = kWritingInfoPage;
  return 0;
}

int WriteInfoPage(UpgradeRecord* upgrade, const FirmwareImage& image, DeviceHandle handle) {
  const FlashLayout& layout = *upgrade->layout;
  const int rc =
      WriteFlash(handle, layout.info_key, layout.info_page, kImageHeaderSize, image.info_page());
  if (rc != 0) return rc;
  upgrade->step = layout.restarts ? kRestarting : kFinalCheck;
  return 0;
}

int Restart(UpgradeRecord* upgrade, DeviceHandle handle) {
  const uint32_t command = (uint32_t{RebootKey} << 16) | kRestartCommand;
  const int rc = WriteU32Register(handle, kRegRestart, command);
  if (rc != 0) return rc;
  upgrade->restart_tick_ms = GetEnv()->TickMs();
  upgrade->step = kWaiting;
  return 0;
}

// Waits on the monotonic tick, so a change of the calendar clock neither stretches nor cuts the
// wait for the device to come back.
int Wait(UpgradeRecord* upgrade) {
  const uint32_t elapsed_ms = GetEnv()->TickMs() - upgrade->restart_tick_ms;
  if (elapsed_ms < static_cast<uint32_t>(upgrade->wait_seconds) * 1000u) {
    GetEnv()->SleepMs(kWaitPollMs);
  } else {
    upgrade->step = kFinalCheck;
  }
  return 0;
}

// Whether an interrupt may stop the upgrade before its next step. Always before anything is
// erased and while the device restarts on its own. In between only for an image whose device
// does not restart for it (the recovery image: its header is written last, so a cut leaves a
// region without a valid image, which the next run loads again); a main image is installed to
// its end, so that the device keeps a firmware to start.
bool Interruptible(const UpgradeRecord& upgrade, uint32_t image_type) {
  const int step = upgrade.step;
  if (step <= kCheckingFile || step == kWaiting) return true;
  const FlashLayout* layout = FindFlashLayout(image_type);
  return layout != nullptr && !layout->restarts && step < kFinalCheck;
}

}  // namespace

const FlashLayout* FindFlashLayout(uint32_t image_type) {
  for (const FlashLayout& layout : kLayouts) {
    if (layout.image_type == image_type) return &layout;
  }
  return nullptr;
}

int UpgradeStep(UpgradeRecord* upgrade, uint32_t image_type, FirmwareImage* image,
                DeviceHandle handle, bool* done) {
  switch (upgrade->step) {
    case kCheckingDevice:
      return CheckDevice(upgrade, handle);
    case kCheckingFile:
      return CheckFile(upgrade, image_type, image);
    case kErasing:
      return ErasePage(upgrade, handle);
    case kErasingInfoPage:
      return EraseInfoPage(upgrade, handle);
    case kWriting:
      return WritePage(upgrade, *image, handle);
    case kWritingInfoPage:
      return WriteInfoPage(upgrade, *image, handle);
    case kRestarting:
      return Restart(upgrade, handle);
    case kWaiting:
      return Wait(upgrade);
    default:
      *done = true;
      return 0;
  }
}

int UpgradeDevice(DeviceHandle handle, const char* file_name) {
  UpgradeRecord upgrade;  // this call's own: every upgrade starts afresh
  FirmwareImage image = ReadImageFile(file_name);
  ImageHeader header;
  ParseImageHeader(&image, &header);  // an error comes back in the file-checking step
  bool done = false;
  while (!done) {
    if (Interruptible(upgrade, header.image_type) && RunInterrupted()) {
      FreeImageFile(&image);
      return kEnvInterrupted;
    }
    const int rc = UpgradeStep(&upgrade, header.image_type, &image, handle, &done);
    if (rc != 0) {
      GetEnv()->Printf("\r\nError: %i\r\n", rc);
      FreeImageFile(&image);
      return rc;
    }
  }
  FreeImageFile(&image);
  return 0;
}

}  // namespace z5
