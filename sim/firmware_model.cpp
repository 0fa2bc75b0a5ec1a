// The simulated device's firmware images and restart command.

#include "sim/firmware_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "device/z5_constants.h"
#include "sim/byte_order.h"

namespace sim {
namespace {

constexpr uint32_t kMainType = 100007001;
constexpr uint32_t kRecoveryType = 100007021;
constexpr size_t kInfoBytes = 128;

constexpr uint32_t Pages(const z5::FlashRegion& r) {
  return (r.end - r.start + 1) / z5::FlashPageSize;
}

}  // namespace

float DeviceImageVersion(const uint8_t field[4]) {
  const uint32_t bits = GetBe32(field);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  // The fallback value is byte 3 + byte 4 / 100 as a float32, that is the float nearest it:
  // worked out in double and rounded once (single-precision hundredths would add a second
  // rounding and miss by one bit for some bytes).
  if (!std::isnan(f) && (f > 1000.0f || f < 0.0f)) {
    return static_cast<float>(field[2] + field[3] / 100.0);
  }
  return f;
}

std::optional<InstalledImage> ReadInfoPage(const uint8_t page[128], uint32_t expected_type,
                                           uint32_t region_pages) {
  if (std::memcmp(page, "TKFX", 4) != 0) return std::nullopt;
  InstalledImage image;
  image.image_type = GetBe32(page + 4);
  image.version = DeviceImageVersion(page + 8);
  image.length = GetBe32(page + 24);
  const uint32_t pages = image.length / z5::FlashPageSize;
  if (image.image_type != expected_type || pages == 0 || pages > region_pages) return std::nullopt;
  return image;
}

std::optional<InstalledImage> FirmwareModel::InstalledIn(const z5::FlashRegion& info_region,
                                                         const z5::FlashRegion& image_region,
                                                         uint32_t type) const {
  uint8_t info[kInfoBytes];
  host_.read_flash(info_region.start, sizeof info, info);
  auto image = ReadInfoPage(info, type, Pages(image_region));
  if (!image) return std::nullopt;
  // The image itself must be there: its first page is not blank.
  std::vector<uint8_t> first(z5::FlashPageSize);
  host_.read_flash(image_region.start, first.size(), first.data());
  if (std::all_of(first.begin(), first.end(), [](uint8_t b) { return b == 0xFF; })) {
    return std::nullopt;
  }
  return image;
}

std::optional<InstalledImage> FirmwareModel::MainImage() const {
  return InstalledIn(z5::kMainImageInfoRegion, z5::kMainImageRegion, kMainType);
}

std::optional<InstalledImage> FirmwareModel::RecoveryImage() const {
  return InstalledIn(z5::kRecoveryImageInfoRegion, z5::kRecoveryImageRegion, kRecoveryType);
}

bool FirmwareModel::OnRestartRegister(uint32_t value) {
  if ((value >> 16) != z5::RebootKey || (value & 0xFFFF) != kRestartCommandLow) return false;
  ++restarts_;
  const bool old_bootloader = host_.bootloader_version && host_.bootloader_version() < 0.89f;
  host_.restart(old_bootloader ? kOldBootloaderRestartMs : kRestartMs);
  return true;
}

void FirmwareModel::OnRestarted() {
  running_ = MainImage();
  if (!running_) running_ = RecoveryImage();
  if (running_ && host_.set_firmware_version) host_.set_firmware_version(running_->version);
}

}  // namespace sim
