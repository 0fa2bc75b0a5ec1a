/*
 * Drives the TKM_* functions from open to close against a scripted device inside a FakeEnv. Each
 * accepted connection gets its own ScriptedDevice, but they all share one DeviceScript, which
 * records the requests and holds the answer function that a test swaps between exchanges. Waiting
 * moves only the FakeEnv's clock, so the tests can demand exact milliseconds, and the count of
 * accepted connections shows whether the library reconnected. The library's handles and log
 * settings are global to the process, so they are reset around each test.
 */
#include "tkm/tkm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_env.h"

namespace {

using z5::FakeEnv;
using z5::StreamPeer;

constexpr char kHost[] = "127.0.0.1";
constexpr int kPort = 5020;

// Takes ints so that values above 127 can be listed without a narrowing error; zero bytes are kept
// because the string is built by push_back and not from a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Everything the device saw and how it answers.
struct DeviceScript {
  // Given the request as it arrived, returns the reply bytes; *keep_open false closes after.
  std::function<std::string(const std::string& request, bool* keep_open)> answer;
  // Gains one entry per OnReceive call and spans reconnects, so its size tells how often a request
  // reached the device.
  std::vector<std::string> requests;
};

// The device's end of one connection. It only borrows the script, which must outlive it, and keeps
// no state of its own, so a reconnect carries on with the same script.
class ScriptedDevice : public StreamPeer {
 public:
  explicit ScriptedDevice(DeviceScript* script) : script_(script) {}
  bool OnReceive(const uint8_t* data, size_t n, std::string* reply) override {
    const std::string request(reinterpret_cast<const char*>(data), n);
    script_->requests.push_back(request);
    // Stays true unless the answer function clears it, so answers that ignore the pointer leave
    // the stream open.
    bool keep_open = true;
    *reply = script_->answer(request, &keep_open);
    return keep_open;
  }

 private:
  DeviceScript* script_;
};

// The request the station sends most: a write of one uint32 then a read of two registers.
// Caller's transaction number 0xABCD, to show that it comes back.
std::vector<uint8_t> WriteThenReadRequest() {
  // The library takes the buffer to be this large whatever the request's size; the zeros after the
  // request make stray writes visible.
  std::vector<uint8_t> frame(TKM_FRAME_BUFFER_SIZE, 0);
  // The length field is 14: unit and function (2), the write entry with its data (4 + 4) and the
  // read entry (4).
  const std::string head = Bytes({0xAB,
                                  0xCD,
                                  0,
                                  0,
                                  0,
                                  14,
                                  0,
                                  76,
                                  /* write 2 registers at 30014 */ 1,
                                  0x75,
                                  0x3E,
                                  2,
                                  0x12,
                                  0x34,
                                  0x56,
                                  0x78,
                                  /* read 2 registers at 2005 */ 0,
                                  0x07,
                                  0xD5,
                                  2});
  std::memcpy(frame.data(), head.data(), head.size());
  return frame;
}
// 6 bytes up to the end of the length field plus the 14 it announces.
constexpr size_t kRequestSize = 20;

// The device's good answer to WriteThenReadRequest, with the transaction number it received.
std::string GoodReply(const std::string& request) {
  // Length 6 is unit, function and 2 registers x 2 bytes. The frame is 12 bytes long, just the 8 +
  // 4 that InspectRequest derives for this request.
  return request.substr(0, 2) + Bytes({0, 0, 0, 6, 0, 76, 0xDE, 0xAD, 0xBE, 0xEF});
}

// Common set-up: a USB endpoint setting, a listener on it and a device that answers well. Tests
// change script_.answer or the settings from there.
class TkmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test may have left in the process-wide library: open handles, log
    // mode and log level.
    tkm::ResetLibraryForTesting();
    env_.SetSetting("TKM_USB_ENDPOINT", std::string(kHost) + ":" + std::to_string(kPort));
    script_.answer = [](const std::string& request, bool*) { return GoodReply(request); };
    Serve(kHost, kPort);
  }
  // Runs before the members are destroyed, so the handles close their sockets while env_ still
  // exists.
  void TearDown() override { tkm::ResetLibraryForTesting(); }

  void Serve(const std::string& host, int port) {
    // The factory runs for each new connection and hands every device the same script_.
    env_.Listen(host, port, [this] { return std::make_unique<ScriptedDevice>(&script_); });
  }

  int OpenUsb() {
    // TKM_OpenS writes the handle only on success, so after a failed open this stays 0, which is
    // not an open handle.
    handle_ = 0;
    return TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle_);
  }

  int Exchange(std::vector<uint8_t>* frame) {
    // Starts at -1 so that the check below proves the library stored 0, which it does before any
    // other test of its arguments, on failures too.
    int error_address = -1;
    const int rc = TKM_MBFBComm(handle_, 0, frame->data(), &error_address);
    EXPECT_EQ(error_address, 0);
    return rc;
  }

  // The open itself counts as one, so 2 means that the library reconnected once.
  int Accepted() const { return env_.ConnectionsAccepted(kHost, kPort); }

  FakeEnv env_;
  // Declared after env_, so it is destroyed first and never refers to an Env that is gone.
  z5::ScopedEnv scoped_{&env_};
  DeviceScript script_;
  int handle_ = 0;
};

