// The simulated device's firmware: the info pages that describe the installed images, the
// restart command of register 61996, and the version the device reports after a restart.
//
// The device reads an info page the way its bootloader does: the 128-byte header of the image
// ("TKFX", image type, version, image length), valid only when the type is the one of its region,
// the length fills at least one page and fits the region, and the region's first page has been
// written. After a restart the device runs the main image when its info page is valid (and
// reports that image's version), else the recovery image when that one is valid; with neither
// it keeps the version it had.
//
// This is the device's own reading of the image format, written apart from the station's, so
// that tests catch a disagreement between the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "device/z5_constants.h"

namespace sim {

constexpr uint16_t kRestartCommandLow = 0x0020;

// Restart times of the device: an old bootloader (below 0.89) takes longer.
constexpr uint64_t kRestartMs = 10000;
constexpr uint64_t kOldBootloaderRestartMs = 30000;

struct InstalledImage {
  uint32_t image_type = 0;
  float version = 0;
  uint32_t length = 0;
};

// Decodes a version field as the device does: the float32, or the float nearest byte 3 +
// byte 4 / 100 when the float is above 1000 or below 0.
float DeviceImageVersion(const uint8_t field[4]);

// The image an info page describes, when the page is a valid header for a region whose image
// type is expected_type and that holds at most region_pages pages.
std::optional<InstalledImage> ReadInfoPage(const uint8_t page[128], uint32_t expected_type,
                                           uint32_t region_pages);

// What the model needs from the device it is part of.
struct FirmwareHost {
  // Copies n flash bytes from address.
  std::function<void(uint32_t address, size_t n, uint8_t* out)> read_flash;
  // The device becomes unreachable for about real_ms (as the timing mode scales it), then
  // boots and calls OnRestarted.
  std::function<void(uint64_t real_ms)> restart;
  // The firmware version register (60004) after a restart.
  std::function<void(float version)> set_firmware_version;
  std::function<float()> bootloader_version;
};

class FirmwareModel {
 public:
  explicit FirmwareModel(FirmwareHost host) : host_(std::move(host)) {}

  // A write of the 32-bit restart register: the RebootKey in the upper half and 0x0020 in the
  // lower half restarts the device; any other value is ignored. Returns true when it restarts.
  bool OnRestartRegister(uint32_t value);

  // Called when the device comes back from any restart: picks the image it runs.
  void OnRestarted();

  // The image the device runs from, after the last restart (nullopt: none valid).
  const std::optional<InstalledImage>& running() const { return running_; }
  // Restarts the restart command caused.
  int restarts() const { return restarts_; }

  // The images as the flash holds them now.
  std::optional<InstalledImage> MainImage() const;
  std::optional<InstalledImage> RecoveryImage() const;

 private:
  // The image whose info page and first page are both in place, or nothing.
  std::optional<InstalledImage> InstalledIn(const z5::FlashRegion& info_region,
                                            const z5::FlashRegion& image_region,
                                            uint32_t type) const;

  FirmwareHost host_;
  std::optional<InstalledImage> running_;
  int restarts_ = 0;
};

class Z5Device;

// Installs a firmware model into device: a hook for the restart register and a boot hook that
// sets the firmware version register from the image the device runs. The device keeps the model
// alive through its hooks; the returned pointer lets tests look at it.
std::shared_ptr<FirmwareModel> InstallFirmwareModel(Z5Device* device);

}  // namespace sim
