// Arbitrary request lines through the test server's parser, and requests the station builds
// from arbitrary fields read back by it. The two sides share no code, so where they disagree
// one of them is wrong.
//
// The first input byte picks what is made of the rest:
//   0  a raw line, maybe behind a keyword and a well-formed serial (bits 3-5)
//   1  a login line the station builds (name, framework version, code, password)
//   2  a "test" or "qtest" report the station builds (serial, lines)
//   3  a "cal" report the station builds (serial, 41 names and values)
//   4  a MAC text
// For every parse: the kind is one of the protocol's, and each kind's fields put back
// together give the line (so nothing was invented or lost).

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server/server_link.h"
#include "testserver/wire/protocol.h"

namespace {

using fuzz::Check;
using tktest::Request;
using tktest::RequestKind;

std::string Join(const std::vector<std::string>& items, char separator) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += separator;
    s += items[i];
  }
  return s;
}

bool IsHex(const std::string& s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}

// Text that is one field of a line: no line ends or NUL, and none of the given characters.
std::string Field(fuzz::Input* in, size_t max, const char* excluded) {
  std::string s;
  for (char c : in->Bytes(in->Byte() % (max + 1))) {
    if (c == '\r' || c == '\n' || c == '\0' || std::strchr(excluded, c)) c = '_';
    s += c;
  }
  return s;
}

