/*
 * Runs UpgradeDevice against a scripted device that logs its requests, and checks what is sent, in
 * which order, and where the procedure stops. The fixture presets the version registers and adds
 * image files to the bench's environment; after the run, helpers reduce the request log to
 * page-sized flash operations or register writes, which are compared with a list built by the
 * test. Failures are injected by request index, so those tests depend on the exact number of
 * requests each step makes. Elapsed time is the bench's virtual time, which shows whether the
 * restart wait took place and how long it was.
 */
#include "firmware/upgrade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device/register_map.h"
#include "device/z5_constants.h"
#include "sim/firmware_image_writer.h"
#include "testing/scripted_z5.h"
#include "tkm/tkm_errors.h"

namespace z5 {
namespace {

using testing_support::DeviceBench;
using Request = testing_support::ScriptedZ5::Request;

// A flash operation as the device saw it, one per page: an erase, or the write of a page (the
// chunks of one WriteFlash that fall in one page merge into one).
struct FlashOp {
  char kind;  // 'E' erase, 'W' write
  uint32_t page;
  // Lets whole lists be compared in one check, and lets FlashOps recognise a further chunk of the
  // page it has just recorded.
  bool operator==(const FlashOp&) const = default;
};

// Used by the test framework to print a mismatch, for example E3e0000 for an erase of the first
// recovery page.
std::ostream& operator<<(std::ostream& os, const FlashOp& op) {
  return os << op.kind << std::hex << op.page;
}

// Joins two registers, high word and high byte first: 5A 35 00 20 becomes 0x5A350020. The data
// must hold at least four bytes.
uint32_t Be32(const std::vector<uint8_t>& d) {
  return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
}

// Keeps the order of the log, since the tests check that erases come before writes and the info
// page comes last. Requests are included whether or not the device answered them with an error.
std::vector<FlashOp> FlashOps(const std::vector<Request>& requests) {
  std::vector<FlashOp> ops;
  for (const Request& r : requests) {
    for (const auto& e : r.entries) {
      if (!e.write) continue;
      FlashOp op;
      // A write to 61820 carries the address of the page to erase, and one to 61830 the address
      // where the next chunk of flash data goes.
      if (e.address == 61820) {
        op = {'E', Be32(e.data)};
      } else if (e.address == 61830) {
        // Rounds the chunk address down to its page, so 0x3E0020 counts as 0x3E0000.
        op = {'W', Be32(e.data) & ~(FlashPageSize - 1)};
        // Only the operation just before is compared, so a page written again after another page
        // shows up twice, as does a page erased twice.
        if (!ops.empty() && ops.back() == op) continue;
      } else {
        continue;
      }
      ops.push_back(op);
    }
  }
  return ops;
}

std::vector<uint32_t> RegisterWrites(const std::vector<Request>& requests, int address) {
  std::vector<uint32_t> values;
  for (const Request& r : requests) {
    for (const auto& e : r.entries) {
      // Be32 needs a full register pair, so writes of another size are passed over.
      if (e.write && e.address == address && e.count == 2) values.push_back(Be32(e.data));
    }
  }
  return values;
}

void Append(std::vector<FlashOp>* ops, char kind, uint32_t first, int pages) {
  for (int i = 0; i < pages; ++i) ops->push_back({kind, first + i * FlashPageSize});
}

class UpgradeTest : public ::testing::Test {
 protected:
  UpgradeTest() {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is only recorded here.
    EXPECT_EQ(bench_.open_result(), 0);
    SetFloatRegister(60004, 1.05f);
    SetBootloader(0.95f);
  }

  // Stores the float's bit pattern in two 16-bit registers, high word first: 1.05f is 0x3F866666,
  // so 60004 gets 0x3F86 and 60005 gets 0x6666.
  void SetFloatRegister(int address, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bench_.device().registers[address] = static_cast<uint16_t>(bits >> 16);
    bench_.device().registers[address + 1] = static_cast<uint16_t>(bits);
  }
  void SetBootloader(float version) { SetFloatRegister(60006, version); }