// Follows one exchange through both directions: what the device received, then what the caller's
// buffer holds.
TEST_F(TkmTest, GoodExchangeIsByteExactBothWays) {
  ASSERT_EQ(OpenUsb(), 0);
  EXPECT_GT(handle_, 0);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  ASSERT_EQ(Exchange(&frame), 0);

  ASSERT_EQ(script_.requests.size(), 1u);
  const std::string& wire = script_.requests[0];
  ASSERT_EQ(wire.size(), kRequestSize);
  // Our own transaction number on the wire; the rest exactly as the caller built it.
  EXPECT_NE(wire.substr(0, 2), Bytes({0xAB, 0xCD}));
  // Built afresh, because the exchange has overwritten frame with the response.
  const std::vector<uint8_t> request = WriteThenReadRequest();
  EXPECT_EQ(wire.substr(2),
            std::string(reinterpret_cast<const char*>(request.data()) + 2, kRequestSize - 2));

  // The answer takes 12 of the request's 20 bytes; the other 8 must have been cleared, or old
  // request data would look like part of the response.
  const std::string expected =
      Bytes({0xAB, 0xCD, 0, 0, 0, 6, 0, 76, 0xDE, 0xAD, 0xBE, 0xEF}) + std::string(8, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.data()), kRequestSize), expected);
  // The clock has not moved: a good exchange neither sleeps nor waits out a receive.
  EXPECT_EQ(env_.NowMs(), 0u);
}

// The caller sends the same number 0xABCD three times, so the differences seen on the wire come
// from the connection's own counter. All three run on the stream that the open made.
TEST_F(TkmTest, EachExchangeCarriesANewTransactionNumber) {
  ASSERT_EQ(OpenUsb(), 0);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> frame = WriteThenReadRequest();
    ASSERT_EQ(Exchange(&frame), 0);
  }
  ASSERT_EQ(script_.requests.size(), 3u);
  EXPECT_NE(script_.requests[0].substr(0, 2), script_.requests[1].substr(0, 2));
  EXPECT_NE(script_.requests[1].substr(0, 2), script_.requests[2].substr(0, 2));
  EXPECT_EQ(Accepted(), 1);
}

// The smallest frame: with length 2 the request is 8 bytes and has no entries, so the entry walk
// ends at once and the expected response is 8 bytes too.
TEST_F(TkmTest, EmptyRequestGetsEmptyResponse) {
  ASSERT_EQ(OpenUsb(), 0);
  std::vector<uint8_t> frame(TKM_FRAME_BUFFER_SIZE, 0);
  frame[5] = 2;
  frame[7] = 76;
  script_.answer = [](const std::string& request, bool*) {
    return request.substr(0, 2) + Bytes({0, 0, 0, 2, 0, 76});
  };
  ASSERT_EQ(Exchange(&frame), 0);
  EXPECT_EQ(script_.requests.at(0).size(), 8u);
}

// One faulty or exceptional reply, the code it must produce, and whether the stream may be used
// again afterwards.
struct BadReplyCase {
  const char* name;
  std::function<std::string(const std::string& request)> reply;
  int expected;
  bool keeps_connection;
};

class TkmBadReplyTest : public TkmTest, public ::testing::WithParamInterface<BadReplyCase> {};

// Runs for each BadReplyCase. The first exchange gets the case's reply, the second a good one,
// which shows that the handle recovers.
TEST_P(TkmBadReplyTest, IsRejectedAndTheCallersBufferIsUntouched) {
  ASSERT_EQ(OpenUsb(), 0);
  script_.answer = [](const std::string& request, bool*) { return GetParam().reply(request); };
  std::vector<uint8_t> frame = WriteThenReadRequest();
  // A copy of all 1536 bytes, so that a partial write anywhere in the buffer would be noticed.
  const std::vector<uint8_t> before = frame;
  EXPECT_EQ(Exchange(&frame), GetParam().expected);
  EXPECT_EQ(frame, before);

  // The next exchange works, on the same connection only where the stream stayed in step.
  script_.answer = [](const std::string& request, bool*) { return GoodReply(request); };
  frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), 0);
  // 1 means the second exchange used the stream of the open, 2 that the first one dropped it.
  EXPECT_EQ(Accepted(), GetParam().keeps_connection ? 1 : 2);
}

// Echoes the transaction number, so that a reply passes that check and fails only at the one its
// case is about.
std::string Tid(const std::string& request) { return request.substr(0, 2); }

