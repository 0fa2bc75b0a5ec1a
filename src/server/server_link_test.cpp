/*
 * Drives the requests of ServerLink against a scripted peer in a fake environment, where replies
 * go in and the exact bytes sent come out through one shared ServerScript, and time-outs are
 * measured on the environment's own clock. A test that needs a working connection to the peer logs
 * in first, which uses up the first scripted reply and puts the login line at requests[0]. Where
 * the timing or the cutting of a reply matters, PiecewiseSocket takes the peer's place in the link
 * and there is no login. The parsing and password functions are also called directly.
 */
#include "server/server_link.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_env.h"
#include "testing/scripted_server_peer.h"

namespace z5 {
namespace {

// Preset into a result so that a value left alone can be told from a written one. Zero would not
// do: "500 0x00" carries a zero that must not reach the caller.
constexpr uint64_t kUntouched = 0xABCDEF;

class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = std::make_shared<ServerScript>();
    ServeScript(&env_, "127.0.0.1", 5001, script_);
    env_.SetSetting("TKTEST_SERVER_PASSWORD", "1234abcd");
  }

  // Logs in (the first scripted reply answers the login).
  int LogIn() { return ServerLogin(&link_, "TKTestZ5", 0.64, 0x1702, 0x1234ABCD); }

  // Members are destroyed in reverse order, so the link and its socket go before env_, which the
  // socket came from. Keep env_ first.
  FakeEnv env_;
  ScopedEnv scoped_{&env_};
  std::shared_ptr<ServerScript> script_;
  ServerLink link_;
};

// Station code and password go out as eight hex digits padded with zeros, the password in upper
// case. The line holds the password, so the console must stay empty.
TEST_F(ServerLinkTest, LoginSendsItsLineToTheDefaultAddress) {
  EXPECT_EQ(LogIn(), 0);
  ASSERT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(script_->requests[0], "ID TKTestZ5 0.64 TKTJ:00001702 PW:1234ABCD\r\n");
  EXPECT_EQ(env_.ConsoleOutput(), "");
}

TEST_F(ServerLinkTest, LoginUsesTheAddressSetting) {
  auto other = std::make_shared<ServerScript>();
  ServeScript(&env_, "10.1.2.3", 6001, other);
  env_.SetSetting("TKTEST_SERVER", "10.1.2.3:6001");
  EXPECT_EQ(ServerLogin(&link_, "TKTestZ5", 0.63, 0x1702, 0x0000000F), 0);
  ASSERT_EQ(other->requests.size(), 1u);
  EXPECT_EQ(other->requests[0], "ID TKTestZ5 0.63 TKTJ:00001702 PW:0000000F\r\n");
  EXPECT_TRUE(script_->requests.empty());
}

// Each case fails before the login line is sent: starting the network layer gives 2, the version
// word 0x0101 gives 1, a port without a listener 3, a malformed address 9104. A host alone is
// malformed too, as port 5001 is not filled in for it.
TEST_F(ServerLinkTest, LoginFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeEnv*)> setup;
    int result;
  } cases[] = {
      {"net layer does not start", [](FakeEnv* e) { e->SetNetStartupResult(10091); }, 2},
      {"net layer offers 1.1", [](FakeEnv* e) { e->SetNetStartupResult(0, 0x0101); }, 1},
      {"nobody listens", [](FakeEnv* e) { e->SetSetting("TKTEST_SERVER", "127.0.0.1:7"); }, 3},
      {"address without port", [](FakeEnv* e) { e->SetSetting("TKTEST_SERVER", "1.2.3.4:"); },
       kServerBadAddress},
      {"port not a number", [](FakeEnv* e) { e->SetSetting("TKTEST_SERVER", "1.2.3.4:x"); },
       kServerBadAddress},
      {"host without any port", [](FakeEnv* e) { e->SetSetting("TKTEST_SERVER", "127.0.0.1"); },
       kServerBadAddress},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    ScopedEnv scoped(&env);
    auto script = std::make_shared<ServerScript>();
    ServeScript(&env, "127.0.0.1", 5001, script);
    c.setup(&env);
    ServerLink link;
    EXPECT_EQ(ServerLogin(&link, "TKTestZ5", 0.64, 0x1702, 1), c.result) << c.name;
    EXPECT_TRUE(script->requests.empty()) << c.name;
  }
}

