/*
 * Runs the flash read, write, erase and page-update functions against a scripted device and checks
 * the exact requests they send, the bytes left in its flash and the error codes returned. Each
 * request in the device's log is turned into a short line of text, so a test compares the whole
 * exchange with a list of expected lines. Tests seed flash directly, bypassing the protocol, then
 * make the call and inspect log and memory. The log keeps growing within a test, so a test that
 * makes a second measured call clears it first.
 */
#include "device/flash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::DeviceBench;
using Entry = testing_support::ScriptedZ5::Item;
using testing_support::ScriptedZ5;
using Request = testing_support::ScriptedZ5::Request;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPage = IdentityPageAddress;
constexpr uint32_t kKey = kIdentityRegion.key;

// Joins four bytes, high byte first, as the device's frames carry 32-bit values: 00 3C 30 00 gives
// 0x3C3000. The caller must make sure that at least four bytes follow position at.
uint32_t U32(const Bytes& b, size_t at = 0) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// What one request did to the flash window, in a form tests can compare.
std::string Describe(const Request& r) {
  // Each accepted shape fixes the number of entries, their order, direction, addresses and
  // register counts. A frame that differs in one of these falls through to the "other" text and so
  // fails the comparison with the expected list.
  const std::vector<Entry>& e = r.entries;
  auto is_write = [&](size_t k, int address, int count) {
    return e[k].write && e[k].address == address && e[k].count == count;
  };
  auto is_read = [&](size_t k, int address, int count) {
    return !e[k].write && e[k].address == address && e[k].count == count;
  };
  char text[64];
  if (e.size() == 4 && is_write(0, ScriptedZ5::kKeyRegister, 2) &&
      is_write(1, ScriptedZ5::kReadPointerRegister, 2) && is_read(2, ScriptedZ5::kKeyRegister, 2) &&
      is_read(3, ScriptedZ5::kReadPointerRegister, 2)) {
    std::snprintf(text, sizeof(text), "open %08X @%06X", U32(e[0].data), U32(e[1].data));
  } else if (e.size() == 2 && is_write(0, ScriptedZ5::kReadPointerRegister, 2) &&
             is_read(1, ScriptedZ5::kReadDataRegister, 16)) {
    std::snprintf(text, sizeof(text), "read @%06X", U32(e[0].data));
  } else if (e.size() == 2 && is_write(0, ScriptedZ5::kKeyRegister, 2) &&
             is_write(1, ScriptedZ5::kEraseRegister, 2)) {
    // The second entry of a write frame holds a four-byte address and then the payload, and a
    // register carries two bytes. For 32 payload bytes the data is 36 long and the count must be 2
    // + 32 / 2 = 18; the n printed is the payload alone.
    std::snprintf(text, sizeof(text), "erase %08X @%06X", U32(e[0].data), U32(e[1].data));
  } else if (e.size() == 2 && is_write(0, ScriptedZ5::kKeyRegister, 2) && e[1].write &&
             e[1].address == ScriptedZ5::kWriteRegister &&
             e[1].count == 2 + static_cast<int>(e[1].data.size() - 4) / 2) {
    std::snprintf(text, sizeof(text), "write %08X @%06X n=%d", U32(e[0].data), U32(e[1].data),
                  static_cast<int>(e[1].data.size()) - 4);
  } else {
    std::snprintf(text, sizeof(text), "other (%d entries)", static_cast<int>(e.size()));
  }
  return text;
}

class FlashTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with a handle that
  // did not open.
  void SetUp() override { ASSERT_EQ(0, bench_.open_result()); }

  std::vector<std::string> Transfers() {
    std::vector<std::string> out;
    for (const Request& r : device().requests) out.push_back(Describe(r));
    return out;
  }
  size_t CountOf(const std::string& prefix) {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start of the text, which makes
    // this a prefix test.
    for (const std::string& t : Transfers()) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // A page read: the opening frame, then 128 chunks in address order.
  std::vector<std::string> PageRead(uint32_t page) {
    char text[64];
    std::snprintf(text, sizeof(text), "open %08X @%06X", kKey, page);
    std::vector<std::string> out = {text};
    for (uint32_t k = 0; k < 128; ++k) {
      std::snprintf(text, sizeof(text), "read @%06X", page + 32 * k);
      out.push_back(text);
    }
    return out;
  }
  // A page write has no opening frame, because each of its 128 frames carries the key itself; a
  // read sends the key once, in the opening frame.
  std::vector<std::string> PageWrite(uint32_t page) {
    std::vector<std::string> out;
    char text[64];
    for (uint32_t k = 0; k < 128; ++k) {
      std::snprintf(text, sizeof(text), "write %08X @%06X n=32", kKey, page + 32 * k);
      out.push_back(text);
    }
    return out;
  }

  ScriptedZ5& device() { return bench_.device(); }
  uint8_t* flash() { return device().flash().data(); }
  DeviceBench bench_;
};