// Only a well-formed exception with nothing after it keeps the connection. Each other reply leaves
// it open whether the next bytes would start a new frame, so the stream is replaced.
INSTANTIATE_TEST_SUITE_P(
    Replies, TkmBadReplyTest,
    ::testing::Values(
        BadReplyCase{"ShortData",
                     [](const std::string& r) {
                       // A consistent frame of 6 + 4 = 10 bytes, but two registers need 12.
                       return Tid(r) + Bytes({0, 0, 0, 4, 0, 76, 0xDE, 0xAD});
                     },
                     TKM_errMalformedResponse, false},
        BadReplyCase{"LongData",
                     [](const std::string& r) {
                       // 6 + 8 = 14 bytes. The first receive asks for 12 and the rest follows once
                       // the header is known; the exact-size check then refuses it.
                       return Tid(r) + Bytes({0, 0, 0, 8, 0, 76, 1, 2, 3, 4, 5, 6});
                     },
                     TKM_errMalformedResponse, false},
        BadReplyCase{"WrongTransaction",
                     [](const std::string& r) {
                       std::string reply = GoodReply(r);
                       // The frame is right in all but its number, as a late answer to another
                       // request would be.
                       reply[1] = static_cast<char>(reply[1] + 1);
                       return reply;
                     },
                     TKM_errMismatchedResponse, false},
        BadReplyCase{"ProtocolNotModbus",
                     [](const std::string& r) {
                       std::string reply = GoodReply(r);
                       // The low byte of the protocol field, which must be 0.
                       reply[3] = 1;
                       return reply;
                     },
                     TKM_errMalformedResponse, false},
        BadReplyCase{"OtherUnit",
                     [](const std::string& r) {
                       std::string reply = GoodReply(r);
                       // The request went to unit 0, so an answer from unit 5 is malformed.
                       reply[6] = 5;
                       return reply;
                     },
                     TKM_errMalformedResponse, false},
        BadReplyCase{"OtherFunction",
                     [](const std::string& r) {
                       std::string reply = GoodReply(r);
                       // Neither 76 nor 76 with the exception flag, so it counts as the answer to
                       // some other request.
                       reply[7] = 3;
                       return reply;
                     },
                     TKM_errMismatchedResponse, false},
        BadReplyCase{"IllegalDataAddress",
                     [](const std::string& r) {
                       // 0xCC is 76 | 0x80. Length 3 makes the 9 bytes of an exception frame, and
                       // code 2 comes back as 1240 + 2 = 1242.
                       return Tid(r) + Bytes({0, 0, 0, 3, 0, 0xCC, 2});
                     },
                     TKM_errDeviceExceptionBase + 2, true},
        BadReplyCase{"DeviceFailure",
                     [](const std::string& r) {
                       // Same form with code 4, reported as 1244.
                       return Tid(r) + Bytes({0, 0, 0, 3, 0, 0xCC, 4});
                     },
                     TKM_errDeviceExceptionBase + 4, true},
        BadReplyCase{"ExceptionWithoutCode",
                     [](const std::string& r) {
                       // Code 0 would give 1240, which names no exception, so the frame is refused
                       // as malformed.
                       return Tid(r) + Bytes({0, 0, 0, 3, 0, 0xCC, 0});
                     },
                     TKM_errMalformedResponse, false},
        BadReplyCase{"ExceptionThenStrayBytes",
                     [](const std::string& r) {
                       // Exactly as many bytes as a good answer: they all come in one piece.
                       return Tid(r) + Bytes({0, 0, 0, 3, 0, 0xCC, 2, 0xDE, 0xAD, 0xBE});
                     },
                     TKM_errDeviceExceptionBase + 2, false},
        BadReplyCase{"ExceptionTooLong",
                     [](const std::string& r) {
                       // Length 4 makes 10 bytes where an exception has 9.
                       return Tid(r) + Bytes({0, 0, 0, 4, 0, 0xCC, 2, 0});
                     },
                     TKM_errMalformedResponse, false},
        BadReplyCase{"LengthZero",
                     [](const std::string& r) {
                       // All 7 header bytes arrive, so the header check refuses the length at once
                       // and there is no wait for more.
                       return Tid(r) + Bytes({0, 0, 0, 0, 0, 76});
                     },
                     TKM_errMalformedResponse, false},
        BadReplyCase{"LengthPastTheBuffer",
                     [](const std::string& r) {
                       // 0x07D0 = 2000 bytes announced, and as many sent.
                       return Tid(r) + Bytes({0, 0, 0x07, 0xD0, 0, 76}) + std::string(2000, 'x');
                     },
                     TKM_errMalformedResponse, false},
        BadReplyCase{"TruncatedThenSilent",
                     [](const std::string& r) {
                       // The header announces 12 bytes and only 9 come. The read loop keeps
                       // waiting for the last 3 until the exchange's time is used up.
                       return Tid(r) + Bytes({0, 0, 0, 6, 0, 76, 0xDE});
                     },
                     TKM_errTimeout, false}),
    [](const ::testing::TestParamInfo<BadReplyCase>& p) { return std::string(p.param.name); });

// The time-out must be spent once, in full, and then end the stream.
TEST_F(TkmTest, SilentDeviceTimesOutAfterExactlyTheTimeout) {
  // Set before the open, because TKM_OpenS reads the time-out once and keeps it in the
  // connection's endpoint.
  env_.SetSetting("TKM_TIMEOUT_MS", "1500");
  ASSERT_EQ(OpenUsb(), 0);
  std::string late;
  script_.answer = [&](const std::string& request, bool*) {
    late = GoodReply(request);
    return std::string();
  };
  std::vector<uint8_t> frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), TKM_errTimeout);
  // The probe for stray bytes before the send waits 0 ms, so all of the 1500 is the wait for the
  // response.
  EXPECT_EQ(env_.NowMs(), 1500u);

  // A reply that comes late cannot be taken for the next exchange's: that runs on a new stream.
  script_.answer = [](const std::string& request, bool*) { return GoodReply(request); };
  frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), 0);
  EXPECT_EQ(Accepted(), 2);
}

TEST_F(TkmTest, DefaultTimeoutIsThreeSeconds) {
  ASSERT_EQ(OpenUsb(), 0);
  // An empty reply with the stream left open: the device received the request and stays silent.
  script_.answer = [](const std::string&, bool*) { return std::string(); };
  std::vector<uint8_t> frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), TKM_errTimeout);
  EXPECT_EQ(env_.NowMs(), 3000u);
}