// A network layer that cannot make a socket (out of handles).
class NoSocketEnv : public FakeEnv {
 public:
  // Starting the network layer still works as in FakeEnv, so the login gets as far as this call.
  // The 10024 is none of the header's own codes and must come out of ServerLogin unchanged.
  int CreateTcpSocket(std::unique_ptr<Socket>* socket) override {
    socket->reset();
    return 10024;
  }
};

TEST(ServerLinkSocketTest, ASocketThatCannotBeMadeGivesTheNetworkLayersCode) {
  NoSocketEnv env;
  ScopedEnv scoped(&env);
  ServerLink link;
  EXPECT_EQ(ServerLogin(&link, "TKTestZ5", 0.64, 0x1702, 1), 10024);
  EXPECT_FALSE(link.has_socket());
  uint64_t value = kUntouched;
  EXPECT_EQ(RequestSerial(&link, &value), kServerNoSocket);
  EXPECT_EQ(value, kUntouched);
}

// A code other than 200 is returned as it is. A code of 0 cannot be, because 0 means success to
// the caller, so "000" becomes 10.
TEST_F(ServerLinkTest, LoginReplyCodes) {
  struct Case {
    const char* reply;
    int result;
  } cases[] = {{"200\r\n", 0}, {"403\r\n", 403}, {"000\r\n", 10}, {"Hello\r\n", 10}};
  for (const Case& c : cases) {
    script_->replies = {c.reply};
    script_->requests.clear();
    ServerLink link;
    EXPECT_EQ(ServerLogin(&link, "TKTestZ5", 0.64, 0x1702, 1), c.result) << c.reply;
  }
}

// In "200 0x12G4" the G takes up a digit position as zero, giving 0x1204. Seventeen digits
// overflow 64 bits and the first is shifted out: 0x11223344556677889 becomes 0x1223344556677889.
// "200 0x" has no digit after the prefix, so it is an error and not a value of 0.
TEST_F(ServerLinkTest, ReplyTable) {
  struct Case {
    const char* reply;
    int result;
    uint64_t value;
  } cases[] = {
      {"200 0x1C03C891\r\n", 0, 470010001},
      {"200 0x1c03c891\r\n", 0, 470010001},
      {"500 0x00\r\n", 500, kUntouched},
      {"000\r\n", 10, kUntouched},
      {"abc 0x1\r\n", 10, kUntouched},
      {"200 0x1c03 0xc891\r\n", 0, 0x1c03},
      {"200 0x12G4\r\n", 0, 0x1204},
      {"200\r\n", kServerNoValue, kUntouched},
      {"200 0x\r\n", kServerNoValue, kUntouched},
      {"200 0x11223344556677889\r\n", 0, 0x1223344556677889},
  };
  for (const Case& c : cases) {
    script_->replies = {"200\r\n", c.reply};
    script_->requests.clear();
    ServerLink link;
    ASSERT_EQ(ServerLogin(&link, "TKTestZ5", 0.64, 0x1702, 1), 0);
    uint64_t value = kUntouched;
    EXPECT_EQ(RequestSerial(&link, &value), c.result) << c.reply;
    EXPECT_EQ(value, c.value) << c.reply;
    uint64_t mac = kUntouched;
    // The mac request uses the same link. A bad reply is not a failed receive: the socket stays,
    // and all three request lines reach the peer.
    script_->replies.push_back(c.reply);
    EXPECT_EQ(RequestMac(&link, &mac), c.result) << c.reply;
    EXPECT_EQ(mac, c.value) << c.reply;
    ASSERT_EQ(script_->requests.size(), 3u);
    EXPECT_EQ(script_->requests[1], "serial\r\n");
    EXPECT_EQ(script_->requests[2], "mac\r\n");
  }
}

