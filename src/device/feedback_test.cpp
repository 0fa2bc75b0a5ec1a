/*
 * Drives FeedbackTransaction against a scripted Z5 and checks both sides of the exchange: the raw
 * request the device received and the values decoded into the items. A test prepares the device's
 * registers, builds items with MakeRegItem, fills the write buffers, runs the exchange and then
 * inspects device().requests. That list grows with every request, so tests that count requests per
 * case clear it first. The tests of RegItem and of the encode and decode functions at the end need
 * no device.
 */
#include "device/feedback.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::DeviceBench;
using Bytes = std::vector<uint8_t>;

// The frame as the device received it, from byte 2 on (the library numbers its transactions
// itself in bytes 0-1).
Bytes AfterTransactionId(const testing_support::ScriptedZ5::Request& r) {
  // The result therefore starts with the protocol id (two zeros), followed by the two length
  // bytes, the unit id and the function code 76.
  return Bytes(r.bytes.begin() + 2, r.bytes.end());
}

// GoogleTest builds a new fixture for each test, so registers and recorded requests do not carry
// over from one test to another.
class FeedbackTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with a handle that
  // failed to open.
  void SetUp() override { ASSERT_EQ(0, bench_.open_result()); }
  DeviceBench bench_;
  testing_support::ScriptedZ5& device() { return bench_.device(); }
};

TEST_F(FeedbackTest, EmptyTransactionSendsTheBareHeader) {
  // A null array is allowed with n = 0, because the item loops never run.
  EXPECT_EQ(0, FeedbackTransaction(nullptr, bench_.handle(), 0));
  ASSERT_EQ(1u, device().requests.size());
  // The length field counts the bytes after itself: cursor 8 - 6 = 2, the unit id and the function
  // code.
  EXPECT_EQ((Bytes{0, 0, 0, 2, 0, 76}), AfterTransactionId(device().requests[0]));
}

