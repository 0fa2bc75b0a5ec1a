/*
 * Runs the recovery-image and web-page loading rows against a scripted device and a fake file
 * system, both owned by the bench. Each test adds files, calls one row, and checks the status and
 * message left in the context. What reached the device is judged from its recorded requests:
 * entries written to address 61820 are counted as erases and those to 61830 as flash-write chunks.
 * For web pages, the tests separate refusals that must leave the device untouched from the one
 * that comes after the erase.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/z5_constants.h"
#include "sim/firmware_image_writer.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::DeviceBench;

class ImageLoadingTest : public ::testing::Test {
 protected:
  ImageLoadingTest() {
    // A non-fatal check, because GoogleTest's ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(bench_.open_result(), 0);
    ctx_.DeviceHandle = bench_.handle();
    ctx_.EL = kError;  // a previous row's result, which the test must replace
    std::strcpy(ctx_.Msg, "previous");
    // The float is split over two 16-bit registers, high half first: 0.95f is 3F733333, so 60006
    // holds 3F73 and 60007 holds 3333.
    const float bootloader = 0.95f;
    uint32_t bits;
    std::memcpy(&bits, &bootloader, sizeof bits);
    bench_.device().registers[60006] = static_cast<uint16_t>(bits >> 16);
    bench_.device().registers[60007] = static_cast<uint16_t>(bits);
  }

  // Erases and flash-write chunks the device received.
  int Count(int address) {
    int n = 0;
    for (const auto& r : bench_.device().requests) {
      // Counts entries rather than requests, as one request can carry several; each comparison
      // adds 0 or 1, and reads of the address add nothing.
      for (const auto& e : r.entries) n += e.write && e.address == address;
    }
    return n;
  }

  DeviceBench bench_;
  TestContext ctx_;
};

TEST_F(ImageLoadingTest, RecoveryImageVersionComesFromTheFileName) {
  sim::ImageSpec image_spec;  // a recovery image whose header says 1.0
  bench_.env().AddFile("Z5recovery_10100.bin", sim::BuildImageFile(image_spec));
  TestLoadRecoveryImage(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Recovery Image 1.0100 Loaded");
  EXPECT_EQ(Count(61820), 33);
}

TEST_F(ImageLoadingTest, RecoveryImageWithALeadingUnderscoreLoads) {
  sim::ImageSpec image_spec;
  // The name text without its underscore supplies the digits, 12345 / 10000 = 1.2345, while the
  // file is opened by its listed path, underscore included.
  bench_.env().AddFile("_Z5recovery_12345.bin", sim::BuildImageFile(image_spec));
  TestLoadRecoveryImage(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Recovery Image 1.2345 Loaded");
}

TEST_F(ImageLoadingTest, RecoveryImageWithoutDigitsIsVersionZero) {
  sim::ImageSpec image_spec;
  // The text after the prefix is ".bin", where strtoll finds no digits and returns 0.
  bench_.env().AddFile("Z5recovery_.bin", sim::BuildImageFile(image_spec));
  TestLoadRecoveryImage(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Recovery Image 0.0000 Loaded");
}

TEST_F(ImageLoadingTest, NoRecoveryImageIsFatalWithErrorOne) {
  // The prefix match is case-sensitive, so the path stays empty. The row still calls UpgradeDevice
  // with it, and the returned 1 appears in the message.
  bench_.env().AddFile("z5recovery_10100.bin", "letter case differs");
  TestLoadRecoveryImage(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1)");
  EXPECT_EQ(Count(61820), 0);
}

TEST_F(ImageLoadingTest, RecoveryImageOfAnUnknownTypeIsFatal) {
  sim::ImageSpec image_spec;
  // The row does not look at the type itself; the code in the message is what UpgradeDevice
  // returned.
  image_spec.image_type = 100007002;
  bench_.env().AddFile("Z5recovery_10100.bin", sim::BuildImageFile(image_spec));
  TestLoadRecoveryImage(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (12345)");
}

TEST_F(ImageLoadingTest, WebPagesAreCopiedAfterTheWholeRegionIsErased) {
  const std::string pages = sim::BuildWebPagesFile(1000);
  bench_.env().AddFile("PackedWebPages_2026.bin", pages);
  TestLoadWebPages(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Loaded 1000 bytes");
  // The whole region is erased whatever the file's size: 2097152 bytes in 512 pages of 4096.
  EXPECT_EQ(Count(61820), 512);
  EXPECT_EQ(Count(61830), 32);  // 31 chunks of 32 bytes and one of 8
  const auto& requests = bench_.device().requests;
  // The total equals erases plus chunks, so the row sent nothing else.
  ASSERT_EQ(requests.size(), 512u + 32u);
  for (size_t i = 0; i < 512; ++i) {  // erases first, in order, with the web-page key
    const auto& e = requests[i].entries;
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].address, 61820);
    // The page address is sent high byte first; page 1, address 4096, arrives as 00 00 10 00.
    const uint32_t page = uint32_t{e[1].data[0]} << 24 | uint32_t{e[1].data[1]} << 16 |
                          uint32_t{e[1].data[2]} << 8 | e[1].data[3];
    EXPECT_EQ(page, i * FlashPageSize);
  }
  EXPECT_EQ(0, std::memcmp(bench_.device().flash().data(), pages.data(), pages.size()));
  // The first byte after the file still reads as erased, so the final 8-byte chunk was not padded.
  EXPECT_EQ(bench_.device().flash().data()[1000], 0xFF);
}

TEST_F(ImageLoadingTest, OddLengthWebPagesAreRefusedAfterTheErase) {
  // For an odd size the row hands all 999 bytes to WriteFlash in one call, which fails with 1
  // before a chunk is sent. The erase loop has already run by then.
  bench_.env().AddFile(".PackedWebPages", sim::BuildWebPagesFile(999));
  TestLoadWebPages(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1)");
  EXPECT_EQ(Count(61820), 512);
  EXPECT_EQ(Count(61830), 0);
}

TEST_F(ImageLoadingTest, NoWebPagesFileStillPasses) {
  // The row sets kPassed at the start, and a missing file changes only the message.
  bench_.env().AddFile("WebPages.bin", "no prefix");
  TestLoadWebPages(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "No webpage file found.");
  EXPECT_TRUE(bench_.device().requests.empty());
}

TEST_F(ImageLoadingTest, WebPagesThatCannotBeReadWholeAreFatalBeforeTheErase) {
  bench_.env().AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(1000));
  // The number in the message is the environment's own return code, kEnvReadFailed.
  bench_.env().FailFileReads("PackedWebPages.bin", kEnvReadFailed);
  TestLoadWebPages(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Webpage file could not be read (9012)");
  EXPECT_TRUE(bench_.device().requests.empty());
}

// An empty file is lost web pages, not a load of zero bytes.
TEST_F(ImageLoadingTest, AnEmptyWebPagesFileIsFatalBeforeTheErase) {
  // Pages are put straight into the simulated flash so that the test can show they survive the
  // refusal.
  const std::string installed = sim::BuildWebPagesFile(1000);
  std::memcpy(bench_.device().flash().data(), installed.data(), installed.size());
  bench_.env().AddFile("PackedWebPages.bin", "");
  TestLoadWebPages(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Webpage file is empty, the web-page region was not erased.");
  EXPECT_TRUE(bench_.device().requests.empty());
  EXPECT_EQ(0, std::memcmp(bench_.device().flash().data(), installed.data(), installed.size()));
}

TEST_F(ImageLoadingTest, WebPagesLargerThanTheRegionAreRefusedBeforeTheErase) {
  // Two bytes over, not one, keeps the length even, so the odd-length refusal cannot be what stops
  // the load.
  bench_.env().AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(0x200000 + 2));
  TestLoadWebPages(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Webpage file too large, the web-page region holds 2097152 bytes.");
  EXPECT_TRUE(bench_.device().requests.empty());
}

TEST_F(ImageLoadingTest, WebPagesFillingTheRegionExactlyLoad) {
  // 0x200000 is 2097152, exactly the limit given to ReadFile, so the limit is inclusive and the
  // last page gets written.
  const std::string pages = sim::BuildWebPagesFile(0x200000);
  bench_.env().AddFile("PackedWebPages.bin", pages);
  TestLoadWebPages(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Loaded 2097152 bytes");
  EXPECT_EQ(0, std::memcmp(bench_.device().flash().data(), pages.data(), pages.size()));
}

}  // namespace
}  // namespace z5
