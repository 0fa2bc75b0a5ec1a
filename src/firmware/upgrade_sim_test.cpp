// The upgrade procedure and the loading rows against the simulated device.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/z5_constants.h"
#include "firmware/upgrade.h"
#include "sim/firmware_image_writer.h"
#include "sim/firmware_model.h"
#include "testing/bench.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

// Runs the real procedure against a simulated device, so that flash contents, erase counts and
// elapsed time can be checked afterwards. Start has to come first in a test: until then bench_ is
// null, and AddImage, flash and the erase check all go through it.
class SimUpgradeTest : public ::testing::Test {
 protected:
  void Start(const std::string& scenario) {
    bench_ = std::make_unique<z5test::Bench>(scenario);
    model_ = &bench_->firmware();
    ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &ctx_.DeviceHandle), 0);
  }

  // Returns the bytes of the built file so that a test can compare them with the flash: the first
  // 128 are the header, which goes to the info page, and the image data follows.
  std::string AddImage(const std::string& name, uint32_t type, uint32_t length, float version) {
    sim::ImageSpec image_spec;
    image_spec.image_type = type;
    image_spec.length = length;
    image_spec.version = version;
    const std::string bytes = sim::BuildImageFile(image_spec);
    bench_->env().AddFile(name, bytes);
    return bytes;
  }

  const sim::FlashModel& flash() { return bench_->device().flash(); }

  // Pages of [first, first + pages) each erased exactly once, and none after them.
  void ExpectErasedOnce(uint32_t first, int pages, uint32_t region_end) {
    for (uint32_t a = first; a <= region_end; a += FlashPageSize) {
      // For the main image, 0x200000 + 120 * 4096 is 0x278000: the page at 0x277000 must have been
      // erased once and the one at 0x278000 not at all.
      const int expected = a < first + pages * FlashPageSize ? 1 : 0;
      EXPECT_EQ(flash().erase_count(a), expected) << std::hex << a;
    }
  }

  std::unique_ptr<z5test::Bench> bench_;
  sim::FirmwareModel* model_ = nullptr;
  TestContext ctx_;
};

struct WaitCase {
  // Text, because it is pasted as a number into the JSON scenario.
  const char* bootloader;
  uint64_t wait_ms;
};

class SimMainImageTest : public SimUpgradeTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(SimMainImageTest, DeviceRestartsAndReportsTheNewVersion) {
  Start(std::string(R"({"firmware": 0.931, "bootloader": )") + GetParam().bootloader + "}");
  // The header length is 20580 bytes, which gives 5 whole pages; the remaining 100 bytes never
  // reach the flash.
  const std::string file = AddImage("main.bin", kMainImageType, 5 * 4096 + 100, 1.2f);
  const uint64_t start = bench_->env().NowMs();
  bool seen_restarting = false;
  // The wait polls by sleeping, so a hook on the sleeps can catch the device while it is down, a
  // state that is over by the time UpgradeDevice returns.
  bench_->env().SetSleepHook(
      [&](uint64_t) { seen_restarting = seen_restarting || bench_->device().restarting(); });

  ASSERT_EQ(UpgradeDevice(ctx_.DeviceHandle, "main.bin"), 0);

  const uint64_t waited = bench_->env().NowMs() - start;
  EXPECT_GE(waited, GetParam().wait_ms);
  // The extra second leaves room for the erases and writes, which fall inside the measured time,
  // and for the last poll.
  EXPECT_LT(waited, GetParam().wait_ms + 1000);
  ExpectErasedOnce(0x200000, 120, kMainImageRegion.end);
  EXPECT_EQ(flash().erase_count(0x380000), 1);
  EXPECT_EQ(flash().erase_count(0x381000), 0);
  EXPECT_EQ(bench_->ReadFlash(0x200000, 5 * 4096), file.substr(128, 5 * 4096));
  EXPECT_TRUE(flash().IsBlank(0x200000 + 5 * 4096, 4096));  // the partial page is not written
  EXPECT_EQ(bench_->ReadFlash(0x380000, 128), file.substr(0, 128));
  EXPECT_EQ(model_->restarts(), 1);
  EXPECT_TRUE(seen_restarting);                 // unreachable during the wait ...
  EXPECT_FALSE(bench_->device().restarting());  // ... and back when it is over

