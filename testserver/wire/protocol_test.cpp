/*
 * Checks the wire format in both directions: text lines go through ParseRequest and come back as a
 * kind plus decoded fields, and numbers go through the reply and MAC formatters and come back as
 * exact text. The parsing tests rely on a split between kUnknown, for a line that matches no
 * command, and kMalformed, for a known command with bad arguments. Tests that index into a result
 * first use ASSERT on the kind or size, so a wrong parse ends the test before an element is read
 * out of range.
 */
#include "testserver/wire/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace tktest {
namespace {

// Joins n points with ";" and no trailing separator, each valued at its index plus one half:
// CalBody(2) gives "C0:0.500000000;C1:1.500000000". With n = 0 the result is empty.
std::string CalBody(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ";";
    body += "C";
    body += std::to_string(i);
    body += ":";
    body += std::to_string(i);
    body += ".500000000";
  }
  return body;
}

TEST(ProtocolTest, LoginLineGivesItsFields) {
  Request r = ParseRequest("ID TKTestZ5 0.64 TKTJ:00001702 PW:1234ABCD");
  ASSERT_EQ(r.kind, RequestKind::kLogin);
  EXPECT_EQ(r.login.name, "TKTestZ5");
  EXPECT_EQ(r.login.version, "0.64");
  EXPECT_EQ(r.login.station_code, 0x1702u);
  EXPECT_EQ(r.login.password, 0x1234ABCDu);
}

TEST(ProtocolTest, KindsOfLines) {
  // Holds the separating space and the opening brace too, so a row adds only the command before it
  // and the body with its closing brace after it. The cal rows need exactly 41 points: 40 and 42
  // are both refused. The last three rows append a bad 41st point to CalBody(40), so the count is
  // right and only the point itself can cause the refusal.
  const std::string serial = " 0x000000001c03c892 {";
  struct Case {
    std::string line;
    RequestKind kind;
  } cases[] = {
      {"serial", RequestKind::kSerial},
      {"mac", RequestKind::kMac},
      {"test" + serial + "A;B;C}", RequestKind::kTest},
      {"qtest" + serial + "}", RequestKind::kQuickTest},
      {"cal" + serial + CalBody(41) + "}", RequestKind::kCal},
      {"", RequestKind::kUnknown},
      {"hello", RequestKind::kUnknown},
      {"SERIAL", RequestKind::kUnknown},
      {"serial 1", RequestKind::kMalformed},
      {"mac ", RequestKind::kMalformed},
      {"ID TKTestZ5 0.64 TKTJ:00001702", RequestKind::kMalformed},
      {"ID TKTestZ5 0.64 TKTJ:00001702 PW:XYZ", RequestKind::kMalformed},
      {"ID TKTestZ5 0.64 TKTJ:00001702 PW:123456789", RequestKind::kMalformed},
      {"ID  0.64 TKTJ:00001702 PW:00000001", RequestKind::kMalformed},
      {"test 0x1c03c892 {A}", RequestKind::kMalformed},          // serial not 16 digits
      {"test 0x000000001c03c89g {A}", RequestKind::kMalformed},  // not hex
      {"test 0x000000001c03c892 A}", RequestKind::kMalformed},   // no brace
      {"test 0x000000001c03c892 {A", RequestKind::kMalformed},   // unclosed
      {"test 000000001c03c892 {A}", RequestKind::kMalformed},    // no 0x
      {"test", RequestKind::kMalformed},
      {"cal" + serial + CalBody(40) + "}", RequestKind::kMalformed},
      {"cal" + serial + CalBody(42) + "}", RequestKind::kMalformed},
      {"cal" + serial + CalBody(40) + ";X:abc}", RequestKind::kMalformed},
      {"cal" + serial + CalBody(40) + ";:1.0}", RequestKind::kMalformed},
      {"cal" + serial + CalBody(40) + ";X1.0}", RequestKind::kMalformed},
  };
  for (const Case& c : cases) {
    // The streamed line identifies the failing row, and EXPECT lets the remaining rows still run.
    EXPECT_EQ(ParseRequest(c.line).kind, c.kind) << c.line;
  }
}

