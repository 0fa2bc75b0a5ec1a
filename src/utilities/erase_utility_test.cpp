// tktest_erase: the pages it erases, their order and keys, and the reboot, against a
// scripted device.

#include "utilities/erase_utility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/z5_constants.h"
#include "testing/scripted_z5.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5Test;

constexpr uint32_t kRebootValue = 0x5A350014;

class EraseUtilityTest : public ScriptedZ5Test {
 protected:
  // Every page of the regions that are erased, in order, with the key that region needs.
  static void ExpectedPages(std::vector<uint32_t>* pages, std::vector<uint32_t>* keys) {
    const struct {
      uint32_t start, size, key;
    } regions[] = {
        {0x200000, 0x80000, 0x494D4731}, {0x380000, 0x1000, 0x494E4631},
        {0x381000, 0x1000, 0x494E4631},  {0x382000, 0x1000, 0x494E4632},
        {0x383000, 0x1000, 0x494E4632},  {0x3C0000, 0x1000, 0x55535231},
        {0x3C1000, 0x1000, 0x55535231},  {0x3C2000, 0x1000, 0x55535231},
        {0x3C3000, 0x1000, 0x4944454E},  {0x3C4000, 0x1000, 0x43414C31},
        {0x3C5000, 0x1000, 0x43414C31},  {0x3E0000, 0x20000, 0x494D4732},
    };
    for (const auto& r : regions) {
      for (uint32_t a = r.start; a < r.start + r.size; a += 0x1000) {
        pages->push_back(a);
        keys->push_back(r.key);
      }
    }
  }
  std::vector<uint32_t> RebootWrites() {
    std::vector<uint32_t> out;
    for (const auto& w : device_.WritesTo(61998)) out.push_back(w.U32());
    return out;
  }
};

TEST_F(EraseUtilityTest, ErasesAll170PagesInOrderThenReboots) {
  // Leave something in the identity and calibration pages and in a page that is kept.
  device_.flash()[0x3C3008] = 0x12;
  device_.flash()[0x3C4000] = 0x3F;
  device_.flash()[0x3C6000] = 0x00;
  device_.flash()[0x000010] = 0x00;

  EXPECT_EQ(FlashEraseProcedure(), 12);
  std::vector<uint32_t> pages, keys;
  ExpectedPages(&pages, &keys);
  ASSERT_EQ(pages.size(), 170u);
  EXPECT_EQ(device_.erased_pages(), pages);
  EXPECT_EQ(device_.erase_keys(), keys);
  EXPECT_EQ(RebootWrites(), std::vector<uint32_t>{kRebootValue});
  EXPECT_EQ(device_.items().back().address, 61998);  // the reboot comes last
  EXPECT_EQ(device_.items().back().count, 2);
  EXPECT_EQ(env_.ConsoleOutput(), "Erased 12 sections.\r\nDevice will now reboot.\r\n");

  EXPECT_EQ(device_.flash()[0x3C3008], 0xFF);
  EXPECT_EQ(device_.flash()[0x3C4000], 0xFF);
  EXPECT_EQ(device_.flash()[0x3C6000], 0x00);  // the manufacturing page is not erased
  EXPECT_EQ(device_.flash()[0x000010], 0x00);  // nor the web pages
}

TEST_F(EraseUtilityTest, AFailureStopsErasingAndOnlyWholeRegionsCount) {
  const struct {
    uint32_t failing_page;
    int sections;
    size_t attempts;
  } cases[] = {
      {0x201000, 0, 2},     // second page of the main image
      {0x200000, 0, 1},     // first page
      {0x3C4000, 9, 137},   // the calibration page, region 10
      {0x3FF000, 11, 170},  // the very last page
  };
  for (const auto& c : cases) {
    tkm::ResetLibraryForTesting();
    testing_support::ScriptedZ5 device;
    device.Attach(&env_);
    device.erase_hook = [&](uint32_t page, uint32_t) { return page == c.failing_page ? 4 : 0; };
    env_.ClearConsole();
    EXPECT_EQ(FlashEraseProcedure(), c.sections) << std::hex << c.failing_page;
    EXPECT_EQ(device.erased_pages().size(), c.attempts);
    std::vector<uint32_t> reboots;
    for (const auto& w : device.WritesTo(61998)) reboots.push_back(w.U32());
    EXPECT_EQ(reboots, std::vector<uint32_t>{kRebootValue});
    EXPECT_EQ(env_.ConsoleOutput(),
              "Erased " + std::to_string(c.sections) + " sections.\r\nDevice will now reboot.\r\n");
  }
}

TEST_F(EraseUtilityTest, NoDeviceMeansNoEraseAndNoReboot) {
  env_.ClearSetting("TKM_USB_ENDPOINT");
  env_.SetConsoleInput("\n");
  double mode_before = -1;
  TKM_ReadLibraryConfigS("TKM_LOG_MODE", &mode_before);
  EXPECT_EQ(EraseUtilityMain(), 0);
  EXPECT_EQ(env_.ConsoleOutput(),
            "TKM Version = 1.010000\r\n\r\nERROR: 1227\r\nPress Enter key to contine");
  EXPECT_TRUE(device_.frames().empty());
  double mode_after = -2;
  TKM_ReadLibraryConfigS("TKM_LOG_MODE", &mode_after);
  EXPECT_EQ(mode_after, mode_before);  // this utility leaves the log settings alone
  EXPECT_EQ(env_.window_width(), 810);
  EXPECT_EQ(env_.window_height(), 480);
}

}  // namespace
}  // namespace z5