TEST(ServerReplyParseTest, SlotsInReplyOrder) {
  ServerReply reply;
  // The text goes on after CR LF, so 0x99 would land in slot 4 if the line end did not stop the
  // parser.
  const std::string text = "200 0x1c03 0xc891 0X0F\r\n0x99";
  ParseServerReply(text.data(), text.size(), &reply);
  EXPECT_EQ(reply.code(), 200);
  EXPECT_EQ(reply.slot[1], 0x1c03u);
  EXPECT_EQ(reply.slot[2], 0xc891u);
  EXPECT_EQ(reply.slot[3], 0x0Fu);
  EXPECT_FALSE(reply.has_value[4]);  // parsing stops at the line end

  size_t used = 0;
  int digits = 0;
  // A blank, a tab, the "0x" and two digits make 6 characters used. The blank that ends the token
  // is not counted, and 12 is not read.
  const std::string token = " \t0xff 12";
  EXPECT_EQ(ParseHex64(token.data(), token.size(), &used, &digits), 0xFFu);
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(digits, 2);
}

TEST_F(ServerLinkTest, ReportRequestsByteForByte) {
  ASSERT_EQ(LogIn(), 0);
  const char* lines[] = {"A", "B", "C"};
  env_.ClearConsole();
  EXPECT_EQ(ReportResults(lines, 3, &link_, 470010000), 0);
  // The length covers the whole request: 25 up to and including the opening brace, 5 for "A;B;C"
  // and 3 for the closing brace with CR LF.
  EXPECT_EQ(env_.ConsoleOutput(), "TX length: 33");
  env_.ClearConsole();
  EXPECT_EQ(ReportQuickResults(nullptr, 0, &link_, 0x0123456789ABCDEFULL), 0);
  // The empty third line still gets its separator, so the row list ends in ";" right before the
  // closing brace.
  const char* odd[] = {"x;y", "}", ""};
  EXPECT_EQ(ReportQuickResults(odd, 3, &link_, 1), 0);
  EXPECT_EQ(env_.ConsoleOutput(), "");

  CalPointItem points[kCalPointCount];
  std::vector<std::string> names;
  std::string expected_cal = "cal 0x000000001c03c892 {";
  // All names are stored before a pointer to one is taken. Growing the vector can move the
  // strings, and c_str() pointers already in points would then dangle.
  for (int i = 0; i < kCalPointCount; ++i)
    names.push_back(std::string("K").append(std::to_string(i)));
  for (int i = 0; i < kCalPointCount; ++i) {
    points[i] = {names[i].c_str(), i + 0.5};
    if (i > 0) expected_cal += ";";
    expected_cal += names[i] + ":" + std::to_string(i) + ".500000000";
  }
  points[40].value = -1.0 / 3;
  // Cutting after the last colon up to the end works only while the closing brace is not yet
  // appended.
  expected_cal.replace(expected_cal.rfind(':') + 1, std::string::npos, "-0.333333333");
  expected_cal += "}\r\n";
  EXPECT_EQ(ReportCalPoints(points, &link_, 470010002), 0);

  ASSERT_EQ(script_->requests.size(), 5u);
  EXPECT_EQ(script_->requests[1], "test 0x000000001c03c890 {A;B;C}\r\n");
  EXPECT_EQ(script_->requests[2], "qtest 0x0123456789abcdef {}\r\n");
  EXPECT_EQ(script_->requests[3], "qtest 0x0000000000000001 {x,y;);}\r\n");
  EXPECT_EQ(script_->requests[4], expected_cal);
}