// A request that was sent is not repeated when the stream closes before its answer, since the
// device may have carried out the write. The caller gets the error, and only the next exchange
// reconnects.
TEST_F(TkmTest, DeviceClosingWithoutAnswerIsConnectionLostThenReconnects) {
  ASSERT_EQ(OpenUsb(), 0);
  script_.answer = [](const std::string&, bool* keep_open) {
    *keep_open = false;
    return std::string();
  };
  std::vector<uint8_t> frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), TKM_errConnectionLost);

  script_.answer = [](const std::string& request, bool*) { return GoodReply(request); };
  frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), 0);
  EXPECT_EQ(Accepted(), 2);
  EXPECT_EQ(env_.NowMs(), 0u);  // the endpoint accepted at once
}

// The good answer to the request with transaction number tid, carrying data d.
std::string AnswerWith(uint16_t tid, int d) {
  // The same value in all four data bytes, so frame[8] tells which answer was accepted.
  return Bytes({tid >> 8, tid & 0xFF, 0, 0, 0, 6, 0, 76, d, d, d, d});
}

// The first receive asks for just the 12 bytes of a good answer, so the extra frame stays unread
// in the stream. The one-byte probe at the start of the second exchange finds it and replaces the
// connection before anything is sent.
TEST_F(TkmTest, StrayBytesBeforeARequestAreNotTakenForItsResponse) {
  ASSERT_EQ(OpenUsb(), 0);
  // The first answer is followed by a frame that would pass for the answer to the next
  // request: our next transaction number, the right length and function.
  int answers = 0;
  script_.answer = [&answers](const std::string& request, bool*) {
    // The casts to uint8_t keep a byte above 127 from being sign-extended when the number is put
    // together.
    const uint16_t tid = static_cast<uint16_t>(static_cast<uint8_t>(request[0]) << 8 |
                                               static_cast<uint8_t>(request[1]));
    ++answers;
    std::string reply = AnswerWith(tid, answers);
    // If this frame were accepted, frame[8] would be 0x66 instead of 2.
    if (answers == 1) reply += AnswerWith(static_cast<uint16_t>(tid + 1), 0x66);
    return reply;
  };
  std::vector<uint8_t> frame = WriteThenReadRequest();
  ASSERT_EQ(Exchange(&frame), 0);
  EXPECT_EQ(frame[8], 1);

  frame = WriteThenReadRequest();
  ASSERT_EQ(Exchange(&frame), 0);
  EXPECT_EQ(frame[8], 2);  // the device's answer to this request, on a new connection
  EXPECT_EQ(Accepted(), 2);
  EXPECT_EQ(script_.requests.size(), 2u);  // each request went out once
}

// With no read items the good answer is 8 bytes, shorter than an exception's 9, so the first
// receive must ask for 9 to take either form in one call.
TEST_F(TkmTest, WriteOnlyRequestTakesAnExceptionOrItsShortAnswer) {
  ASSERT_EQ(OpenUsb(), 0);
  // A write of one register: the good answer is the bare 8-byte header, an exception one more.
  const std::string head = Bytes({0, 1, 0, 0, 0, 8, 0, 76, 1, 0x75, 0x3E, 1, 0x12, 0x34});
  std::vector<uint8_t> frame(TKM_FRAME_BUFFER_SIZE, 0);
  std::memcpy(frame.data(), head.data(), head.size());
  script_.answer = [](const std::string& r, bool*) {
    return Tid(r) + Bytes({0, 0, 0, 3, 0, 0xCC, 3});
  };
  // The exception leaves the buffer as it was, so the same frame can be sent again below without
  // being rebuilt.
  EXPECT_EQ(Exchange(&frame), TKM_errDeviceExceptionBase + 3);
  script_.answer = [](const std::string& r, bool*) { return Tid(r) + Bytes({0, 0, 0, 2, 0, 76}); };
  EXPECT_EQ(Exchange(&frame), 0);
  EXPECT_EQ(frame[5], 2);
  EXPECT_EQ(frame[8], 0);  // the request's bytes past the answer are cleared
  EXPECT_EQ(Accepted(), 1);
}

// The device answers, then restarts: its endpoint refuses connections until it is back.
class TkmRestartTest : public TkmTest {
 protected:
  // Call this after OpenUsb: an open makes a single attempt and would fail while the endpoint
  // refuses. The script's answer closes the stream after each reply, so a test must install
  // another one before the exchange that follows the restart.
  void RestartAfterNextAnswer(uint64_t back_at_ms) {
    back_at_ms_ = back_at_ms;
    script_.answer = [](const std::string& request, bool* keep_open) {
      *keep_open = false;
      return GoodReply(request);
    };
    // Takes over the fixture's endpoint. Returning nullptr refuses the connection, and the time is
    // checked anew at each attempt.
    env_.Listen(kHost, kPort, [this]() -> std::unique_ptr<StreamPeer> {
      if (env_.NowMs() < back_at_ms_) return nullptr;
      return std::make_unique<ScriptedDevice>(&script_);
    });
  }
  // In the FakeEnv's milliseconds. It is a member and not a captured copy, so a test can bring the
  // device back later by changing it.
  uint64_t back_at_ms_ = 0;
};

// The second exchange finds the stream closed and starts reconnecting at 0 ms. Refused attempts
// take no time here, so the eight pauses of 250 ms put the ninth attempt at 2000 ms, just when the
// device accepts.
TEST_F(TkmRestartTest, HandleOutlivesARestartWithinTheBound) {
  ASSERT_EQ(OpenUsb(), 0);
  RestartAfterNextAnswer(2000);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  ASSERT_EQ(Exchange(&frame), 0);  // the answer before the restart still counts

  script_.answer = [](const std::string& request, bool*) { return GoodReply(request); };
  frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), 0);
  EXPECT_EQ(Accepted(), 2);
  EXPECT_EQ(env_.NowMs(), 2000u);  // retried every 250 ms until the device was back
}