  std::string AddImage(const std::string& name, const sim::ImageSpec& image_spec) {
    const std::string bytes = sim::BuildImageFile(image_spec);
    bench_.env().AddFile(name, bytes);
    return bytes;
  }

  std::vector<FlashOp> Ops() { return FlashOps(bench_.device().requests); }
  // True when the first request is the device check: one request with exactly two reads, firmware
  // version and then bootloader version. The size tests come first because the entries are indexed
  // after them.
  bool ReadTheDeviceFirst() {
    const auto& requests = bench_.device().requests;
    if (requests.empty() || requests[0].entries.size() != 2) return false;
    const auto& e = requests[0].entries;
    return !e[0].write && e[0].address == 60004 && !e[1].write && e[1].address == 60006;
  }

  DeviceBench bench_;
};

TEST_F(UpgradeTest, RecoveryImageIsErasedWrittenAndNotRestarted) {
  sim::ImageSpec image_spec;
  image_spec.image_type = kRecoveryImageType;
  image_spec.length = 131072;
  const std::string file = AddImage("recovery.bin", image_spec);
  const uint64_t start = bench_.env().NowMs();

  ASSERT_EQ(UpgradeDevice(bench_.handle(), "recovery.bin"), 0);

  EXPECT_TRUE(ReadTheDeviceFirst());
  // The info page is erased before any data is written and filled after all of it, so a header is
  // present only over a complete image.
  std::vector<FlashOp> expected;
  Append(&expected, 'E', 0x3E0000, 32);
  expected.push_back({'E', 0x382000});
  Append(&expected, 'W', 0x3E0000, 32);
  expected.push_back({'W', 0x382000});
  EXPECT_EQ(Ops(), expected);
  EXPECT_TRUE(RegisterWrites(bench_.device().requests, kRegRestart).empty());
  // Far below the 14 s of the shortest restart wait, so none took place.
  EXPECT_LT(bench_.env().NowMs() - start, 1000u);
  const uint8_t* flash = bench_.device().flash().data();
  EXPECT_EQ(0, std::memcmp(flash + 0x3E0000, file.data() + 128, 131072));
  EXPECT_EQ(0, std::memcmp(flash + 0x382000, file.data(), 128));
  EXPECT_EQ(flash[0x382000 + 128], 0xFF);  // only the header went to the info page
}

struct RestartCase {
  float bootloader;
  uint64_t wait_ms;
};

class MainImageTest : public UpgradeTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(MainImageTest, IsWrittenThenTheDeviceRestartsAndIsWaitedFor) {
  SetBootloader(GetParam().bootloader);
  sim::ImageSpec image_spec;
  image_spec.image_type = kMainImageType;
  image_spec.length = 3 * 4096;
  const std::string file = AddImage("main.bin", image_spec);
  const uint64_t start = bench_.env().NowMs();

  ASSERT_EQ(UpgradeDevice(bench_.handle(), "main.bin"), 0);

