// The settings the programs read from the environment, checked before anything else happens.
//
// A setting that is present but does not parse is refused, never replaced by its default: the
// program names it with the reason and ends before it touches a device. An unset setting (or an
// empty one, which a Windows "set NAME=" cannot even make) takes its default. The values of
// secret settings (TKTEST_SERVER_PASSWORD) never appear in a problem's text.
//
// The parsers are shared by the code that later uses each setting, so that what the check
// accepts and what the user of the setting accepts cannot drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace z5 {

// Whole decimal number in [low, high], digits only (no sign, blanks or suffix).
bool ParseWholeNumber(const std::string& text, long long low, long long high, long long* value);
// "host:port": host letters, digits, '.', '-' or '_' (a dotted IPv4 address or a name), port 1
// to 65535. The port is required.
bool ParseHostPort(const std::string& text, std::string* host, int* port);
// 1 to 8 hexadecimal digits, optionally after "0x" or "0X".
bool ParseHex32(const std::string& text, uint32_t* value);

// Which programs' settings: the device library's and the exit status (every program), or
// those and the station's own (test server, meter port, run records).
enum class SettingsScope { kUtility, kStation };

struct SettingProblem {
  std::string name;
  std::string message;  // one line: the setting, its value (unless secret) and the reason
};

// Every present setting of the scope that does not parse, in a fixed order.
std::vector<SettingProblem> CheckSettings(SettingsScope scope);

// TKTEST_EXIT_STATUS: unset or empty keeps exit status 0; "verdict" makes it tell the result.
bool ExitStatusFromVerdict();

// Exit status of a program that refused its settings (whatever TKTEST_EXIT_STATUS says).
constexpr int kExitSettingsRefused = 3;

// Prints each problem on the console, passes it to log (one line, no line end), and closes
// with a line telling the operator what to do. False when there was nothing to refuse.
bool ReportSettingProblems(const std::vector<SettingProblem>& problems,
                           void (*log)(const char* line));

}  // namespace z5