// Attempts run from 0 to 3000 ms in steps of 250. The last one starts when the bound is reached,
// still gets a wait of 1 ms, and its failure ends the loop.
TEST_F(TkmRestartTest, GivesUpAfterTheReconnectBound) {
  env_.SetSetting("TKM_RECONNECT_MS", "3000");
  ASSERT_EQ(OpenUsb(), 0);
  // A time the clock does not reach, so the device stays away until back_at_ms_ is changed.
  RestartAfterNextAnswer(UINT64_MAX);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  ASSERT_EQ(Exchange(&frame), 0);
  frame = WriteThenReadRequest();
  const std::vector<uint8_t> before = frame;
  EXPECT_EQ(Exchange(&frame), TKM_errConnectionLost);
  EXPECT_EQ(env_.NowMs(), 3000u);
  // The failure comes before the request is copied or sent, so the caller can try again with the
  // same frame.
  EXPECT_EQ(frame, before);

  // Still the same handle: once the device is back, the next exchange finds it.
  back_at_ms_ = 0;
  script_.answer = [](const std::string& request, bool*) { return GoodReply(request); };
  // The connection holds no socket now, so this exchange skips the probe and goes straight to
  // reconnecting.
  EXPECT_EQ(Exchange(&frame), 0);
}

// TKM_RECONNECT_MS is left unset here, so the bound is the library's default.
TEST_F(TkmRestartTest, DefaultReconnectBoundIsEightSeconds) {
  ASSERT_EQ(OpenUsb(), 0);
  RestartAfterNextAnswer(UINT64_MAX);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  ASSERT_EQ(Exchange(&frame), 0);
  frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), TKM_errConnectionLost);
  EXPECT_EQ(env_.NowMs(), 8000u);
}

// A FakeEnv whose first socket fails its first send, as a stream does whose device went away
// unnoticed (the close was not yet seen when the request went out).
class FirstSendFailsEnv : public FakeEnv {
 public:
  // Wraps each socket that FakeEnv makes. Only the first, which TKM_OpenS connects, is told to
  // fail; the one made by the reconnect works.
  int CreateTcpSocket(std::unique_ptr<z5::Socket>* socket) override {
    std::unique_ptr<z5::Socket> inner;
    FakeEnv::CreateTcpSocket(&inner);
    *socket = std::make_unique<Wrapper>(std::move(inner), sockets_++ == 0);
    return 0;
  }

 private:
  // Owns the real socket and passes every call on to it, apart from the one send that fails.
  class Wrapper : public z5::Socket {
   public:
    Wrapper(std::unique_ptr<z5::Socket> inner, bool fail) : inner_(std::move(inner)), fail_(fail) {}
    int Connect(const std::string& host, int port, int timeout_ms) override {
      return inner_->Connect(host, port, timeout_ms);
    }
    int Send(const void* data, size_t n) override {
      // Fails before the call is forwarded, so the device sees nothing of this request and sending
      // it again cannot carry out a write twice.
      if (fail_) {
        fail_ = false;
        return 32;  // EPIPE
      }
      return inner_->Send(data, n);
    }
    int Receive(void* buffer, size_t capacity, int timeout_ms, size_t* received) override {
      return inner_->Receive(buffer, capacity, timeout_ms, received);
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<z5::Socket> inner_;
    bool fail_;
  };
  int sockets_ = 0;
};

// Works without the TkmTest fixture because it needs its own Env, and so does the fixture's resets
// itself.
TEST(TkmSendTest, FailedSendIsSentOnceMoreOnANewConnection) {
  tkm::ResetLibraryForTesting();
  FirstSendFailsEnv env;
  z5::ScopedEnv scoped(&env);
  DeviceScript script;
  script.answer = [](const std::string& request, bool*) { return GoodReply(request); };
  env.SetSetting("TKM_USB_ENDPOINT", "127.0.0.1:5020");
  env.Listen(kHost, kPort, [&] { return std::make_unique<ScriptedDevice>(&script); });
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  // A null error_address is allowed.
  EXPECT_EQ(TKM_MBFBComm(handle, 0, frame.data(), nullptr), 0);
  EXPECT_EQ(script.requests.size(), 1u);  // the device saw the request once
  // One connection from the open and one from the reconnect after the failed send.
  EXPECT_EQ(env.ConnectionsAccepted(kHost, kPort), 2);
  EXPECT_EQ(frame[8], 0xDE);
  // Must come before env goes out of scope, while the handle's socket still has its Env.
  tkm::ResetLibraryForTesting();
}

// Each refused call changes one thing about a good one. The endpoint setting is read at every
// open, so changing it between calls is enough.
TEST_F(TkmTest, OpeningOverUsb) {
  int h = 0;
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &h), 0);
  EXPECT_EQ(TKM_OpenS("TKM_dtZ4", "TKM_ctUSB", "TKM_idANY", &h), TKM_errInvalidArgument);
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctSerial", "TKM_idANY", &h), TKM_errInvalidArgument);
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "470010001", &h), TKM_errInvalidArgument);

  env_.SetSetting("TKM_USB_ENDPOINT", "127.0.0.1:5021");  // nothing listens there
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &h), TKM_errNoDevice);
  // Without a colon there is no port to parse. That is a wrong argument, whereas a well-formed
  // endpoint where nothing listens is a missing device.
  env_.SetSetting("TKM_USB_ENDPOINT", "127.0.0.1");
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &h), TKM_errInvalidArgument);
  env_.SetSetting("TKM_USB_ENDPOINT", "");
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &h), TKM_errNoDevice);
  env_.ClearSetting("TKM_USB_ENDPOINT");
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &h), TKM_errNoDevice);
  EXPECT_EQ(env_.NowMs(), 0u);  // opening tries once; the caller decides whether to retry
}

