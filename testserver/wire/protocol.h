// The test server's reading of the station protocol: one request per line, one reply per
// request. This parser is the server's own (it shares nothing with the station), so a test
// that runs both can catch a disagreement between them.
//
// Requests, each ending in CR LF (a bare LF is accepted too):
//   ID <name> <version> TKTJ:<hex> PW:<hex>      login
//   serial                                       the next unused serial number
//   mac                                          the next unused MAC address
//   test 0x<16 hex> {<line>;<line>;...}          results of a calibration bench
//   qtest 0x<16 hex> {<line>;...}                results of another bench
//   cal 0x<16 hex> {<name>:<value>;...}          the 41 calibration points
// Replies: "200\r\n", "200 0x<hex>\r\n" for serial and mac, or "<code>\r\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tktest {

// Reply codes.
constexpr int kReplyOk = 200;
constexpr int kReplyMalformed = 400;      // a known request in the wrong form
constexpr int kReplyNotLoggedIn = 401;    // any request but a login before a good login
constexpr int kReplyWrongPassword = 403;  // the login's password is not the server's
constexpr int kReplyUnknown = 404;        // not a request of this protocol
constexpr int kReplyTooLong = 413;        // longer than the protocol's largest request
constexpr int kReplyShutOut = 429;        // a login from an address shut out after wrong passwords
constexpr int kReplyInternal = 500;       // the database failed; nothing was handed out
constexpr int kReplyBusy = 503;           // too many stations connected
constexpr int kReplyExhausted = 507;      // the serial or MAC pool has no unused value left

// The largest request is a "test" report: 16000 bytes with the station's terminating NUL,
// so a line, CR LF included, is at most this long.
constexpr size_t kMaxRequestBytes = 15999;
constexpr size_t kCalPointCount = 41;

enum class RequestKind { kLogin, kSerial, kMac, kTest, kQuickTest, kCal, kUnknown, kMalformed };

struct LoginFields {
  std::string name;
  std::string version;
  uint32_t station_code = 0;
  uint32_t password = 0;
};

struct CalPoint {
  std::string name;
  std::string value_text;  // as sent
  double value = 0;
};

struct Request {
  RequestKind kind = RequestKind::kUnknown;
  LoginFields login;
  uint64_t device_serial = 0;
  std::string body;  // what stood between the braces, as sent
  // test, qtest: the body cut at every ";" that does not stand inside a line: a piece that is
  // not "<name> : <status> : <details>" itself continues the summary line before it.
  std::vector<std::string> lines;
  std::vector<CalPoint> points;  // cal
};

// Parses one line without its line end.
Request ParseRequest(std::string_view line);

// "200\r\n", "<code>\r\n"; with a value "200 0x<hex>\r\n" (digits as given).
std::string FormatReply(int code);
std::string FormatValueReply(uint64_t value, int hex_digits);

// "02:5A:35:00:20:01" <-> 48-bit number; false for anything else.
bool ParseMac(std::string_view text, uint64_t* mac);
// The value of one hex digit, either case; -1 for any other character.
int HexDigitValue(char c);
std::string FormatMac(uint64_t mac);

}  // namespace tktest