  std::vector<FlashOp> expected;
  // All 120 pages are erased although the image fills only 3, so nothing of a longer previous
  // image stays behind.
  Append(&expected, 'E', 0x200000, 120);  // to 0x277FFF, not the whole region
  expected.push_back({'E', 0x380000});
  Append(&expected, 'W', 0x200000, 3);
  expected.push_back({'W', 0x380000});
  EXPECT_EQ(Ops(), expected);
  const auto& requests = bench_.device().requests;
  // The upper half is the reboot key and the lower half is kRestartCommand.
  ASSERT_EQ(RegisterWrites(requests, kRegRestart), (std::vector<uint32_t>{0x5A350020}));
  // The restart is the last request, after the info page.
  EXPECT_EQ(requests.back().entries[0].address, kRegRestart);
  // Exchanges take no virtual time on this bench: all the time that passed is the wait.
  const uint64_t waited = bench_.env().NowMs() - start;
  EXPECT_GE(waited, GetParam().wait_ms);
  // The wait ends at the first 100 ms poll that reaches the limit, so it can overshoot by less
  // than one poll.
  EXPECT_LT(waited, GetParam().wait_ms + 200);
  EXPECT_EQ(0, std::memcmp(bench_.device().flash().data() + 0x200000, file.data() + 128, 3 * 4096));
}

// 0.89 is not below the limit and gets the short wait. NaN compares false with everything, so it
// gets the long wait only through the separate isnan test in the device check.
INSTANTIATE_TEST_SUITE_P(Bootloaders, MainImageTest,
                         ::testing::Values(RestartCase{0.95f, 14000}, RestartCase{0.89f, 14000},
                                           RestartCase{0.88f, 40000},
                                           RestartCase{std::numeric_limits<float>::quiet_NaN(),
                                                       40000}));

TEST_F(UpgradeTest, PartialLastPageIsNotWritten) {
  sim::ImageSpec image_spec;
  // 10000 / 4096 gives 2 pages, so the last 1808 bytes are left out. The type stays at the
  // ImageSpec default, which has to be the recovery type for the addresses below to match.
  image_spec.length = 10000;
  const std::string file = AddImage("r.bin", image_spec);
  ASSERT_EQ(UpgradeDevice(bench_.handle(), "r.bin"), 0);
  std::vector<FlashOp> expected;
  Append(&expected, 'E', 0x3E0000, 32);
  expected.push_back({'E', 0x382000});
  Append(&expected, 'W', 0x3E0000, 2);
  expected.push_back({'W', 0x382000});
  EXPECT_EQ(Ops(), expected);
  EXPECT_TRUE(bench_.device().flash().data()[0x3E0000 + 8192] == 0xFF);
}

struct RefusedCase {
  const char* what;
  sim::ImageSpec image_spec;
  // When false, the file is never added to the environment, so opening it fails.
  bool add_file;
  int code;
};

// Without this the test framework would print the parameter as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

sim::ImageSpec MakeSpec(uint32_t type, uint32_t length, size_t data_bytes = SIZE_MAX,
                        size_t file_bytes = SIZE_MAX, const char* magic = "TKFX") {
  sim::ImageSpec image_spec;
  image_spec.image_type = type;
  image_spec.length = length;
  image_spec.data_bytes = data_bytes;
  image_spec.file_bytes = file_bytes;
  // Copies four characters without the terminator, so magic must have at least four.
  std::memcpy(image_spec.magic, magic, 4);
  return image_spec;
}

class RefusedImageTest : public UpgradeTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedImageTest, EndsAfterTheDeviceCheckWithNothingErased) {
  const RefusedCase& c = GetParam();
  if (c.add_file) AddImage("image.bin", c.image_spec);
  EXPECT_EQ(UpgradeDevice(bench_.handle(), "image.bin"), c.code);
  EXPECT_TRUE(ReadTheDeviceFirst());
  // The header is parsed before the first step, but its error is returned only by the file check,
  // so even a missing file costs one request to the device.
  EXPECT_EQ(bench_.device().requests.size(), 1u);  // nothing after the device check
  EXPECT_EQ(bench_.env().ConsoleOutput(), "\r\nError: " + std::to_string(c.code) + "\r\n");
}

// Each length case breaks one limit: 4095 bytes give 0 pages, 33 pages exceed the 32 of the
// recovery region, 121 exceed the 120 of the main one, and one byte short of 4 pages leaves only 3
// whole pages in the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedImageTest,
    ::testing::Values(
        RefusedCase{"unknown image type", MakeSpec(100007002, 4096), true, kUnknownImageType},
        RefusedCase{"missing file", MakeSpec(kRecoveryImageType, 4096), false, kImageOpenFailed},
        RefusedCase{"not an image", MakeSpec(kRecoveryImageType, 4096, SIZE_MAX, SIZE_MAX, "TKFZ"),
                    true, kImageNotFirmware},
        RefusedCase{"shorter than a header", MakeSpec(kRecoveryImageType, 4096, 0, 100), true,
                    kImageTooShort},
        RefusedCase{"no whole page", MakeSpec(kRecoveryImageType, 4095), true, kImageBadLength},
        RefusedCase{"more pages than the region", MakeSpec(kRecoveryImageType, 33 * 4096), true,
                    kImageBadLength},
        RefusedCase{"main image above 120 pages", MakeSpec(kMainImageType, 121 * 4096), true,
                    kImageBadLength},
        RefusedCase{"less data than the header says",
                    MakeSpec(kRecoveryImageType, 4 * 4096, 4 * 4096 - 1), true, kImageBadLength}));

