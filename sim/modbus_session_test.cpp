/*
 * Drives a ModbusSession on a Z5Device and compares whole response frames byte for byte. Frame
 * builds both the requests and the expected replies with one transaction and unit number, so each
 * such comparison also checks that the header is echoed. The device clock is a member that a test
 * moves by hand. Tests that need a connection of their own, for a closed stream or after a
 * restart, open a fresh session on the same device.
 */
#include "sim/modbus_session.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// MBAP header with transaction 0x1234, unit 7, for a PDU.
std::string Frame(const std::string& pdu) {
  const size_t length = pdu.size() + 1;
  return Bytes({0x12, 0x34, 0, 0, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF),
                7}) +
         pdu;
}

class SessionTest : public ::testing::Test {
 protected:
  // The clock lambda reads now_ through this, so moving now_ moves the device's time.
  SessionTest()
      : device_(
            Scenario(), [this] { return now_; }, 0),
        session_(&device_, Interface::kUsb) {}

  // Feeds the bytes; the response, and whether the connection stays open.
  std::string Send(const std::string& bytes, bool* open = nullptr) {
    std::string out;
    const bool stays =
        session_.OnBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out);
    if (open != nullptr) *open = stays;
    return out;
  }

  // The order of these members matters: the device needs the clock, and the session reads the
  // device's epoch in its constructor.
  uint64_t now_ = 0;
  Z5Device device_;
  ModbusSession session_;
};

TEST_F(SessionTest, FeedbackFrameExecutesItemsInOrderAndReturnsReadData) {
  // write 30014 <- 1.0f, read 30014 (2), read 60050 (1)
  const std::string pdu =
      Bytes({76, 1, 0x75, 0x3E, 2, 0x3F, 0x80, 0, 0, 0, 0x75, 0x3E, 2, 0, 0xEA, 0x92, 1});
  // 2950 is 0x0B86, the last two bytes of the reply. The four before it are the 1.0f that the
  // first entry wrote, which shows that the read ran after the write.
  device_.SetReg(60050, 2950);
  EXPECT_EQ(Send(Frame(pdu)), Frame(Bytes({76, 0x3F, 0x80, 0, 0, 0x0B, 0x86})));
}

TEST_F(SessionTest, EmptyFeedbackFrameAndStandardFunctions) {
  // With no entries the loop in Feedback has nothing to do and the reply is the bare function
  // code.
  EXPECT_EQ(Send(Frame(Bytes({76}))), Frame(Bytes({76})));
  // Function 3 and 4 read the product ID 7.0f.
  for (int f : {3, 4}) {
    // 0xEA60 is register 60000, 4 is the byte count of two registers, and 0x40E00000 is 7.0f.
    EXPECT_EQ(Send(Frame(Bytes({f, 0xEA, 0x60, 0, 2}))), Frame(Bytes({f, 4, 0x40, 0xE0, 0, 0})));
  }
  // Function 6 writes one register and echoes; function 16 writes two and echoes the count.
  EXPECT_EQ(Send(Frame(Bytes({6, 0x07, 0xD5, 0, 1}))), Frame(Bytes({6, 0x07, 0xD5, 0, 1})));
  // 0x07D5 is register 2005.
  EXPECT_EQ(device_.Reg(2005), 1);
  EXPECT_EQ(Send(Frame(Bytes({16, 0x75, 0x3E, 0, 2, 4, 0x40, 0x80, 0, 0}))),
            Frame(Bytes({16, 0x75, 0x3E, 0, 2})));
  // 0x753E is register 30014, and 0x40800000 is 4.0f.
  EXPECT_EQ(device_.Float(30014), 4.0f);
}