// The identifier carries only the address; the port comes from the setting or is 502.
TEST_F(TkmTest, OpeningOverTcpUsesTheTcpPortSetting) {
  // A script of its own, so its request count proves that the frame went to this address and not
  // to the fixture's USB endpoint.
  DeviceScript wifi;
  wifi.answer = [](const std::string& request, bool*) { return GoodReply(request); };
  env_.Listen("127.0.0.3", 502, [&] { return std::make_unique<ScriptedDevice>(&wifi); });
  int h = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", "127.0.0.3", &h), 0);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  EXPECT_EQ(TKM_MBFBComm(h, 0, frame.data(), nullptr), 0);
  EXPECT_EQ(wifi.requests.size(), 1u);
  EXPECT_EQ(TKM_Close(h), 0);

  env_.SetSetting("TKM_TCP_PORT", "1502");
  // The listener is still on 502, so failing here shows that the new port is used.
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", "127.0.0.3", &h), TKM_errNoDevice);
  env_.Listen("127.0.0.3", 1502, [&] { return std::make_unique<ScriptedDevice>(&wifi); });
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", "127.0.0.3", &h), 0);

  for (const char* bad : {"127.0.0", "127.0.0.256", "1.2.3.4.5", "a.b.c.d", "", "1..2.3", "\n",
                          "127.0.0.3 \n", "127.0.0.3\n1", " 127.0.0.3", "127.0.0\n"}) {
    EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", bad, &h), TKM_errInvalidArgument) << bad;
  }
}

// Covers LF, CR LF and a lone CR. The exchange shows that the handle works, not just that the
// address was accepted.
TEST_F(TkmTest, AnAddressFromAConfigurationLineOpensWithItsLineEnd) {
  DeviceScript wifi;
  wifi.answer = [](const std::string& request, bool*) { return GoodReply(request); };
  env_.Listen("127.0.0.3", 502, [&] { return std::make_unique<ScriptedDevice>(&wifi); });
  for (const char* address : {"127.0.0.3\n", "127.0.0.3\r\n", "127.0.0.3\r"}) {
    int h = 0;
    ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", address, &h), 0) << address;
    std::vector<uint8_t> frame = WriteThenReadRequest();
    EXPECT_EQ(TKM_MBFBComm(h, 0, frame.data(), nullptr), 0);
    EXPECT_EQ(TKM_Close(h), 0);
  }
  // One connection per address: each open made its own, and none had to be replaced.
  EXPECT_EQ(env_.ConnectionsAccepted("127.0.0.3", 502), 3);
}

TEST_F(TkmTest, BadHandles) {
  std::vector<uint8_t> frame = WriteThenReadRequest();
  // 0 is never given out, because handles are numbered from 1.
  EXPECT_EQ(TKM_MBFBComm(0, 0, frame.data(), nullptr), TKM_errBadHandle);
  EXPECT_EQ(TKM_MBFBComm(42, 0, frame.data(), nullptr), TKM_errBadHandle);
  EXPECT_EQ(TKM_Close(0), TKM_errBadHandle);
  ASSERT_EQ(OpenUsb(), 0);
  EXPECT_EQ(TKM_Close(handle_), 0);
  // TKM_Close removes the handle from the table, so a second close finds nothing.
  EXPECT_EQ(TKM_Close(handle_), TKM_errBadHandle);
  EXPECT_EQ(TKM_MBFBComm(handle_, 0, frame.data(), nullptr), TKM_errBadHandle);
  // The handle is looked up before the frame is inspected, so none of these calls sent anything.
  EXPECT_TRUE(script_.requests.empty());
}

// Both handles lead to the same endpoint but have separate connections, so closing one must leave
// the other's stream alone.
TEST_F(TkmTest, TwoHandlesAreIndependent) {
  int a = 0;
  int b = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &a), 0);
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(TKM_Close(a), 0);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  EXPECT_EQ(TKM_MBFBComm(b, 0, frame.data(), nullptr), 0);
}

// One way to damage a good request; spoil edits the frame in place.
struct BadRequestCase {
  const char* name;
  std::function<void(std::vector<uint8_t>*)> spoil;
};

class TkmBadRequestTest : public TkmTest, public ::testing::WithParamInterface<BadRequestCase> {};

// The request is inspected before the connection is touched, so a refused one must leave no trace
// at the device.
TEST_P(TkmBadRequestTest, IsRefusedWithoutSending) {
  ASSERT_EQ(OpenUsb(), 0);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  GetParam().spoil(&frame);
  EXPECT_EQ(Exchange(&frame), TKM_errInvalidArgument);
  EXPECT_TRUE(script_.requests.empty());
}

// Writes the length field big-endian into bytes 4 and 5. It does not count the 6 bytes up to its
// own end, so a frame of n bytes has length n - 6.
void SetLength(std::vector<uint8_t>* f, int length) {
  (*f)[4] = static_cast<uint8_t>(length >> 8);
  (*f)[5] = static_cast<uint8_t>(length);
}