TEST(ProtocolTest, ReportsKeepLinesAsSent) {
  // The body runs to the last "}" of the line, so braces inside a report survive. The uppercase
  // hex digits are accepted as well.
  Request r = ParseRequest("test 0x000000001C03C892 {A;B}};C}");
  ASSERT_EQ(r.kind, RequestKind::kTest);
  EXPECT_EQ(r.device_serial, 470010002u);
  EXPECT_EQ(r.body, "A;B}};C");
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "A");
  EXPECT_EQ(r.lines[1], "B}}");
  EXPECT_EQ(r.lines[2], "C");

  Request empty = ParseRequest("qtest 0x0000000000000001 {}");
  ASSERT_EQ(empty.kind, RequestKind::kQuickTest);
  EXPECT_TRUE(empty.lines.empty());

  // An empty body gives no lines, yet a lone ";" gives two empty ones, since the separator has a
  // piece on each side.
  Request blank = ParseRequest("qtest 0x0000000000000001 {;}");
  ASSERT_EQ(blank.lines.size(), 2u);
  EXPECT_EQ(blank.lines[0], "");
}

// A ";" inside a station's message does not start a line of its own: only a piece of the form
// "<name> : <status> : <details>" does.
TEST(ProtocolTest, SummaryLinesKeepTheSemicolonsOfTheirMessages) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {"System Time : Passed : RTC not present; Pro only;Device Name : Passed : Name: Z5",
       {"System Time : Passed : RTC not present; Pro only", "Device Name : Passed : Name: Z5"}},
      {"A : Error : a;b;c;B : Skipped : Skipped", {"A : Error : a;b;c", "B : Skipped : Skipped"}},
      {"A : Passed : x;B}};C", {"A : Passed : x;B}};C"}},
      {"A : Passed : ;;", {"A : Passed : ;;"}},
      {"lead;A : Fatal : x; y", {"lead", "A : Fatal : x; y"}},
      {"A : Done : x;B : - : ", {"A : Done : x", "B : - : "}},
      {"A : Passed : x;B : Passedx : y", {"A : Passed : x;B : Passedx : y"}},
  };
  // The body must come back unchanged however it is split. Status words are matched whole:
  // "Passedx" starts no new line, so that piece stays in the message before it.
  for (const Case& c : cases) {
    Request r = ParseRequest("qtest 0x0000000000000001 {" + c.body + "}");
    EXPECT_EQ(r.lines, c.lines) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ProtocolTest, CalPointsKeepNamesAndValueTexts) {
  // The appended point brings the count to 41. Its name is cut at the last colon, so
  // "a:b:-0.000001000" gives "a:b" and the number.
  Request r = ParseRequest("cal 0x000000001c03c892 {" + CalBody(40) + ";a:b:-0.000001000}");
  ASSERT_EQ(r.kind, RequestKind::kCal);
  ASSERT_EQ(r.points.size(), 41u);
  EXPECT_EQ(r.points[0].name, "C0");
  EXPECT_EQ(r.points[0].value_text, "0.500000000");
  EXPECT_EQ(r.points[40].name, "a:b");
  EXPECT_EQ(r.points[40].value_text, "-0.000001000");
  EXPECT_DOUBLE_EQ(r.points[40].value, -0.000001);
}

TEST(ProtocolTest, RepliesAndMacs) {
  EXPECT_EQ(FormatReply(200), "200\r\n");
  EXPECT_EQ(FormatReply(401), "401\r\n");
  // The second argument is the number of hex digits, padded with zeros: 12 keeps the leading 0 of
  // 025a35002001. Value replies use lowercase hex, while FormatMac writes uppercase.
  EXPECT_EQ(FormatValueReply(470010002, 8), "200 0x1c03c892\r\n");
  EXPECT_EQ(FormatValueReply(0x025A35002001ULL, 12), "200 0x025a35002001\r\n");
  uint64_t mac = 0;
  ASSERT_TRUE(ParseMac("02:5a:35:00:20:01", &mac));
  EXPECT_EQ(mac, 0x025A35002001ULL);
  EXPECT_EQ(FormatMac(mac), "02:5A:35:00:20:01");
  EXPECT_FALSE(ParseMac("02:5A:35:00:20", &mac));
  EXPECT_FALSE(ParseMac("02-5A-35-00-20-01", &mac));
}

}  // namespace
}  // namespace tktest