// A summary line holds text from the device (its name), from files and from messages. A CR or
// LF inside it would end the request early and leave the rest to be read as a request of its
// own, a ";" would start a row of its own and a "}" would close the braces: they go out as a
// blank, "," and ")", every other byte as it is.
TEST_F(ServerLinkTest, BytesThatWouldAddSplitOrEndARowAreReplaced) {
  ASSERT_EQ(LogIn(), 0);
  // Replacement goes byte by byte, so CR LF becomes two blanks and a line keeps its length. The
  // "\n" line stays a row of its own holding one blank, and an opening brace passes unchanged.
  const char* lines[] = {"Device Name : Passed : Z5\r\nserial", "\n", "tab\there \x7f\xff{;}",
                         "My_Z5_2346;Forged Row : Passed : ok}"};
  EXPECT_EQ(ReportResults(lines, 4, &link_, 1), 0);
  EXPECT_EQ(ReportQuickResults(lines, 2, &link_, 1), 0);
  ASSERT_EQ(script_->requests.size(), 3u);
  EXPECT_EQ(script_->requests[1],
            "test 0x0000000000000001 {Device Name : Passed : Z5  serial; ;tab\there \x7f\xff{,);"
            "My_Z5_2346,Forged Row : Passed : ok)}\r\n");
  EXPECT_EQ(script_->requests[2],
            "qtest 0x0000000000000001 {Device Name : Passed : Z5  serial; }\r\n");
  for (int c = 1; c < 256; ++c) {  // a line is C text: it holds no NUL
    const char in = static_cast<char>(c);
    // Exactly four byte values change, and no replacement is itself one of the four or a NUL.
    const char out = ReportLineChar(in);
    const bool replaced = in == '\r' || in == '\n' || in == ';' || in == '}';
    EXPECT_EQ(out != in, replaced) << c;
    EXPECT_TRUE(out != '\r' && out != '\n' && out != ';' && out != '}' && out != '\0') << c;
  }
}

TEST_F(ServerLinkTest, ARequestThatDoesNotFitItsBufferIsNotSent) {
  ASSERT_EQ(LogIn(), 0);
  // "test 0x<16 digits> {" is 25 characters, "}\r\n" 3: a line of 15971 fills 15999 bytes.
  std::string fits(15999 - 28, 'a');
  const char* one[] = {fits.c_str()};
  EXPECT_EQ(ReportResults(one, 1, &link_, 5), 0);
  std::string too_long = fits + "a";
  const char* longer[] = {too_long.c_str()};
  env_.ClearConsole();
  EXPECT_EQ(ReportResults(longer, 1, &link_, 5), kServerRequestTooLong);
  // The size check comes before the print, so a refused report leaves no "TX length" on the
  // console.
  EXPECT_EQ(env_.ConsoleOutput(), "");
  std::string quick(4095 - 29, 'q');  // "qtest" is one character longer than "test"
  const char* q[] = {quick.c_str()};
  EXPECT_EQ(ReportQuickResults(q, 1, &link_, 5), 0);
  std::string quick_long = quick + "q";
  const char* ql[] = {quick_long.c_str()};
  EXPECT_EQ(ReportQuickResults(ql, 1, &link_, 5), kServerRequestTooLong);
  // 41 names of 100 characters are 4100 bytes, over the 4096-byte buffer before a value is added.
  std::string long_name(100, 'n');
  CalPointItem points[kCalPointCount];
  for (CalPointItem& p : points) p = {long_name.c_str(), 1.0};
  EXPECT_EQ(ReportCalPoints(points, &link_, 5), kServerRequestTooLong);
  // The login and the two reports that fit; the three refused ones left nothing at the peer.
  ASSERT_EQ(script_->requests.size(), 3u);
  EXPECT_EQ(script_->requests[1].size(), 15999u);
  EXPECT_EQ(script_->requests[2].size(), 4095u);
}

// The calibration report's 4096-byte buffer at its edge: "cal 0x<16 digits> {" (24), 41 pairs
// of a name and ":1.000000000" (12) with 40 ";" between, "}\r\n" (3): names of 3536
// characters in all fill 4095 bytes and go out; one character more is refused unsent.
TEST_F(ServerLinkTest, CalibrationReportAtItsBufferEdge) {
  ASSERT_EQ(LogIn(), 0);
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    // 40 names of 86 characters make 3440, and the first name's 96 bring the sum to 3536. With 24
    // + 492 + 40 + 3 for the rest this is 4095.
    std::vector<std::string> names(kCalPointCount, std::string(86, 'n'));
    names[0] = std::string(96 + extra, 'f');
    CalPointItem points[kCalPointCount];
    for (size_t i = 0; i < names.size(); ++i) points[i] = {names[i].c_str(), 1.0};
    const size_t sent = script_->requests.size();
    EXPECT_EQ(ReportCalPoints(points, &link_, 5), extra == 0 ? 0 : kServerRequestTooLong);
    ASSERT_EQ(script_->requests.size(), sent + (extra == 0 ? 1 : 0));
    if (extra == 0) {
      EXPECT_EQ(script_->requests.back().size(), 4095u);
    }
  }
}