// Checks a parse against the line it came from; returns its kind.
RequestKind CheckParse(const std::string& line) {
  const Request r = tktest::ParseRequest(line);
  const std::string keyword = line.substr(0, line.find(' '));
  const bool known = keyword == "ID" || keyword == "serial" || keyword == "mac" ||
                     keyword == "test" || keyword == "qtest" || keyword == "cal";
  switch (r.kind) {
    case RequestKind::kLogin: {
      Check(keyword == "ID", "login without its keyword");
      std::vector<std::string> parts;
      for (size_t start = 0;;) {
        const size_t blank = line.find(' ', start);
        parts.push_back(line.substr(start, blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
      }
      Check(parts.size() == 5 && parts[3].compare(0, 5, "TKTJ:") == 0 &&
                parts[4].compare(0, 3, "PW:") == 0,
            "login without its fields");
      Check(!r.login.name.empty() && !r.login.version.empty(), "login with an empty field");
      Check(r.login.name.find(' ') == std::string::npos &&
                r.login.version.find(' ') == std::string::npos,
            "login field holds a blank");
      const std::string code_hex = parts[3].substr(5);
      const std::string pw_hex = parts[4].substr(3);
      Check(IsHex(code_hex) && code_hex.size() <= 8 && IsHex(pw_hex) && pw_hex.size() <= 8,
            "login numbers are not 1 to 8 hex digits");
      Check(line == "ID " + r.login.name + " " + r.login.version + " TKTJ:" + code_hex +
                        " PW:" + pw_hex,
            "login fields do not make up the line");
      Check(r.login.station_code == std::strtoul(code_hex.c_str(), nullptr, 16) &&
                r.login.password == std::strtoul(pw_hex.c_str(), nullptr, 16),
            "login numbers misread");
      break;
    }
    case RequestKind::kSerial:
      Check(line == "serial", "serial request is not the bare keyword");
      break;
    case RequestKind::kMac:
      Check(line == "mac", "mac request is not the bare keyword");
      break;
    case RequestKind::kTest:
    case RequestKind::kQuickTest:
    case RequestKind::kCal: {
      const char* word = r.kind == RequestKind::kTest        ? "test"
                         : r.kind == RequestKind::kQuickTest ? "qtest"
                                                             : "cal";
      const std::string head = std::string(word) + " 0x";
      Check(line.compare(0, head.size(), head) == 0, "report without its keyword");
      const std::string serial_hex = line.substr(head.size(), 16);
      Check(IsHex(serial_hex) && serial_hex.size() == 16, "serial is not 16 hex digits");
      Check(r.device_serial == std::strtoull(serial_hex.c_str(), nullptr, 16), "serial misread");
      Check(line == head + serial_hex + " {" + r.body + "}", "body does not make up the line");
      if (r.kind == RequestKind::kCal) {
        Check(r.points.size() == tktest::kCalPointCount, "cal without 41 points");
        std::vector<std::string> items;
        for (const tktest::CalPoint& p : r.points) {
          Check(!p.name.empty() && !p.value_text.empty(), "cal point with an empty part");
          Check(p.value_text.find(':') == std::string::npos, "cal value holds a colon");
          const double v = std::strtod(p.value_text.c_str(), nullptr);
          Check(p.value == v || (std::isnan(p.value) && std::isnan(v)), "cal value misread");
          items.push_back(p.name + ":" + p.value_text);
        }
        Check(Join(items, ';') == r.body, "cal points do not make up the body");
      } else {
        Check(r.lines.empty() == r.body.empty(), "lines of an empty body");
        Check(Join(r.lines, ';') == r.body, "lines do not make up the body");
      }
      break;
    }
    case RequestKind::kMalformed:
      Check(known, "a line without a known keyword called malformed");
      break;
    case RequestKind::kUnknown:
      Check(!known, "a known keyword called unknown");
      break;
    default:
      Check(false, "kind outside the protocol's");
  }
  return r.kind;
}

void RawLine(fuzz::Input* in, uint8_t mode) {
  static const char* const kHeads[8] = {"",        "ID ",      "serial", "mac",
                                        "test 0x", "qtest 0x", "cal 0x", "test"};
  std::string line = kHeads[(mode >> 3) & 7];
  if (line.size() > 4 && line.back() == 'x') {
    static const char kHex[] = "0123456789abcdefABCDEF";
    for (int i = 0; i < 16; ++i) line += kHex[in->Byte() % (sizeof kHex - 1)];
    line += " {";
    if (line[0] == 'c') {
      // Mostly well-formed points, so that the 41-point rule is reached.
      std::vector<std::string> points;
      const int n = 38 + in->Byte() % 6;
      for (int i = 0; i < n; ++i) {
        std::string point = "P";
        point += Field(in, 6, ";");
        point += ":";
        point += std::to_string(in->U16() / 7.0);
        points.push_back(point);
      }
      line += Join(points, ';');
    }
    // Bit 6 keeps the body as made, so that whole well-formed reports are reached too.
    if (!(mode & 0x40)) line += in->Rest();
    line += "}";
  } else {
    line += in->Rest();
  }
  static const char* const kKindNames[] = {"raw: login",   "raw: serial",   "raw: mac",
                                           "raw: test",    "raw: qtest",    "raw: cal",
                                           "raw: unknown", "raw: malformed"};
  fuzz::Tally::Count(kKindNames[static_cast<int>(CheckParse(line))]);
}

void StationLogin(fuzz::Input* in) {
  std::string name = Field(in, 40, " ");
  if (name.empty()) name = "TKTestZ5";
  const double version = static_cast<int16_t>(in->U16()) / 100.0;
  const uint32_t code = in->U32();
  const uint32_t password = in->U32();
  std::string line = z5::LoginRequest(name.c_str(), version, code, password);
  Check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0,
        "login request without its line end");
  line.resize(line.size() - 2);
  const Request r = tktest::ParseRequest(line);
  CheckParse(line);
  Check(r.kind == RequestKind::kLogin, "the station's login refused by the server");
  char text[64];
  std::snprintf(text, sizeof text, "%.02f", version);
  Check(r.login.name == name && r.login.version == text && r.login.station_code == code &&
            r.login.password == password,
        "the server read other login fields than the station sent");
  fuzz::Tally::Count("station login read back");
}

// A summary line as the sequencer makes it, "<row> : <status> : <details>", with any text but
// NUL in the details (a device name, a file's text, a message): the station's replacements
// (ReportLineChar) must leave the server reading exactly the lines sent, as many as sent.
std::string ReportLine(fuzz::Input* in) {
  static const char* const kStatusTexts[] = {"-",     "Running", "Passed", "Warning",
                                             "Error", "Fatal",   "Skipped"};
  std::string s = Field(in, 20, ":");
  s += " : ";
  s += kStatusTexts[in->Byte() % 7];
  s += " : ";
  std::string details = in->Bytes(in->Byte() % 81);
  for (char& c : details) {
    if (c == '\0') c = '_';
  }
  return s + details;
}

void StationReport(fuzz::Input* in, bool quick) {
  const uint64_t serial = in->U64();
  std::vector<std::string> lines;
  const int count = in->Byte() % 12;
  for (int i = 0; i < count; ++i) lines.push_back(ReportLine(in));
  std::vector<const char*> pointers;
  for (const std::string& l : lines) pointers.push_back(l.c_str());
  const char* keyword = quick ? "qtest" : "test";
  std::string request;
  const bool built = z5::BuildReportRequest(
      keyword, pointers.data(), count, serial,
      quick ? z5::kQuickResultsBufferSize : z5::kResultsBufferSize, &request);
  Check(built, "a small report did not fit its buffer");
  Check(request.compare(request.size() - 2, 2, "\r\n") == 0, "report without its line end");
  request.resize(request.size() - 2);
  CheckParse(request);
  const Request r = tktest::ParseRequest(request);
  Check(r.kind == (quick ? RequestKind::kQuickTest : RequestKind::kTest),
        "the station's report refused by the server");
  Check(r.device_serial == serial, "the server read another serial than the station sent");
  std::vector<std::string> sent = lines;
  for (std::string& l : sent) {
    for (char& c : l) c = z5::ReportLineChar(c);
  }
  Check(r.lines.size() == sent.size(), "the server read another number of lines than sent");
  Check(r.lines == sent, "the server read other lines than the station sent");
  fuzz::Tally::Count("station report read back");
}

void StationCal(fuzz::Input* in) {
  const uint64_t serial = in->U64();
  std::vector<std::string> names;
  z5::CalPointItem points[z5::kCalPointCount];
  for (int i = 0; i < z5::kCalPointCount; ++i) {
    std::string name = Field(in, 24, ";");
    if (name.empty()) name = "CAL" + std::to_string(i);
    names.push_back(name);
  }
  for (int i = 0; i < z5::kCalPointCount; ++i) {
    // Calibration constants are floats of any sign and size, now and then not a number.
    const uint32_t bits = in->U32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!(in->Byte() & 3)) f = static_cast<float>(static_cast<int16_t>(bits) / 1000.0);
    points[i] = {names[static_cast<size_t>(i)].c_str(), f};
  }
  std::string request;
  if (!z5::BuildCalRequest(points, serial, &request)) {
    // Huge constants print hundreds of digits; the station refuses what does not fit.
    fuzz::Tally::Count("station cal too long");
    return;
  }
  Check(request.size() < z5::kCalPointsBufferSize, "cal request longer than its buffer");
  request.resize(request.size() - 2);
  CheckParse(request);
  const Request r = tktest::ParseRequest(request);
  Check(r.kind == RequestKind::kCal, "the station's cal report refused by the server");
  Check(r.device_serial == serial, "the server read another serial than the station sent");
  for (int i = 0; i < z5::kCalPointCount; ++i) {
    const tktest::CalPoint& p = r.points[static_cast<size_t>(i)];
    Check(p.name == names[static_cast<size_t>(i)], "the server read another point name");
    const double sent = points[i].value;
    if (std::isnan(sent)) {
      Check(std::isnan(p.value), "a NaN constant read back as a number");
    } else if (std::isinf(sent)) {
      Check(p.value == sent, "an infinite constant read back otherwise");
    } else {
      // Nine decimals, then the nearest double to them.
      Check(std::fabs(p.value - sent) <= 1e-9 + 1e-15 * std::fabs(sent),
            "a constant read back beyond its 9 decimals");
    }
  }
  fuzz::Tally::Count("station cal read back");
}

void MacText(fuzz::Input* in) {
  const std::string text = in->Bytes(17);
  uint64_t mac = 0;
  if (tktest::ParseMac(text, &mac)) {
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Check(mac <= 0xFFFFFFFFFFFFULL && tktest::FormatMac(mac) == upper, "MAC text misread");
    fuzz::Tally::Count("MAC text read");
  }
  const uint64_t value = in->U64() & 0xFFFFFFFFFFFFULL;
  uint64_t back = 0;
  Check(tktest::ParseMac(tktest::FormatMac(value), &back) && back == value,
        "MAC does not survive its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  switch (mode % 5) {
    case 0:
      RawLine(&in, mode);
      break;
    case 1:
      StationLogin(&in);
      break;
    case 2:
      StationReport(&in, (mode & 0x80) != 0);
      break;
    case 3:
      StationCal(&in);
      break;
    default:
      MacText(&in);
      break;
  }
  return 0;
}