  // The same handle reaches the device after its restart, which now runs the new image.
  RegItem item;
  MakeRegItem(&item, kRegRead, 60004, 2, kFloat32);
  ASSERT_EQ(FeedbackTransaction(&item, ctx_.DeviceHandle, 1), 0);
  EXPECT_EQ(item.f32()[0], 1.2f);
}

// The long wait applies strictly below 0.89, so 0.89 itself still gets 14 s and 0.88 gets 40 s.
INSTANTIATE_TEST_SUITE_P(Bootloaders, SimMainImageTest,
                         ::testing::Values(WaitCase{"0.94", 14000}, WaitCase{"0.89", 14000},
                                           WaitCase{"0.88", 40000}));

TEST_F(SimUpgradeTest, RecoveryImageLoadsWithoutARestart) {
  Start("{}");
  // 131072 bytes are exactly 32 pages, the most the recovery region takes.
  const std::string file = AddImage("Z5recovery_10100.bin", kRecoveryImageType, 131072, 1.01f);
  const uint64_t start = bench_->env().NowMs();
  TestLoadRecoveryImage(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Recovery Image 1.0100 Loaded");
  EXPECT_LT(bench_->env().NowMs() - start, 14000u);
  ExpectErasedOnce(0x3E0000, 32, kRecoveryImageRegion.end);
  EXPECT_EQ(flash().erase_count(0x382000), 1);
  EXPECT_EQ(bench_->ReadFlash(0x3E0000, 131072), file.substr(128));
  EXPECT_EQ(bench_->ReadFlash(0x382000, 128), file.substr(0, 128));
  EXPECT_EQ(bench_->device().restarts(), 0);
  EXPECT_EQ(bench_->Float(60004), 0.931f);  // it still runs its main image
  ASSERT_TRUE(model_->RecoveryImage());
  EXPECT_EQ(model_->RecoveryImage()->version, 1.01f);
}

TEST_F(SimUpgradeTest, UnknownTypeAndMissingFileEraseNothing) {
  Start("{}");
  // Here 12345 is an image type missing from the layout table; the result code kUnknownImageType
  // has the same value.
  AddImage("odd.bin", 12345, 4096, 1.0f);
  EXPECT_EQ(UpgradeDevice(ctx_.DeviceHandle, "odd.bin"), kUnknownImageType);
  EXPECT_EQ(UpgradeDevice(ctx_.DeviceHandle, "absent.bin"), kImageOpenFailed);
  EXPECT_EQ(flash().total_erases(), 0);
  EXPECT_EQ(flash().total_programs(), 0);
}

TEST_F(SimUpgradeTest, FailingFlashPageStopsTheUpgrade) {
  // This is the third page of the region: 0x3E0000 and 0x3E1000 are erased first, and writing
  // never begins.
  Start(R"({"faults": {"flash_fail_pages": ["0x3E2000"]}})");
  AddImage("r.bin", kRecoveryImageType, 4 * 4096, 1.0f);
  const int rc = UpgradeDevice(ctx_.DeviceHandle, "r.bin");
  EXPECT_NE(rc, 0);
  EXPECT_EQ(flash().total_erases(), 2);  // the pages before the failing one
  EXPECT_EQ(flash().total_programs(), 0);
}

TEST_F(SimUpgradeTest, WebPagesLoadIntoTheWebPageRegion) {
  Start("{}");
  const std::string pages = sim::BuildWebPagesFile(1000);
  bench_->env().AddFile("PackedWebPages_0412.bin", pages);
  TestLoadWebPages(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Loaded 1000 bytes");
  ExpectErasedOnce(0, 512, kWebPagesRegion.end);
  // There is no header to split off here: the whole file goes to address 0.
  EXPECT_EQ(bench_->ReadFlash(0, 1000), pages);
  EXPECT_TRUE(flash().IsBlank(1000, 4096 - 1000));
}

}  // namespace
}  // namespace z5
