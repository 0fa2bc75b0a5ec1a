// Parsing the station's request lines.

#include "testserver/wire/protocol.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tktest {
namespace {

// 1..max_digits hex digits and nothing else.
bool ParseHex(std::string_view text, size_t max_digits, uint64_t* value) {
  // The length cap is what keeps v from overflowing: at most 16 digits of four bits fill 64 bits
  // exactly. "1F" goes 1, then 1 * 16 + 15 = 31.
  if (text.empty() || text.size() > max_digits) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d = HexDigitValue(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// Keeps empty parts: two blanks in a row give an empty one between them, and empty text gives a
// single empty part. The parts are views into text and must not outlive it.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// An empty body has no items, but "a;" has two, the second empty.
std::vector<std::string> SplitItems(std::string_view body) {
  std::vector<std::string> items;
  if (body.empty()) return items;
  size_t start = 0;
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ';') {
      items.emplace_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

// "<name> : <status> : <details>", the form of every line a station sends, with one of the
// station's status texts.
bool IsSummaryLine(std::string_view piece) {
  static const char* const kStatusTexts[] = {"-",     "Running", "Passed", "Warning",
                                             "Error", "Fatal",   "Skipped"};
  const size_t first = piece.find(" : ");
  if (first == std::string_view::npos) return false;
  // For "A : Passed : ok" this leaves "Passed : ok", which must start with a known status followed
  // by " : ".
  const std::string_view rest = piece.substr(first + 3);
  for (const char* status : kStatusTexts) {
    const std::string_view s(status);
    // The order matters: only after the first comparison holds is rest known to reach s.size(),
    // and substr throws for a start past the end.
    if (rest.substr(0, s.size()) == s && rest.substr(s.size(), 3) == " : ") return true;
  }
  return false;
}

// The body cut at every ";", except that a piece which is not a summary line itself and
// follows one is the rest of that line: the station sends its lines as they are, and a message
// may hold a ";".
std::vector<std::string> SplitSummaryLines(std::string_view body) {
  std::vector<std::string> lines;
  bool previous_is_summary = false;
  for (std::string& piece : SplitItems(body)) {
    const bool summary = IsSummaryLine(piece);
    // The flag stays set after a joined piece, so "A : Passed : x;y;z" comes back as one line. It
    // is set only once a line has been pushed, so lines.back() exists here.
    if (!summary && previous_is_summary) {
      lines.back() += ";" + piece;
      continue;
    }
    lines.push_back(std::move(piece));
    previous_is_summary = summary;
  }
  return lines;
}

Request Malformed() {
  Request r;
  r.kind = RequestKind::kMalformed;
  return r;
}

// "ID <name> <version> TKTJ:<hex> PW:<hex>"
Request ParseLogin(std::string_view line) {
  std::vector<std::string_view> parts = SplitBlanks(line);
  // A doubled blank either makes a sixth part or leaves one of the five empty, so blanks must be
  // single.
  if (parts.size() != 5 || parts[1].empty() || parts[2].empty()) return Malformed();
  if (parts[3].substr(0, 5) != "TKTJ:" || parts[4].substr(0, 3) != "PW:") return Malformed();
  uint64_t code = 0;
  uint64_t password = 0;
  // Eight hex digits are 32 bits, so the narrowing casts below lose nothing.
  if (!ParseHex(parts[3].substr(5), 8, &code) || !ParseHex(parts[4].substr(3), 8, &password)) {
    return Malformed();
  }
  Request r;
  r.kind = RequestKind::kLogin;
  r.login.name = std::string(parts[1]);
  r.login.version = std::string(parts[2]);
  r.login.station_code = static_cast<uint32_t>(code);
  r.login.password = static_cast<uint32_t>(password);
  return r;
}

// "<keyword> 0x<16 hex> {<body>}" with the keyword already taken off.
bool ParseDeviceBody(std::string_view rest, uint64_t* serial, std::string_view* body) {
  // rest: " 0x" + 16 hex + " {" + body + "}"
  if (rest.size() < 3 + 16 + 2 + 1 || rest.substr(0, 3) != " 0x") return false;
  // ParseHex alone would take fewer digits, but the slice is always 16 characters, so a shorter
  // number pulls in the blank after it and fails.
  if (!ParseHex(rest.substr(3, 16), 16, serial)) return false;
  // The body starts at 21 and the closing brace is last, hence size - 22 characters; a rest of
  // just 22 characters is an empty body.
  if (rest.substr(19, 2) != " {" || rest.back() != '}') return false;
  *body = rest.substr(21, rest.size() - 22);
  return true;
}

bool ParseNumber(const std::string& text, double* value) {
  if (text.empty() || text[0] == ' ') return false;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The end must be reached, so "1.5x" is refused, as is text with no number at all, where end
  // stays at the start.
  if (end != text.c_str() + text.size() || errno == ERANGE) return false;
  *value = v;
  return true;
}

}  // namespace

Request ParseRequest(std::string_view line) {
  size_t blank = line.find(' ');
  std::string_view keyword = line.substr(0, blank);
  // The rest keeps its leading blank, which ParseDeviceBody expects; it also makes "serial " with
  // a trailing blank malformed.
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank);

  if (keyword == "ID") return ParseLogin(line);
  if (keyword == "serial" || keyword == "mac") {
    if (!rest.empty()) return Malformed();
    Request r;
    r.kind = keyword == "serial" ? RequestKind::kSerial : RequestKind::kMac;
    return r;
  }
  if (keyword == "test" || keyword == "qtest" || keyword == "cal") {
    Request r;
    std::string_view body;
    if (!ParseDeviceBody(rest, &r.device_serial, &body)) return Malformed();
    r.body = std::string(body);
    if (keyword == "cal") {
      r.kind = RequestKind::kCal;
      std::vector<std::string> items = SplitItems(body);
      // A ";" after the last point counts as one more, empty item and so fails here.
      if (items.size() != kCalPointCount) return Malformed();
      for (const std::string& item : items) {
        // Cutting at the last colon lets a name hold colons itself: "a:b:1.5" is the point "a:b"
        // with value 1.5.
        size_t colon = item.rfind(':');
        if (colon == std::string::npos || colon == 0) return Malformed();
        CalPoint p;
        p.name = item.substr(0, colon);
        p.value_text = item.substr(colon + 1);
        if (!ParseNumber(p.value_text, &p.value)) return Malformed();
        r.points.push_back(std::move(p));
      }
    } else {
      r.kind = keyword == "test" ? RequestKind::kTest : RequestKind::kQuickTest;
      r.lines = SplitSummaryLines(body);
    }
    return r;
  }
  Request r;
  // An empty line ends up here too, as do keywords in another case, since the comparisons are
  // exact.
  r.kind = RequestKind::kUnknown;
  return r;
}

std::string FormatReply(int code) {
  char text[32];
  std::snprintf(text, sizeof(text), "%03d\r\n", code);
  return text;
}

std::string FormatValueReply(uint64_t value, int hex_digits) {
  char text[64];
  // hex_digits is a minimum width, padded with zeros: 0x1A with 4 gives "200 0x001a", and a longer
  // value is not cut to fit.
  std::snprintf(text, sizeof(text), "200 0x%0*llx\r\n", hex_digits,
                static_cast<unsigned long long>(value));
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseMac(std::string_view text, uint64_t* mac) {
  if (text.size() != 17) return false;
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) {
    int hi = HexDigitValue(text[i * 3]);
    int lo = HexDigitValue(text[i * 3 + 1]);
    // The last pair has no separator after it; without the i < 5 test, index 17 would be read, one
    // past the text.
    if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
    v = (v << 8) | static_cast<uint64_t>(hi * 16 + lo);
  }
  *mac = v;
  return true;
}

// Bits above the 48th are dropped. Letters come out in capitals, so an address parsed from small
// letters does not return as the same text.
std::string FormatMac(uint64_t mac) {
  char text[32];
  std::snprintf(
      text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X",
      static_cast<unsigned>((mac >> 40) & 0xFF), static_cast<unsigned>((mac >> 32) & 0xFF),
      static_cast<unsigned>((mac >> 24) & 0xFF), static_cast<unsigned>((mac >> 16) & 0xFF),
      static_cast<unsigned>((mac >> 8) & 0xFF), static_cast<unsigned>(mac & 0xFF));
  return text;
}

}  // namespace tktest