// A reply is read up to 499 bytes: the 499th byte is part of it, a 500th is not.
TEST_F(ServerLinkTest, ReplyCapacityAtItsEdge) {
  const std::string head = "200 0x" + std::string(492, '0') + "1";  // 499 bytes
  // Neither reply has a line end, so the full 499 bytes must end the wait. In the second reply one
  // byte too many would give 0x23 and one too few 0.
  const struct {
    std::string reply;
    uint64_t value;
  } cases[] = {{head, 0x1}, {head.substr(0, 498) + "23", 0x2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.size());
    script_ = std::make_shared<ServerScript>();
    script_->replies = {"200\r\n", c.reply};
    ServeScript(&env_, "127.0.0.1", 5001, script_);
    ServerLink link;
    ASSERT_EQ(ServerLogin(&link, "TKTestZ5", 0.64, 0x1702, 0x1234ABCD), 0);
    uint64_t value = kUntouched;
    EXPECT_EQ(RequestSerial(&link, &value), 0);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(ServerLinkTest, AClosedConnectionFailsThisRequestAndEveryLaterOne) {
  script_->close_after = 1;  // answers the login, then closes at the next request
  ASSERT_EQ(LogIn(), 0);
  uint64_t value = kUntouched;
  EXPECT_EQ(RequestSerial(&link_, &value), kServerClosed);
  EXPECT_NE(kServerClosed, 0);
  EXPECT_FALSE(link_.has_socket());
  const char* lines[] = {"A"};
  EXPECT_EQ(ReportResults(lines, 1, &link_, 1), kServerNoSocket);
  EXPECT_EQ(RequestMac(&link_, &value), kServerNoSocket);
  EXPECT_EQ(value, kUntouched);
  // The peer saw the login and the serial request it closed on. The link does not connect again by
  // itself, so the later requests end before anything is sent.
  EXPECT_EQ(script_->requests.size(), 2u);
}

TEST_F(ServerLinkTest, ASilentServerTimesOutAfterTheSetting) {
  env_.SetSetting("TKTEST_SERVER_TIMEOUT_MS", "2500");
  script_->silent = true;
  const uint64_t start = env_.NowMs();
  EXPECT_EQ(LogIn(), kServerTimedOut);
  EXPECT_EQ(env_.NowMs() - start, 2500u);
  // Were the socket kept, a reply that arrives late would be taken for the answer to the next
  // request.
  EXPECT_FALSE(link_.has_socket());
  uint64_t value = kUntouched;
  EXPECT_EQ(RequestSerial(&link_, &value), kServerNoSocket);
  EXPECT_EQ(script_->requests.size(), 1u);
}

TEST_F(ServerLinkTest, TheDefaultTimeOutIsThirtySeconds) {
  script_->silent = true;
  const uint64_t start = env_.NowMs();
  EXPECT_EQ(LogIn(), kServerTimedOut);
  EXPECT_EQ(env_.NowMs() - start, 30000u);
}

// A socket that hands out its reply in scripted pieces, one per receive, each after a delay.
class PiecewiseSocket : public Socket {
 public:
  struct Piece {
    std::string bytes;
    int delay_ms;
  };
  PiecewiseSocket(FakeEnv* env, std::deque<Piece> pieces) : env_(env), pieces_(std::move(pieces)) {}
  int Connect(const std::string&, int, int) override { return 0; }
  int Send(const void* data, size_t n) override {
    sent_.append(static_cast<const char*>(data), n);
    return 0;
  }
  // Either the front piece arrives within timeout_ms, or the call uses up the whole time-out on
  // the fake clock and leaves the piece queued. A delay equal to the time-out still arrives, and
  // an empty queue acts like a silent server.
  int Receive(void* buffer, size_t capacity, int timeout_ms, size_t* received) override {
    *received = 0;
    if (pieces_.empty() || pieces_.front().delay_ms > timeout_ms) {
      env_->AdvanceMs(static_cast<uint64_t>(timeout_ms));
      return kEnvTimedOut;
    }
    env_->AdvanceMs(static_cast<uint64_t>(pieces_.front().delay_ms));
    std::string& bytes = pieces_.front().bytes;
    size_t n = std::min(capacity, bytes.size());
    bytes.copy(static_cast<char*>(buffer), n);
    // What did not fit stays in front with its delay unchanged, so the next receive waits that
    // long again for the rest.
    bytes.erase(0, n);
    if (bytes.empty()) pieces_.pop_front();
    *received = n;
    return 0;
  }
  void Close() override {}

 private:
  FakeEnv* env_;
  std::deque<Piece> pieces_;
  std::string sent_;
};

// The cuts fall inside the code and inside the value: "20", "0 0x1c0" and "3c891" join to 200
// 0x1c03c891. The delays add up to 5020 ms, within the default time-out.
TEST_F(ServerLinkTest, AReplyInPiecesIsGatheredUpToItsLineEnd) {
  link_.socket = std::make_unique<PiecewiseSocket>(
      &env_, std::deque<PiecewiseSocket::Piece>{{"20", 10}, {"0 0x1c0", 5000}, {"3c891\r\n", 10}});
  uint64_t value = kUntouched;
  EXPECT_EQ(RequestSerial(&link_, &value), 0);
  EXPECT_EQ(value, 470010001u);
}

// The time-out covers the whole reply and does not start anew with each piece. After the first
// 5000 ms only 3000 of the 8000 are left, less than the second delay, so the request ends at 8000.
// A new time-out for each receive would let it succeed at 10000.
TEST_F(ServerLinkTest, PiecesThatOutlastTheTimeOutEndTheRequest) {
  env_.SetSetting("TKTEST_SERVER_TIMEOUT_MS", "8000");
  link_.socket = std::make_unique<PiecewiseSocket>(
      &env_, std::deque<PiecewiseSocket::Piece>{{"200 ", 5000}, {"0x1c03c891\r\n", 5000}});
  uint64_t value = kUntouched;
  const uint64_t start = env_.NowMs();
  EXPECT_EQ(RequestSerial(&link_, &value), kServerTimedOut);
  EXPECT_EQ(env_.NowMs() - start, 8000u);
  EXPECT_EQ(value, kUntouched);
  EXPECT_FALSE(link_.has_socket());
}

// 14 characters and 600 blanks make 614 bytes without a line end. Reading stops at 499, and the
// first blank after the digits ends the value.
TEST_F(ServerLinkTest, AReplyWithoutLineEndIsTakenAtItsFullLength) {
  link_.socket = std::make_unique<PiecewiseSocket>(
      &env_, std::deque<PiecewiseSocket::Piece>{{"200 0x1c03c891" + std::string(600, ' '), 0}});
  uint64_t value = kUntouched;
  EXPECT_EQ(RequestSerial(&link_, &value), 0);
  EXPECT_EQ(value, 470010001u);
}

// The whole text must be hexadecimal, with at most eight digits after an optional 0x, since nine
// would not fit 32 bits. "12 34" is refused and not cut to 0x12, although ParseHex64 stops at a
// blank.
TEST(ServerPasswordTest, HexSettingOnly) {
  struct Case {
    const char* text;
    int result;
    uint32_t password;
  } cases[] = {
      {"1234abcd", 0, 0x1234ABCD},
      {"0x0000FFFF", 0, 0xFFFF},
      {"7", 0, 7},
      {"", kServerNoPassword, 0},
      {"123456789", kServerNoPassword, 0},
      {"12 34", kServerNoPassword, 0},
      {"secret", kServerNoPassword, 0},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    ScopedEnv scoped(&env);
    env.SetSetting("TKTEST_SERVER_PASSWORD", c.text);
    uint32_t password = 0;
    EXPECT_EQ(ReadServerPassword(&password), c.result) << c.text;
    EXPECT_EQ(password, c.password) << c.text;
  }
  FakeEnv env;
  ScopedEnv scoped(&env);
  uint32_t password = 0;
  EXPECT_EQ(ReadServerPassword(&password), kServerNoPassword);
}

}  // namespace
}  // namespace z5