TEST_F(FeedbackTest, WriteItemsAreEncodedByValueType) {
  struct Case {
    const char* what;
    int type;
    int count;
    void (*fill)(RegItem*);
    Bytes data;
  };
  const Case cases[] = {
      {"bytes",
       kBytes,
       2,
       [](RegItem* i) { std::memcpy(i->bytes(), "\x01\x02\x03\x04", 4); },
       {1, 2, 3, 4}},
      {"uint16",
       kUint16,
       2,
       [](RegItem* i) {
         // The values are stored in the host's byte order; the expected bytes show that encoding
         // puts the high byte first on any host.
         i->u16()[0] = 0x1234;
         i->u16()[1] = 0x0001;
       },
       {0x12, 0x34, 0x00, 0x01}},
      {"uint32",
       kUint32,
       4,
       [](RegItem* i) {
         i->u32()[0] = 0x12345678;
         i->u32()[1] = 0xFFFE0001;
       },
       {0x12, 0x34, 0x56, 0x78, 0xFF, 0xFE, 0x00, 0x01}},
      {"float32",
       kFloat32,
       4,
       [](RegItem* i) {
         // 1.0f has the bits 0x3F800000 and -2.5f has 0xC0200000, each sent most significant byte
         // first.
         i->f32()[0] = 1.0f;
         i->f32()[1] = -2.5f;
       },
       {0x3F, 0x80, 0x00, 0x00, 0xC0, 0x20, 0x00, 0x00}},
      {"none", kNone, 2, [](RegItem* i) { std::memset(i->bytes(), 0xAA, 4); }, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Without this the check for exactly one request would fail from the second case on.
    device().requests.clear();
    RegItem item;
    MakeRegItem(&item, kRegWrite, 0x1234, c.count, c.type);
    // Filling has to follow MakeRegItem, which replaces the buffer with a zeroed one.
    c.fill(&item);
    ASSERT_EQ(0, FeedbackTransaction(&item, bench_.handle(), 1)) << c.what;
    ASSERT_EQ(1u, device().requests.size());
    // The length is 2 for unit id and function, 4 for the entry, plus the data: 10 for two
    // registers, 14 for four. The entry is 1 for a write, the address in two bytes and the
    // register count.
    Bytes expected = {0,    0,
                      0,    static_cast<uint8_t>(2 + 4 + c.data.size()),
                      0,    76,
                      1,    0x12,
                      0x34, static_cast<uint8_t>(c.count)};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(expected, AfterTransactionId(device().requests[0])) << c.what;
  }
}

TEST_F(FeedbackTest, ReadItemsAreDecodedByValueType) {
  // 2950 is 0x0B86, so losing either byte would show. Registers 300 and 301 together hold the bits
  // of 1.0f.
  device().registers = {{100, 2950},   {101, 0x0102}, {200, 0x1234}, {201, 0x5678},
                        {300, 0x3F80}, {301, 0x0000}, {400, 0xBEEF}, {401, 0x0042}};
  RegItem items[6];
  MakeRegItem(&items[0], kRegRead, 100, 1, kUint16);
  MakeRegItem(&items[1], kRegRead, 101, 1, kBytes);
  MakeRegItem(&items[2], kRegRead, 200, 2, kUint32);
  MakeRegItem(&items[3], kRegRead, 300, 2, kFloat32);
  MakeRegItem(&items[4], kRegRead, 400, 1, kNone);
  MakeRegItem(&items[5], kRegRead, 401, 1, kUint16);
  // A marker in the kNone item's buffer: decoding must leave it alone yet step over the two bytes
  // the device sends for it.
  items[4].u16()[0] = 0x7777;
  ASSERT_EQ(0, FeedbackTransaction(items, bench_.handle(), 6));
  EXPECT_EQ(2950, items[0].u16()[0]);  // both bytes count
  EXPECT_EQ(0x01, items[1].bytes()[0]);
  EXPECT_EQ(0x02, items[1].bytes()[1]);
  EXPECT_EQ(0x12345678u, items[2].u32()[0]);
  EXPECT_EQ(1.0f, items[3].f32()[0]);
  EXPECT_EQ(0x7777, items[4].u16()[0]);  // nothing copied for a none item
  EXPECT_EQ(0x0042, items[5].u16()[0]);  // ... and the next item still finds its own data

  ASSERT_EQ(1u, device().requests.size());
  // Length 26 is 2 + 6 x 4, since read items send an entry but no data. Each entry starts with 0
  // for a read; address 300 appears as 1, 44.
  EXPECT_EQ((Bytes{0, 0,   0, 26, 0, 76, 0, 0, 100, 1,   0, 0, 101, 1,   0,
                   0, 200, 2, 0,  1, 44, 2, 0, 1,   144, 1, 0, 1,   145, 1}),
            AfterTransactionId(device().requests[0]));
}

TEST_F(FeedbackTest, ReadAfterWriteFindsItsDataFirst) {
  // The response holds data for read items only, so the write at the front must not move the
  // decoding cursor: register 61000 is found right after the header. The last item reads back what
  // the first wrote, which also shows that the device works through the items in order.
  device().registers[61000] = 0xABCD;
  RegItem items[3];
  MakeRegItem(&items[0], kRegWrite, 5000, 2, kUint32);
  items[0].u32()[0] = 0xCAFEF00D;
  MakeRegItem(&items[1], kRegRead, 61000, 1, kUint16);
  MakeRegItem(&items[2], kRegRead, 5000, 2, kUint32);
  ASSERT_EQ(0, FeedbackTransaction(items, bench_.handle(), 3));
  EXPECT_EQ(0xABCD, items[1].u16()[0]);
  EXPECT_EQ(0xCAFEF00Du, items[2].u32()[0]);
}

TEST_F(FeedbackTest, LibraryErrorLeavesReadBuffersAlone) {
  device().registers[10] = 0x1111;
  RegItem items[2];
  MakeRegItem(&items[0], kRegWrite, 20, 1, kUint16);
  items[0].u16()[0] = 5;
  MakeRegItem(&items[1], kRegRead, 10, 1, kUint16);
  items[1].u16()[0] = 0x5A5A;
  device().fail_request = 0;
  // The device's exception 4 comes back added to the base. FeedbackTransaction returns before
  // decoding, so the marker 0x5A5A survives.
  EXPECT_EQ(TKM_errDeviceExceptionBase + 4, FeedbackTransaction(items, bench_.handle(), 2));
  EXPECT_EQ(0x5A5A, items[1].u16()[0]);

  EXPECT_EQ(TKM_errBadHandle, FeedbackTransaction(items, bench_.handle() + 100, 2));
  EXPECT_EQ(0x5A5A, items[1].u16()[0]);
}

TEST_F(FeedbackTest, FramesThatWouldNotFitAreRefusedUnsent) {
  struct Case {
    const char* what;
    int direction;
    std::vector<int> counts;
    int result;
  };
  // A write item adds 4 + 2 x count bytes to the request; a read item adds 4 to the request and 2
  // x count to the response. That is why the two directions reach the limit at different counts.
  // One register more makes 1538 bytes in both.
  const Case cases[] = {
      // 8 + (4 + 510) + (4 + 510) + (4 + 496) = 1536 bytes of request.
      {"request at the limit", kRegWrite, {255, 255, 248}, 0},
      {"request one register over", kRegWrite, {255, 255, 249}, kErrFrameTooLarge},
      // 8 + 510 + 510 + 508 = 1536 bytes of response.
      {"response at the limit", kRegRead, {255, 255, 254}, 0},
      {"response one register over", kRegRead, {255, 255, 255}, kErrFrameTooLarge},
  };
  for (const Case& c : cases) {
    device().requests.clear();
    std::vector<RegItem> items(c.counts.size());
    for (size_t k = 0; k < items.size(); ++k) {
      // Starting addresses 300 apart keep spans of up to 255 registers from overlapping.
      MakeRegItem(&items[k], c.direction, 1000 + 300 * static_cast<int>(k), c.counts[k], kBytes);
    }
    EXPECT_EQ(c.result,
              FeedbackTransaction(items.data(), bench_.handle(), static_cast<int>(items.size())))
        << c.what;
    // The result code alone would not show whether the frame was refused before or after sending;
    // the request count does.
    EXPECT_EQ(c.result == 0 ? 1u : 0u, device().requests.size()) << c.what;
  }
}

TEST_F(FeedbackTest, OddCountThirtyTwoBitItemsKeepTheFollowingItemsInStep) {
  device().registers = {{200, 0x1122}, {201, 0x3344}, {202, 0x5566}, {300, 0x0BAD}};
  RegItem reads[2];
  // Three registers hold one whole 32-bit value, as 3 / 2 = 1. The cursor must still advance 6
  // bytes, not 4, or the second item would read 0x5566.
  MakeRegItem(&reads[0], kRegRead, 200, 3, kUint32);
  MakeRegItem(&reads[1], kRegRead, 300, 1, kUint16);
  ASSERT_EQ(0, FeedbackTransaction(reads, bench_.handle(), 2));
  EXPECT_EQ(0x11223344u, reads[0].u32()[0]);
  EXPECT_EQ(0x0BAD, reads[1].u16()[0]);  // found past all three registers of the first item

  device().requests.clear();
  RegItem writes[2];
  MakeRegItem(&writes[0], kRegWrite, 400, 3, kFloat32);
  writes[0].f32()[0] = 1.0f;
  MakeRegItem(&writes[1], kRegWrite, 500, 1, kUint16);
  writes[1].u16()[0] = 0xABCD;
  ASSERT_EQ(0, FeedbackTransaction(writes, bench_.handle(), 2));
  ASSERT_EQ(1u, device().requests.size());
  const std::vector<testing_support::ScriptedZ5::Item>& e = device().requests[0].entries;
  ASSERT_EQ(2u, e.size());
  // Only the first four bytes are encoded; the third register goes out as the zeros the frame was
  // cleared to.
  EXPECT_EQ((Bytes{0x3F, 0x80, 0, 0, 0, 0}), e[0].data);
  EXPECT_EQ(500, e[1].address);
  EXPECT_EQ((Bytes{0xAB, 0xCD}), e[1].data);
}

TEST_F(FeedbackTest, ItemsTheFrameCannotCarryAreRefusedUnsent) {
  struct Case {
    const char* what;
    int direction;
    int count;
    int result;
  };
  // The entry has one byte for the count, so 256 would be sent as 0 and -1 as 255, and the
  // response would no longer match the items.
  const Case cases[] = {
      {"read of 255 registers", kRegRead, 255, 0},
      {"read of 256 registers", kRegRead, 256, kErrBadItem},
      {"write of 256 registers", kRegWrite, 256, kErrBadItem},
      {"negative count", kRegRead, -1, kErrBadItem},
      {"direction 0", 0, 1, kErrBadItem},
      {"direction 3", 3, 1, kErrBadItem},
  };
  for (const Case& c : cases) {
    device().requests.clear();
    RegItem item;
    // MakeRegItem accepts these values unchecked, giving a negative count an empty buffer; the
    // refusal is left to FeedbackTransaction.
    MakeRegItem(&item, c.direction, 1000, c.count, kBytes);
    EXPECT_EQ(c.result, FeedbackTransaction(&item, bench_.handle(), 1)) << c.what;
    EXPECT_EQ(c.result == 0 ? 1u : 0u, device().requests.size()) << c.what;
  }
}

TEST_F(FeedbackTest, UnknownValueTypeIsRefused) {
  RegItem item;
  // Type 5 is the first value above the known range; -1, used further down, is the first below it.
  MakeRegItem(&item, kRegWrite, 7, 2, 5);
  uint8_t buffer[16] = {};
  int cursor = 8;
  EXPECT_EQ(kErrBadValueType, EncodeWriteData(&item, buffer, &cursor));
  EXPECT_EQ(8, cursor);
  EXPECT_EQ(kErrBadValueType, DecodeReadData(&item, buffer, &cursor));
  EXPECT_EQ(8, cursor);
  item.type = -1;
  // The type is checked while the frame is being sized, before anything is sent.
  EXPECT_EQ(kErrBadValueType, FeedbackTransaction(&item, bench_.handle(), 1));
  EXPECT_TRUE(device().requests.empty());
}

TEST(RegItemTest, MakeAndResetGiveFreshZeroedBuffers) {
  RegItem item;
  MakeRegItem(&item, kRegWrite, 61830, 18, kBytes);
  EXPECT_EQ(kRegWrite, item.direction);
  EXPECT_EQ(61830, item.address);
  EXPECT_EQ(18, item.count);
  EXPECT_EQ(kBytes, item.type);
  ASSERT_EQ(36u, item.buffer_bytes());
  // Storage is counted in 4-byte words and rounded up: 36 bytes take 9 words, and the 6 bytes
  // after the reset take 2.
  ASSERT_GE(item.storage.size() * 4, 36u);
  // Non-zero bytes make sure the zeros checked after the reset come from ResetRegItem and not from
  // the first allocation.
  std::memset(item.bytes(), 0xEE, 36);
  ResetRegItem(&item, 61812, 3, kUint16);
  EXPECT_EQ(kRegRead, item.direction);
  EXPECT_EQ(61812, item.address);
  EXPECT_EQ(3, item.count);
  EXPECT_EQ(kUint16, item.type);
  ASSERT_GE(item.storage.size() * 4, 6u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(0, item.u16()[k]);
}

TEST(CodecTest, CursorAdvancesByTheItemsBytes) {
  uint8_t buffer[32] = {};
  // Four registers are 8 bytes, so the cursor goes from 12 to 20 for every type, kNone included,
  // although that one copies nothing.
  for (int type : {kBytes, kUint16, kUint32, kFloat32, kNone}) {
    RegItem item;
    MakeRegItem(&item, kRegWrite, 1, 4, type);
    int cursor = 12;
    EXPECT_EQ(0, EncodeWriteData(&item, buffer, &cursor));
    EXPECT_EQ(20, cursor) << type;
    cursor = 12;
    EXPECT_EQ(0, DecodeReadData(&item, buffer, &cursor));
    EXPECT_EQ(20, cursor) << type;
  }
}

}  // namespace
}  // namespace z5