// A 40-byte request holds one whole 32-byte chunk. The eight bytes left over are neither requested
// nor touched in dest, although the call returns 0, so a caller must ask for multiples of 32 to
// get everything.
TEST_F(FlashTest, ReadFillsWholeChunksOnly) {
  // The pattern runs past the 40 bytes asked for, so a wrongly copied tail would show up as 32 to
  // 39 instead of the 0xCC filler.
  for (int k = 0; k < 64; ++k) flash()[kPage + k] = static_cast<uint8_t>(k);
  uint8_t dest[40];
  std::memset(dest, 0xCC, sizeof(dest));
  ASSERT_EQ(0, ReadFlash(bench_.handle(), kKey, kPage, 40, dest));
  EXPECT_EQ((std::vector<std::string>{"open 4944454E @3C3000", "read @3C3000"}), Transfers());
  for (int k = 0; k < 32; ++k) EXPECT_EQ(k, dest[k]);
  for (int k = 32; k < 40; ++k) EXPECT_EQ(0xCC, dest[k]);

  device().requests.clear();
  std::vector<uint8_t> page(FlashPageSize);
  ASSERT_EQ(0, ReadFlash(bench_.handle(), kKey, kPage, 4096, page.data()));
  EXPECT_EQ(PageRead(kPage), Transfers());
  EXPECT_EQ(0, std::memcmp(page.data(), flash() + kPage, FlashPageSize));
}

TEST_F(FlashTest, ReadStopsAtTheFirstFailure) {
  uint8_t dest[96];
  std::memset(dest, 0xCC, sizeof(dest));
  // Requests count from 0: the opening frame is 0, the first chunk 1 and the second chunk 2. The
  // failing request is logged too, hence three entries, and dest keeps the first chunk's erased
  // 0xFF bytes.
  device().fail_request = 2;  // the second chunk
  EXPECT_EQ(TKM_errDeviceExceptionBase + 4, ReadFlash(bench_.handle(), kKey, kPage, 96, dest));
  EXPECT_EQ(3u, device().requests.size());
  EXPECT_EQ(0xFF, dest[0]);
  EXPECT_EQ(0xCC, dest[32]);

  device().requests.clear();
  // With the log emptied, index 0 is the opening frame of the next call; its failure must keep any
  // chunk from being requested.
  device().fail_request = 0;
  EXPECT_EQ(TKM_errDeviceExceptionBase + 4, ReadFlash(bench_.handle(), kKey, kPage, 96, dest));
  EXPECT_EQ(1u, device().requests.size());
}

TEST_F(FlashTest, WriteSendsKeyedChunksOfAtMost32Bytes) {
  uint8_t data[36];
  for (int k = 0; k < 36; ++k) data[k] = static_cast<uint8_t>(0xF0 - k);
  ASSERT_EQ(0, WriteFlash(bench_.handle(), kKey, kPage + 0x100, 36, data));
  EXPECT_EQ((std::vector<std::string>{"write 4944454E @3C3100 n=32", "write 4944454E @3C3120 n=4"}),
            Transfers());
  ASSERT_EQ(2u, device().requests.size());
  // Register counts include the two that hold the address: 2 + 32 / 2 = 18 for the full chunk and
  // 2 + 4 / 2 = 4 for the last one.
  EXPECT_EQ(18, device().requests[0].entries[1].count);
  EXPECT_EQ(4, device().requests[1].entries[1].count);
  EXPECT_EQ(Bytes(data + 32, data + 36), Bytes(device().requests[1].entries[1].data.begin() + 4,
                                               device().requests[1].entries[1].data.end()));
  EXPECT_EQ(0, std::memcmp(data, flash() + kPage + 0x100, 36));
}

TEST_F(FlashTest, WriteRefusesOddLengthsAndStopsAtTheFirstFailure) {
  uint8_t data[96] = {};
  // Registers hold two bytes, so an odd length cannot be sent. Odd and negative lengths are
  // refused before any request goes out, while zero succeeds without sending anything.
  EXPECT_EQ(kFlashRefused, WriteFlash(bench_.handle(), kKey, kPage, 35, data));
  EXPECT_EQ(kFlashRefused, WriteFlash(bench_.handle(), kKey, kPage, -2, data));
  EXPECT_TRUE(device().requests.empty());
  EXPECT_EQ(0, WriteFlash(bench_.handle(), kKey, kPage, 0, data));
  EXPECT_TRUE(device().requests.empty());

  device().fail_request = 1;
  EXPECT_EQ(TKM_errDeviceExceptionBase + 4, WriteFlash(bench_.handle(), kKey, kPage, 96, data));
  EXPECT_EQ(2u, device().requests.size());
  EXPECT_EQ(0x00, flash()[kPage]);       // the first chunk stays written
  EXPECT_EQ(0xFF, flash()[kPage + 32]);  // the rest was never sent
}