TEST_F(UpgradeTest, DeviceNotAnsweringEndsBeforeTheFile) {
  sim::ImageSpec image_spec;
  AddImage("r.bin", image_spec);
  // Requests are counted from 0, so this fails the version read itself.
  bench_.device().fail_request = 0;
  const int rc = UpgradeDevice(bench_.handle(), "r.bin");
  EXPECT_EQ(rc, TKM_errDeviceExceptionBase + 4);
  EXPECT_TRUE(Ops().empty());
}

TEST_F(UpgradeTest, FailedEraseStopsTheProcedureWhereItGot) {
  sim::ImageSpec image_spec;
  AddImage("r.bin", image_spec);
  bench_.device().fail_request = 3;  // device check, then erases 0, 1, and the third fails
  const int rc = UpgradeDevice(bench_.handle(), "r.bin");
  EXPECT_EQ(rc, TKM_errDeviceExceptionBase + 4);
  // The failed request is logged too, and neither a retry nor any cleanup follows it.
  EXPECT_EQ(bench_.device().requests.size(), 4u);
  EXPECT_EQ(bench_.env().ConsoleOutput(), "\r\nError: " + std::to_string(rc) + "\r\n");
}

TEST_F(UpgradeTest, FailedWriteLeavesTheInfoPageErased) {
  sim::ImageSpec image_spec;
  image_spec.length = 2 * 4096;
  AddImage("r.bin", image_spec);
  // Device check, 32 erases, the info-page erase, the first page's 128 chunks; the second
  // page's first chunk fails.
  bench_.device().fail_request = 1 + 32 + 1 + 128;
  const int rc = UpgradeDevice(bench_.handle(), "r.bin");
  EXPECT_EQ(rc, TKM_errDeviceExceptionBase + 4);
  std::vector<FlashOp> expected;
  Append(&expected, 'E', 0x3E0000, 32);
  expected.push_back({'E', 0x382000});
  // The second page is listed although its first chunk failed, because the log holds the request
  // that was refused.
  Append(&expected, 'W', 0x3E0000, 2);
  EXPECT_EQ(Ops(), expected);
  EXPECT_EQ(bench_.device().flash().data()[0x382000], 0xFF);  // no header for a partial image
  EXPECT_EQ(bench_.env().ConsoleOutput(), "\r\nError: " + std::to_string(rc) + "\r\n");
}

// The state of an upgrade is the call's own: after one that failed part-way, the next starts
// again with the device check and erases the whole region from its first page.
TEST_F(UpgradeTest, AnUpgradeAfterAFailedOneStartsAgainFromTheDeviceCheck) {
  sim::ImageSpec image_spec;
  image_spec.length = 4096;
  AddImage("r.bin", image_spec);
  bench_.device().fail_request = 3;  // device check, erases 0 and 1; the third erase fails
  ASSERT_NE(UpgradeDevice(bench_.handle(), "r.bin"), 0);

  // Clears the log so that the checks below see only the second run.
  bench_.device().requests.clear();
  // No request has index -1, so nothing fails from here on.
  bench_.device().fail_request = -1;
  ASSERT_EQ(UpgradeDevice(bench_.handle(), "r.bin"), 0);
  EXPECT_TRUE(ReadTheDeviceFirst());
  std::vector<FlashOp> expected;
  Append(&expected, 'E', 0x3E0000, 32);
  expected.push_back({'E', 0x382000});
  Append(&expected, 'W', 0x3E0000, 1);
  expected.push_back({'W', 0x382000});
  EXPECT_EQ(Ops(), expected);
}

}  // namespace
}  // namespace z5