// Length 1 gives 7 bytes, one less than a header with its function. 1531 gives 1537, one past the
// buffer. 12 ends the frame at byte 18, only 2 bytes into the read entry that starts at 16. 8 ends
// it at byte 14, where the write entry has 2 of its 4 data bytes.
INSTANTIATE_TEST_SUITE_P(
    Requests, TkmBadRequestTest,
    ::testing::Values(
        BadRequestCase{"LengthTooSmall", [](std::vector<uint8_t>* f) { SetLength(f, 1); }},
        BadRequestCase{"LengthPastTheBuffer", [](std::vector<uint8_t>* f) { SetLength(f, 1531); }},
        BadRequestCase{"LengthCutsAnEntry", [](std::vector<uint8_t>* f) { SetLength(f, 12); }},
        BadRequestCase{"LengthCutsWriteData", [](std::vector<uint8_t>* f) { SetLength(f, 8); }},
        BadRequestCase{"UnknownEntryKind", [](std::vector<uint8_t>* f) { (*f)[8] = 2; }},
        BadRequestCase{"OtherFunction", [](std::vector<uint8_t>* f) { (*f)[7] = 3; }},
        BadRequestCase{"ResponseWouldNotFit",
                       [](std::vector<uint8_t>* f) {
                         // Four reads of 255 registers: 2040 data bytes back.
                         for (int i = 0; i < 4; ++i) {
                           const size_t at = 8 + 4 * static_cast<size_t>(i);
                           (*f)[at] = 0;
                           (*f)[at + 1] = 0;
                           (*f)[at + 2] = 0;
                           (*f)[at + 3] = 255;
                         }
                         // Unit and function plus four 4-byte entries. The request itself fits; it
                         // is the 8 + 2040 bytes of response that do not.
                         SetLength(f, 2 + 16);
                       }}),
    [](const ::testing::TestParamInfo<BadRequestCase>& p) { return std::string(p.param.name); });

// Three reads are enough to make a response of 8 + 1528 = 1536 bytes, which must be accepted and
// copied back whole.
TEST_F(TkmTest, LargestReadFillsTheBufferExactly) {
  // Six reads of 255 registers and one of 4: 8 + 3068 bytes would not fit; 8 + 1528 does.
  ASSERT_EQ(OpenUsb(), 0);
  std::vector<uint8_t> frame(TKM_FRAME_BUFFER_SIZE, 0);
  frame[7] = 76;
  const int counts[] = {255, 255, 254};  // 764 registers = 1528 bytes
  size_t at = 8;
  for (int c : counts) {
    // The kind and address bytes stay 0, which makes each entry a read at address 0.
    frame[at + 3] = static_cast<uint8_t>(c);
    at += 4;
  }
  SetLength(&frame, static_cast<int>(at - 6));
  // The reply's length field 0x05FA is 1530: unit, function and 1528 data bytes.
  script_.answer = [](const std::string& request, bool*) {
    return Tid(request) + Bytes({0, 0, 0x05, 0xFA, 0, 76}) + std::string(1528, '\x5A');
  };
  ASSERT_EQ(Exchange(&frame), 0);
  EXPECT_EQ(frame[TKM_FRAME_BUFFER_SIZE - 1], 0x5A);
}