TEST_F(FlashTest, EraseIsOneKeyedFrame) {
  // A filler other than 0xFF makes the erase visible; the first and last bytes are then checked to
  // show that it covered the whole page.
  std::memset(flash() + kPage, 0x12, FlashPageSize);
  ASSERT_EQ(0, EraseFlashPage(bench_.handle(), kKey, kPage));
  EXPECT_EQ((std::vector<std::string>{"erase 4944454E @3C3000"}), Transfers());
  EXPECT_EQ(0xFF, flash()[kPage]);
  EXPECT_EQ(0xFF, flash()[kPage + FlashPageSize - 1]);

  // The device refuses a key that is not its region's.
  EXPECT_EQ(TKM_errDeviceExceptionBase + 4, EraseFlashPage(bench_.handle(), CalRecordKey, kPage));
}

TEST_F(FlashTest, UpdateRefusesSpansCrossingThePage) {
  uint8_t data[8] = {};
  // The span's end decides: 0xFFC + 8 = 0x1004 and 0xFF9 + 8 = 0x1001 lie beyond the 0x1000-byte
  // page, while 0xFF8 + 8 = 0x1000 just fits and reaches the last byte.
  EXPECT_EQ(kFlashRefused, UpdateFlashPage(bench_.handle(), kKey, kPage + 0xFFC, 8, data));
  EXPECT_EQ(kFlashRefused, UpdateFlashPage(bench_.handle(), kKey, kPage + 0xFF9, 8, data));
  EXPECT_EQ(kFlashRefused, UpdateFlashPage(bench_.handle(), kKey, kPage, -1, data));
  EXPECT_TRUE(device().requests.empty());
  EXPECT_EQ(0, UpdateFlashPage(bench_.handle(), kKey, kPage + 0xFF8, 8, data));
  EXPECT_EQ(0x00, flash()[kPage + 0xFFF]);
}

// An erase is needed only when a wanted byte has a 1 where the stored byte has a 0, since
// programming flash can clear bits but not set them. For 0x00 to 0x01 that holds; for 0xFF to 0x00
// a write is enough.
TEST_F(FlashTest, UpdateErasesAndWritesOnlyWhenItMust) {
  struct Case {
    const char* what;
    uint8_t stored;
    uint8_t wanted;
    bool erase;
    bool write;
  };
  const Case cases[] = {
      {"equal bytes", 0x5A, 0x5A, false, false},
      {"only clears bits", 0xFF, 0x00, false, true},
      {"sets a bit", 0x00, 0x01, true, true},
      {"sets and clears", 0xF0, 0x0F, true, true},
  };
  for (const Case& c : cases) {
    device().requests.clear();
    std::memset(flash() + kPage, 0xFF, FlashPageSize);
    // Scattered non-0xFF bytes outside the span show whether an erase loses the neighbours that
    // the update has to put back.
    for (uint32_t k = 0; k < FlashPageSize; k += 97) flash()[kPage + k] = static_cast<uint8_t>(k);
    std::memset(flash() + kPage + 0x200, c.stored, 16);
    std::vector<uint8_t> before(flash() + kPage, flash() + kPage + FlashPageSize);

    std::vector<uint8_t> data(16, c.wanted);
    ASSERT_EQ(0, UpdateFlashPage(bench_.handle(), kKey, kPage + 0x200, 16, data.data())) << c.what;

    // The page is read in full in every case, even when nothing changes. A needed write sends all
    // 128 chunks, not just the one that holds the span.
    std::vector<std::string> expected = PageRead(kPage);
    if (c.erase) expected.push_back("erase 4944454E @3C3000");
    if (c.write) {
      std::vector<std::string> writes = PageWrite(kPage);
      expected.insert(expected.end(), writes.begin(), writes.end());
    }
    EXPECT_EQ(expected, Transfers()) << c.what;

    std::vector<uint8_t> after(flash() + kPage, flash() + kPage + FlashPageSize);
    std::memset(before.data() + 0x200, c.wanted, 16);
    EXPECT_EQ(before, after) << c.what;  // the span changed, the rest of the page kept
  }
}

TEST_F(FlashTest, UpdateStopsWhenTheEraseFails) {
  // Stored zeros and non-zero data force the erase path. Nothing may be written after the failed
  // erase, so the old contents stay.
  std::memset(flash() + kPage, 0x00, FlashPageSize);
  device().fail_erase = true;
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(TKM_errDeviceExceptionBase + 4, UpdateFlashPage(bench_.handle(), kKey, kPage, 4, data));
  EXPECT_EQ(0u, CountOf("write"));
  EXPECT_EQ(1u, CountOf("erase"));
  EXPECT_EQ(130u, device().requests.size());  // page read and the failed erase
  EXPECT_EQ(0x00, flash()[kPage]);
}

TEST_F(FlashTest, UpdateStopsWhenThePageReadFails) {
  // Request 5 is the fifth chunk, after the opening frame and four good chunks. An update working
  // from a partly read page would write back wrong neighbours, so it must end there.
  device().fail_request = 5;
  uint8_t data[2] = {0, 0};
  EXPECT_EQ(TKM_errDeviceExceptionBase + 4, UpdateFlashPage(bench_.handle(), kKey, kPage, 2, data));
  EXPECT_EQ(6u, device().requests.size());
  EXPECT_EQ(0xFF, flash()[kPage]);
}

}  // namespace
}  // namespace z5
