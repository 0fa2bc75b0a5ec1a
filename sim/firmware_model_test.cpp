/*
 * Runs the firmware model against a plain byte vector as flash and lambdas that record what the
 * model asks of its host. Tests build image files, lay header and data where an installed image
 * would have them, then call OnRestartRegister or OnRestarted and look at the recorded delays, the
 * reported version and running(). The last two tests need no fixture: they feed header bytes
 * straight to ReadInfoPage and DeviceImageVersion.
 */
#include "sim/firmware_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "device/z5_constants.h"
#include "sim/firmware_image_writer.h"

namespace sim {
namespace {

// A bare flash and the device's answers, for the model alone.
class FirmwareModelTest : public ::testing::Test {
 protected:
  FirmwareModelTest() : flash_(z5::FlashSize, 0xFF) {
    // The lambdas capture the fixture, so a model holding a copy of host_ still sees later changes
    // to flash_ and bootloader_.
    host_.read_flash = [this](uint32_t a, size_t n, uint8_t* out) {
      std::memcpy(out, flash_.data() + a, n);
    };
    host_.restart = [this](uint64_t ms) { restart_ms_.push_back(ms); };
    host_.set_firmware_version = [this](float v) { version_ = v; };
    host_.bootloader_version = [this] { return bootloader_; };
  }

  // Puts an image file's header on the info page and its data in the region, as installed.
  void Install(const ImageSpec& image_spec, uint32_t region, uint32_t info) {
    const std::string file = BuildImageFile(image_spec);
    // The file must be at least a header long, or the size of the second copy wraps round.
    std::memcpy(flash_.data() + info, file.data(), kImageHeaderBytes);
    std::memcpy(flash_.data() + region, file.data() + kImageHeaderBytes,
                file.size() - kImageHeaderBytes);
  }

  std::vector<uint8_t> flash_;
  FirmwareHost host_;
  std::vector<uint64_t> restart_ms_;
  // No installed image here has version -1, so finding it unchanged shows that nothing was
  // reported.
  float version_ = -1;
  float bootloader_ = 0.95f;
};

TEST_F(FirmwareModelTest, RestartCommandNeedsTheKeyAndTheCommand) {
  FirmwareModel model(host_);
  EXPECT_FALSE(model.OnRestartRegister(0x12340020));
  // The upper half is the right key; only the command in the lower half differs.
  EXPECT_FALSE(model.OnRestartRegister(0x5A350014));  // the erase utility's reboot value
  EXPECT_TRUE(restart_ms_.empty());
  EXPECT_TRUE(model.OnRestartRegister(0x5A350020));
  EXPECT_EQ(restart_ms_, (std::vector<uint64_t>{kRestartMs}));
  // The model asks for the bootloader version at each command, so the same model now picks the
  // longer delay: 0.88 is below 0.89.
  bootloader_ = 0.88f;
  EXPECT_TRUE(model.OnRestartRegister(0x5A350020));
  EXPECT_EQ(restart_ms_.back(), kOldBootloaderRestartMs);
}

TEST_F(FirmwareModelTest, ReportsTheMainImageAfterARestart) {
  ImageSpec main;
  main.image_type = kImageTypeMain;
  main.version = 1.23f;
  main.length = 5 * 4096;
  Install(main, z5::kMainImageRegion.start, z5::kMainImageInfoRegion.start);
  ImageSpec recovery;
  recovery.version = 1.01f;
  Install(recovery, z5::kRecoveryImageRegion.start, z5::kRecoveryImageInfoRegion.start);
  FirmwareModel model(host_);
  model.OnRestarted();
  ASSERT_TRUE(model.running());
  EXPECT_EQ(model.running()->image_type, kImageTypeMain);
  EXPECT_EQ(version_, 1.23f);
}

TEST_F(FirmwareModelTest, FallsBackToTheRecoveryImageOrKeepsTheVersion) {
  ImageSpec recovery;
  recovery.version = 1.01f;
  Install(recovery, z5::kRecoveryImageRegion.start, z5::kRecoveryImageInfoRegion.start);
  // A main info page with no image behind it does not count.
  ImageSpec main;
  main.image_type = kImageTypeMain;
  const std::string file = BuildImageFile(main);
  // Only the header is copied. The region stays 0xFF, so InstalledIn accepts the info page and
  // then rejects the image for its blank first page.
  std::memcpy(flash_.data() + z5::kMainImageInfoRegion.start, file.data(), kImageHeaderBytes);
  FirmwareModel model(host_);
  model.OnRestarted();
  ASSERT_TRUE(model.running());
  EXPECT_EQ(model.running()->image_type, kImageTypeRecovery);
  EXPECT_EQ(version_, 1.01f);

  // With both info pages erased, running() must lose the image of the earlier restart, and the
  // version callback must not be called.
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  version_ = -1;
  model.OnRestarted();
  EXPECT_FALSE(model.running());
  EXPECT_EQ(version_, -1);
}

TEST(ReadInfoPageTest, RefusesPagesThatDoNotDescribeTheRegion) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t length;
    const char* magic;
    bool valid;
  };
  // The region holds 32 pages, so the first row sits on the upper limit. 4095 / 4096 is 0 pages,
  // and 33 pages is one too many.
  const Case cases[] = {
      {"valid", kImageTypeRecovery, 32 * 4096, "TKFX", true},
      {"other region's type", kImageTypeMain, 4096, "TKFX", false},
      {"no whole page", kImageTypeRecovery, 4095, "TKFX", false},
      {"more than the region", kImageTypeRecovery, 33 * 4096, "TKFX", false},
      {"no magic", kImageTypeRecovery, 4096, "TKFY", false},
  };
  for (const Case& c : cases) {
    ImageSpec image_spec;
    image_spec.image_type = c.type;
    image_spec.length = c.length;
    // ReadInfoPage looks at the header alone, so no data is needed.
    image_spec.data_bytes = 0;
    std::memcpy(image_spec.magic, c.magic, 4);
    const std::string file = BuildImageFile(image_spec);
    const auto image =
        ReadInfoPage(reinterpret_cast<const uint8_t*>(file.data()), kImageTypeRecovery, 32);
    EXPECT_EQ(image.has_value(), c.valid) << c.what;
  }
}

TEST(DeviceImageVersionTest, FallsBackForOutOfRangeFloats) {
  // The fallback is the float nearest byte 3 + byte 4 / 100, as the station reads it: 01 12 is
  // 1.18f, not the 1.17999995 that adding a single-precision 0.18 gives.
  const struct {
    // As floats, 7F 00 01 06 is far above 1000 and 80 00 02 10 is a tiny negative, so both use the
    // last two bytes: 1 + 6 / 100 and 2 + 16 / 100. 3F 87 AE 14 is in range and stands as it is.
    uint8_t bytes[4];
    float expected;
  } cases[] = {
      {{0x7F, 0x00, 0x01, 0x06}, 1.06f}, {{0x80, 0x00, 0x02, 0x10}, 2.16f},
      {{0x7F, 0x00, 0x01, 0x12}, 1.18f}, {{0xC0, 0x00, 0x00, 0x63}, 0.99f},
      {{0x3F, 0x87, 0xAE, 0x14}, 1.06f}, {{0x7F, 0x7F, 0xFF, 0xFF}, 257.55f},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceImageVersion(c.bytes), c.expected) << c.expected;
  // A NaN comes back as NaN, not as the 1.06 its last two bytes would give.
  const uint8_t nan[4] = {0xFF, 0xFF, 0x01, 0x06};
  EXPECT_TRUE(std::isnan(DeviceImageVersion(nan)));
}

}  // namespace
}  // namespace sim