// The 1536-byte frame buffer at its edge, both ways: the largest request and response the
// library takes, and the smallest it refuses (a request unsent, a reply as malformed). The
// sizes are written out here rather than taken from the library's constant.
TEST_F(TkmTest, FrameBoundsAtTheBufferEdge) {
  struct Entry {
    int kind;  // 1 write, 0 read
    int count;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    // -1 makes the field one too small for the bytes that are there.
    int length_change;  // added to the request's true length field
    int reply_length;   // the reply's length field and as many bytes after the header
    int expected;
  };
  // The limits counted in bytes: a request with 249 registers in its last write is 1538, three
  // reads of 255 give a response of 1538, and a reply length of 1531 means 1537. Where the request
  // is refused, the reply length plays no part.
  const Case cases[] = {
      // 8 + (4 + 510) * 2 + (4 + 496) = 1536 bytes.
      {"largest request", {{1, 255}, {1, 255}, {1, 248}}, 0, 2, 0},
      {"request two bytes past the buffer",
       {{1, 255}, {1, 255}, {1, 249}},
       0,
       2,
       TKM_errInvalidArgument},
      {"smallest request", {}, 0, 2, 0},
      {"request shorter than its header", {}, -1, 2, TKM_errInvalidArgument},
      // 8 + 510 + 510 + 508 = 1536 bytes of response.
      {"largest response", {{0, 255}, {0, 255}, {0, 254}}, 0, 1530, 0},
      {"response two bytes past the buffer",
       {{0, 255}, {0, 255}, {0, 255}},
       0,
       1532,
       TKM_errInvalidArgument},
      {"reply announcing one byte past the buffer",
       {{0, 255}, {0, 255}, {0, 254}},
       0,
       1531,
       TKM_errMalformedResponse},
      {"reply with no function code", {}, 0, 1, TKM_errMalformedResponse},
  };
  // One handle serves all the cases. A malformed reply drops its connection, and the next case
  // that sends reconnects.
  ASSERT_EQ(OpenUsb(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.requests.clear();
    std::vector<uint8_t> frame(1600, 0);  // room for a request past the buffer
    frame[7] = 76;
    size_t at = 8;
    for (const Entry& e : c.entries) {
      frame[at] = static_cast<uint8_t>(e.kind);
      frame[at + 3] = static_cast<uint8_t>(e.count);
      // A write entry is followed by its data in the request; a read entry is not.
      at += 4 + (e.kind == 1 ? 2 * static_cast<size_t>(e.count) : 0);
    }
    SetLength(&frame, static_cast<int>(at) - 6 + c.length_change);
    const int reply_length = c.reply_length;
    script_.answer = [reply_length](const std::string& request, bool*) {
      std::string reply = Tid(request) + Bytes({0, 0, reply_length >> 8, reply_length & 0xFF, 0});
      // With length 1 the reply ends after the 7 header bytes, so the header check has to refuse
      // it without waiting for more.
      if (reply_length >= 1) reply += Bytes({76});
      if (reply_length >= 2) reply += std::string(static_cast<size_t>(reply_length) - 2, 'Z');
      return reply;
    };
    EXPECT_EQ(Exchange(&frame), c.expected);
    // A refused request never reaches the device, while a malformed reply means that the request
    // did.
    EXPECT_EQ(script_.requests.size(), c.expected == TKM_errInvalidArgument ? 0u : 1u);
    if (c.expected == 0 && reply_length > 2) {
      // The last byte of the buffer, filled only if all 1528 data bytes were copied.
      EXPECT_EQ(frame[1535], 'Z');
    }
    EXPECT_EQ(frame[1536], 0) << "nothing past the buffer";
  }
}

// Values are written and read back, then refused ones are tried to show that they change nothing.
TEST_F(TkmTest, LibrarySettings) {
  double value = 0;
  EXPECT_EQ(TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &value), 0);
  EXPECT_DOUBLE_EQ(value, TKM_VERSION);
  EXPECT_EQ(TKM_WriteLibraryConfigS("TKM_LOG_MODE", 2.0), 0);
  EXPECT_EQ(TKM_WriteLibraryConfigS("TKM_LOG_LEVEL", 2.0), 0);
  EXPECT_EQ(TKM_ReadLibraryConfigS("TKM_LOG_MODE", &value), 0);
  EXPECT_DOUBLE_EQ(value, 2.0);
  EXPECT_EQ(TKM_ReadLibraryConfigS("TKM_LOG_LEVEL", &value), 0);
  EXPECT_DOUBLE_EQ(value, 2.0);
  // 7 is a whole number from 0 to 9, but the mode can only be 0 or 2.
  EXPECT_EQ(TKM_WriteLibraryConfigS("TKM_LOG_MODE", 7.0), TKM_errInvalidArgument);
  // 2.5 lies in the range and fails the whole-number test. The others fail the range test, NaN
  // because each comparison with it is false, and so are never converted to int.
  for (double bad : {2.5, -1.0, 10.0, 1e300, -1e300, std::nan(""), HUGE_VAL}) {
    EXPECT_EQ(TKM_WriteLibraryConfigS("TKM_LOG_LEVEL", bad), TKM_errInvalidArgument) << bad;
  }
  EXPECT_EQ(TKM_ReadLibraryConfigS("TKM_LOG_LEVEL", &value), 0);
  EXPECT_DOUBLE_EQ(value, 2.0);  // the refused values left the level alone
  // 2.0 would be a fine value, so it is the name that is refused: the version can be read but not
  // written.
  EXPECT_EQ(TKM_WriteLibraryConfigS("TKM_LIBRARY_VERSION", 2.0), TKM_errInvalidArgument);
  EXPECT_EQ(TKM_ReadLibraryConfigS("TKM_NOTHING", &value), TKM_errInvalidArgument);
}

// The lines for a connected open and a good exchange are of kind 3, above level 2, so the file is
// not even created until the time-out writes an error.
TEST_F(TkmTest, LogFileAtLevelTwoHoldsErrorsAndWarningsOnly) {
  ASSERT_EQ(TKM_WriteLibraryConfigS("TKM_LOG_MODE", 2.0), 0);
  ASSERT_EQ(TKM_WriteLibraryConfigS("TKM_LOG_LEVEL", 2.0), 0);
  ASSERT_EQ(OpenUsb(), 0);
  std::vector<uint8_t> frame = WriteThenReadRequest();
  ASSERT_EQ(Exchange(&frame), 0);
  std::string log;
  EXPECT_FALSE(env_.GetFile("TKM_log.txt", &log));  // a good exchange is not worth a line

  script_.answer = [](const std::string&, bool*) { return std::string(); };
  frame = WriteThenReadRequest();
  ASSERT_EQ(Exchange(&frame), TKM_errTimeout);
  ASSERT_TRUE(env_.GetFile("TKM_log.txt", &log));
  EXPECT_THAT(log, ::testing::HasSubstr("ERROR"));
  EXPECT_THAT(log, ::testing::HasSubstr("127.0.0.1:5020"));
  EXPECT_EQ(log.back(), '\n');
}

TEST_F(TkmTest, LogModeZeroWritesNothing) {
  // At level 3 the failed open below would be logged, so only the mode can be what keeps the file
  // from appearing.
  ASSERT_EQ(TKM_WriteLibraryConfigS("TKM_LOG_LEVEL", 3.0), 0);
  env_.ClearSetting("TKM_USB_ENDPOINT");
  int h = 0;
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &h), TKM_errNoDevice);
  std::string log;
  EXPECT_FALSE(env_.GetFile("TKM_log.txt", &log));
}

// handle_ still holds its old number after the reset, but the library's table is empty, so the
// number no longer leads anywhere.
TEST_F(TkmTest, ResetClosesHandles) {
  ASSERT_EQ(OpenUsb(), 0);
  tkm::ResetLibraryForTesting();
  std::vector<uint8_t> frame = WriteThenReadRequest();
  EXPECT_EQ(Exchange(&frame), TKM_errBadHandle);
}

}  // namespace