TEST_F(SessionTest, MalformedRequestsGetExceptionFramesAndTheSessionGoesOn) {
  struct Case {
    const char* what;
    std::string pdu;
    int exception;  // the function | 0x80 byte and the code
  };
  const Case cases[] = {
      {"unknown function", Bytes({43, 0}), 1},
      {"entry that is neither read nor write", Bytes({76, 2, 0xEA, 0x60, 2}), 3},
      {"entry cut short", Bytes({76, 0, 0xEA}), 3},
      {"write shorter than its count", Bytes({76, 1, 0x07, 0xD5, 2, 0, 1}), 3},
      {"count 0", Bytes({76, 0, 0xEA, 0x60, 0}), 3},
      {"register the device does not have", Bytes({76, 0, 0x30, 0x39, 1}), 2},
      {"write to a read-only register", Bytes({76, 1, 0xEA, 0x60, 1, 0, 0}), 2},
      {"function 3 count 0", Bytes({3, 0xEA, 0x60, 0, 0}), 3},
      {"function 3 count 126", Bytes({3, 0xEA, 0x60, 0, 126}), 3},
      {"function 3 with extra byte", Bytes({3, 0xEA, 0x60, 0, 2, 0}), 3},
      {"function 16 byte count mismatch", Bytes({16, 0x75, 0x3E, 0, 2, 3, 0, 0, 0}), 3},
  };
  // One session takes every case in turn, so a case that upset the framing would also spoil the
  // ones after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool open = false;
    const std::string reply = Send(Frame(c.pdu), &open);
    EXPECT_TRUE(open);
    EXPECT_EQ(reply, Frame(Bytes({static_cast<uint8_t>(c.pdu[0]) | 0x80, c.exception})));
  }
  // A response that would not fit 1536 bytes: 7 reads of 255 registers of the name range.
  std::string big = Bytes({76});
  // Seven such reads would need 8 + 7 x 510 = 3578 bytes.
  for (int i = 0; i < 7; ++i) big += Bytes({0, 0xEA, 0x60, 255});
  EXPECT_EQ(Send(Frame(big)), Frame(Bytes({76 | 0x80, 3})));
  EXPECT_EQ(Send(Frame(Bytes({3, 0xEA, 0x60, 0, 2}))), Frame(Bytes({3, 4, 0x40, 0xE0, 0, 0})));
}

TEST_F(SessionTest, FramesSplitAndJoinedInTheStreamAreServedWhole) {
  const std::string one = Frame(Bytes({3, 0xEA, 0x60, 0, 2}));
  const std::string reply = Frame(Bytes({3, 4, 0x40, 0xE0, 0, 0}));
  std::string out;
  // Each byte comes in its own call, so the session has to collect 11 of the 12 bytes without
  // answering.
  for (char c : one.substr(0, one.size() - 1)) out += Send(std::string(1, c));
  EXPECT_EQ(out, "");
  // The missing byte arrives together with two more whole frames, so one call must serve three
  // requests, in order, out of the pending buffer.
  EXPECT_EQ(Send(one.substr(one.size() - 1) + one + one), reply + reply + reply);
}

TEST_F(SessionTest, UnframeableStreamClosesTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each entry has at least 7 bytes, as OnBytes judges nothing shorter than a header. 0x05FB is
  // 1531, one above the longest length accepted.
  const Case cases[] = {
      {"protocol 1", Bytes({0, 1, 0, 1, 0, 2, 0, 3})},
      {"length 1", Bytes({0, 1, 0, 0, 0, 1, 0})},
      {"length above the frame size", Bytes({0, 1, 0, 0, 0x05, 0xFB, 0})},
      {"length 0xFFFF", Bytes({0, 1, 0, 0, 0xFF, 0xFF, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModbusSession fresh(&device_, Interface::kUsb);
    std::string out;
    EXPECT_FALSE(
        fresh.OnBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &out));
    EXPECT_EQ(out, "");
  }
}

TEST_F(SessionTest, RestartAnswersThenDropsAndRefusesTheOldSession) {
  bool open = true;
  // 0xF22A is register 61994; writing zero to its two registers makes the device restart. The
  // reply still comes, and the connection is closed after it.
  const std::string reset = Frame(Bytes({76, 1, 0xF2, 0x2A, 2, 0, 0, 0, 0}));
  EXPECT_EQ(Send(reset, &open), Frame(Bytes({76})));
  EXPECT_FALSE(open);
  // Moves the clock past the restart, so that the refusal below comes from the changed epoch and
  // not from a device that is still restarting.
  now_ += 10000;
  EXPECT_FALSE(device_.restarting());
  EXPECT_EQ(Send(Frame(Bytes({3, 0xEA, 0x60, 0, 2})), &open), "");
  EXPECT_FALSE(open) << "a session from before the restart is dead";
  ModbusSession fresh(&device_, Interface::kUsb);
  std::string out;
  const std::string read = Frame(Bytes({3, 0xEA, 0x60, 0, 2}));
  EXPECT_TRUE(fresh.OnBytes(reinterpret_cast<const uint8_t*>(read.data()), read.size(), &out));
  EXPECT_EQ(out, Frame(Bytes({3, 4, 0x40, 0xE0, 0, 0})));
}

}  // namespace
}  // namespace sim
