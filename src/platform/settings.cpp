// Parsing and checking of the environment settings.

#include "platform/settings.h"

#include <cstdio>

#include "platform/env.h"

namespace z5 {
namespace {

// Selects the parser and the wording of the refusal in Reason.
enum class Kind { kNumber, kHostPort, kHex32, kExitStatus };

struct Rule {
  const char* name;
  Kind kind;
  // low and high are inclusive and are read for kNumber only; the other kinds leave them 0.
  long long low;
  long long high;
  // Such a rule is skipped unless the scope is kStation.
  bool station_only;
  // Keeps the value out of the problem's message.
  bool secret;
};

constexpr long long kIntMax = 2147483647;

// Problems are reported in the order of this table. A setting without a row here is never checked.
const Rule kRules[] = {
    {"TKM_USB_ENDPOINT", Kind::kHostPort, 0, 0, false, false},
    {"TKM_TCP_PORT", Kind::kNumber, 1, 65535, false, false},
    {"TKM_TIMEOUT_MS", Kind::kNumber, 1, 600000, false, false},
    {"TKM_RECONNECT_MS", Kind::kNumber, 0, 600000, false, false},
    {"TKTEST_EXIT_STATUS", Kind::kExitStatus, 0, 0, false, false},
    {"TKTEST_SERVER", Kind::kHostPort, 0, 0, true, false},
    {"TKTEST_SERVER_PASSWORD", Kind::kHex32, 0, 0, true, true},
    {"TKTEST_SERVER_TIMEOUT_MS", Kind::kNumber, 1, kIntMax, true, false},
};

// Plain ASCII ranges, so the answer does not depend on the locale.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value as it may be shown: printable ASCII only, at most 60 characters.
std::string Shown(const std::string& value) {
  std::string out;
  for (char c : value) {
    // The test comes before the append, so 60 characters are shown whole, while 61 become the
    // first 60 and "...", 63 in all.
    if (out.size() >= 60) {
      out += "...";
      break;
    }
    // Bytes from 0x80 up become '?' whether char is signed or not: as negative values they fail
    // the first comparison, as positive ones the second.
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

// The reason a present, non-empty value is refused, or "" when it parses.
std::string Reason(const Rule& rule, const std::string& value) {
  switch (rule.kind) {
    case Kind::kNumber: {
      long long ignored = 0;
      if (ParseWholeNumber(value, rule.low, rule.high, &ignored)) return "";
      // Room enough for any limits: 31 characters of text, two numbers of up to 20 each, " to "
      // and the terminating zero make 76.
      char text[96];
      std::snprintf(text, sizeof text, "it must be a whole number from %lld to %lld", rule.low,
                    rule.high);
      return text;
    }
    case Kind::kHostPort: {
      std::string host;
      int port = 0;
      if (ParseHostPort(value, &host, &port)) return "";
      return "it must be HOST:PORT (an IPv4 address or host name, a port from 1 to 65535)";
    }
    case Kind::kHex32: {
      uint32_t ignored = 0;
      if (ParseHex32(value, &ignored)) return "";
      return "it must be 1 to 8 hexadecimal digits (0x allowed)";
    }
    case Kind::kExitStatus:
      // The match is exact, so "Verdict" is refused.
      if (value == "verdict") return "";
      return "the only value is verdict (unset: exit status 0)";
  }
  return "";
}

}  // namespace

bool ParseWholeNumber(const std::string& text, long long low, long long high, long long* value) {
  // 18 digits stay below the largest long long (about 9.2e18), so the sum below cannot overflow.
  // Leading zeros count towards the 18.
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The result is written only on success, here and in the two parsers below; a refused text
  // leaves the caller's variable as it was.
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

bool ParseHostPort(const std::string& text, std::string* host, int* port) {
  // The last colon splits the text, so "localhost:5020" gives the host "localhost" and port 5020.
  // In "::1:80" the host part would be "::1", which the character check refuses because of its
  // colons.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  long long p = 0;
  // "host:" fails here too, as its port text is empty.
  if (!ParseWholeNumber(text.substr(colon + 1), 1, 65535, &p)) return false;
  const std::string h = text.substr(0, colon);
  for (char c : h) {
    if (!IsHostChar(c)) return false;
  }
  *host = h;
  *port = static_cast<int>(p);
  return true;
}

bool ParseHex32(const std::string& text, uint32_t* value) {
  size_t start = 0;
  // The prefix is dropped only when something follows it. A bare "0x" keeps start at 0 and is
  // refused at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
  const size_t digits = text.size() - start;
  // Eight digits fill the 32 bits exactly, so the shifts below push no digit out.
  if (digits == 0 || digits > 8) return false;
  uint32_t v = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const int h = HexValue(text[i]);
    if (h < 0) return false;
    // Each digit moves the earlier ones up four bits: "ff" goes from 0 to 15 to 255.
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *value = v;
  return true;
}

// Goes through the whole table instead of stopping at the first refusal, so the operator sees all
// the problems at once.
std::vector<SettingProblem> CheckSettings(SettingsScope scope) {
  std::vector<SettingProblem> problems;
  Env* env = GetEnv();
  for (const Rule& rule : kRules) {
    if (rule.station_only && scope != SettingsScope::kStation) continue;
    std::string value;
    if (!env->GetSetting(rule.name, &value) || value.empty()) continue;
    const std::string reason = Reason(rule, value);
    if (reason.empty()) continue;
    SettingProblem problem;
    problem.name = rule.name;
    problem.message = "Setting " + problem.name;
    // Gives, for example: Setting TKM_TCP_PORT="x" refused: it must be a whole number from 1 to
    // 65535. A secret setting goes straight from its name to "refused".
    if (!rule.secret) problem.message += "=\"" + Shown(value) + "\"";
    problem.message += " refused: " + reason + ".";
    problems.push_back(std::move(problem));
  }
  return problems;
}

// Any other value counts as unset here; refusing it is left to CheckSettings.
bool ExitStatusFromVerdict() {
  std::string value;
  return GetEnv()->GetSetting("TKTEST_EXIT_STATUS", &value) && value == "verdict";
}

bool ReportSettingProblems(const std::vector<SettingProblem>& problems,
                           void (*log)(const char* line)) {
  if (problems.empty()) return false;
  Env* env = GetEnv();
  for (const SettingProblem& problem : problems) {
    env->Print(problem.message.c_str());
    env->Print("\r\n");
    // The console line gets its CR LF separately, while log gets the bare text. The pointer is
    // good only while problems lives, so a log that keeps the line must copy it.
    if (log != nullptr) log(problem.message.c_str());
  }
  env->Print("Nothing was run and no device was touched: correct the setting and start again.\r\n");
  if (log != nullptr) log("nothing was run: a setting was refused");
  return true;
}

}  // namespace z5
