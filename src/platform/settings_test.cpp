/*
 * Sets environment settings in a fake Env and checks which of them CheckSettings refuses and what
 * the messages say. A table of bad values is tried one at a time, then good, unset and empty
 * values must pass. Further tests cover the secret value, the two scopes and the cleaning and
 * shortening of a shown value. The last one calls the three parsers directly, without an Env.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_env.h"

namespace z5 {
namespace {

// reason is only a fragment to look for, so a message may be reworded around it without breaking
// the test.
struct BadSetting {
  const char* name;
  const char* value;
  const char* reason;  // part of the message
};

// Each of these is refused (the message names the setting and why); none takes a default.
const BadSetting kBadSettings[] = {
    {"TKM_TIMEOUT_MS", "abc", "whole number from 1 to 600000"},
    {"TKM_TIMEOUT_MS", "0", "whole number from 1 to 600000"},
    {"TKM_TIMEOUT_MS", " 3000", "whole number"},
    {"TKM_TIMEOUT_MS", "3000ms", "whole number"},
    {"TKM_RECONNECT_MS", "-1", "whole number from 0 to 600000"},
    {"TKM_TCP_PORT", "65536", "whole number from 1 to 65535"},
    {"TKM_USB_ENDPOINT", "127.0.0.1", "HOST:PORT"},
    {"TKM_USB_ENDPOINT", "127.0.0.1:0", "HOST:PORT"},
    {"TKTEST_SERVER", "garbage", "HOST:PORT"},
    {"TKTEST_SERVER", "127.0.0.1", "HOST:PORT"},
    {"TKTEST_SERVER", ":5001", "HOST:PORT"},
    {"TKTEST_SERVER", "127.0.0.1:http", "HOST:PORT"},
    {"TKTEST_SERVER", "bad host:5001", "HOST:PORT"},
    {"TKTEST_SERVER_TIMEOUT_MS", "30s", "whole number from 1 to 2147483647"},
    {"TKTEST_SERVER_PASSWORD", "0x123456789", "1 to 8 hexadecimal digits"},
    {"TKTEST_SERVER_PASSWORD", "secretpw", "1 to 8 hexadecimal digits"},
    {"TKTEST_EXIT_STATUS", "1", "verdict"},
    {"TKTEST_EXIT_STATUS", "Verdict", "verdict"},
};

TEST(SettingsTest, EachBadSettingIsRefusedWithItsReason) {
  for (const BadSetting& bad : kBadSettings) {
    // A new environment for each row, so that no earlier bad value remains and exactly one problem
    // is expected. scoped is declared after env and so is destroyed before it.
    FakeEnv env;
    ScopedEnv scoped(&env);
    env.SetSetting(bad.name, bad.value);
    std::vector<SettingProblem> problems = CheckSettings(SettingsScope::kStation);
    // ASSERT and not EXPECT, since problems[0] below needs an element to exist.
    ASSERT_EQ(problems.size(), 1u) << bad.name << "=" << bad.value;
    EXPECT_EQ(problems[0].name, bad.name);
    EXPECT_NE(problems[0].message.find(bad.name), std::string::npos) << problems[0].message;
    EXPECT_NE(problems[0].message.find(bad.reason), std::string::npos) << problems[0].message;
  }
}

TEST(SettingsTest, GoodUnsetAndEmptySettingsPass) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  EXPECT_TRUE(CheckSettings(SettingsScope::kStation).empty());
  env.SetSetting("TKM_USB_ENDPOINT", "localhost:5020");
  env.SetSetting("TKM_TCP_PORT", "502");
  // The upper limit itself must pass, as must the lower limits 0 and 1 set below.
  env.SetSetting("TKM_TIMEOUT_MS", "600000");
  env.SetSetting("TKM_RECONNECT_MS", "0");
  env.SetSetting("TKTEST_SERVER", "10.1.2.3:5001");
  // The 0x prefix and mixed-case digits are both allowed.
  env.SetSetting("TKTEST_SERVER_PASSWORD", "0xDEADbeef");
  env.SetSetting("TKTEST_SERVER_TIMEOUT_MS", "1");
  env.SetSetting("TKTEST_EXIT_STATUS", "verdict");
  // This name has no row in the rule table, so its text is not judged.
  env.SetSetting("TKTEST_METER_PORT", "any text at all");
  EXPECT_TRUE(CheckSettings(SettingsScope::kStation).empty());
  // An empty setting is no setting (Windows cannot even make one).
  env.SetSetting("TKTEST_SERVER", "");
  // These replace good values in the same environment, so passing again shows that an empty text
  // is skipped and not parsed.
  env.SetSetting("TKM_TIMEOUT_MS", "");
  EXPECT_TRUE(CheckSettings(SettingsScope::kStation).empty());
}

TEST(SettingsTest, PasswordValueNeverInTheMessage) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  // The 'h' is no hexadecimal digit, so the value is refused and a message is made. Without a
  // refusal there would be no text to search.
  env.SetSetting("TKTEST_SERVER_PASSWORD", "hunter2pw");
  std::vector<SettingProblem> problems = CheckSettings(SettingsScope::kStation);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message.find("hunter2"), std::string::npos) << problems[0].message;
}

TEST(SettingsTest, UtilitiesCheckOnlyWhatTheyRead) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  // Both values are bad, but TKTEST_SERVER is a station-only rule: the utility scope reports one
  // problem, the station scope two.
  env.SetSetting("TKTEST_SERVER", "garbage");
  env.SetSetting("TKM_TCP_PORT", "x");
  std::vector<SettingProblem> problems = CheckSettings(SettingsScope::kUtility);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].name, "TKM_TCP_PORT");
  EXPECT_EQ(CheckSettings(SettingsScope::kStation).size(), 2u);
}

TEST(SettingsTest, ShownValueIsPrintableAndBounded) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  // 204 characters, beginning with an escape sequence that a console could act on. The message
  // shows "?[2J", 56 nines and "...", which keeps it at 138 characters.
  env.SetSetting("TKM_TCP_PORT", std::string("\x1b[2J") + std::string(200, '9'));
  std::vector<SettingProblem> problems = CheckSettings(SettingsScope::kUtility);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message.find('\x1b'), std::string::npos);
  EXPECT_LT(problems[0].message.size(), 200u);
}

TEST(SettingsTest, ParsersAcceptExactlyTheirForms) {
  long long n = 0;
  EXPECT_TRUE(ParseWholeNumber("42", 0, 100, &n));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(ParseWholeNumber("+42", 0, 100, &n));
  EXPECT_FALSE(ParseWholeNumber("", 0, 100, &n));
  // Twenty digits are refused for their length before any arithmetic, so the range check never
  // meets an overflowed number.
  EXPECT_FALSE(ParseWholeNumber("99999999999999999999", 0, 100, &n));
  std::string host;
  int port = 0;
  // Covers '-', '.' and a digit in the host together with the highest port.
  EXPECT_TRUE(ParseHostPort("server-1.local:65535", &host, &port));
  EXPECT_EQ(host, "server-1.local");
  EXPECT_EQ(port, 65535);
  uint32_t v = 0;
  EXPECT_TRUE(ParseHex32("0Xff", &v));
  EXPECT_EQ(v, 0xFFu);
  // The largest 32-bit value, using all eight digits.
  EXPECT_TRUE(ParseHex32("FFFFFFFF", &v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
  // A prefix without digits is not a number, and the blank in the next text is not skipped.
  EXPECT_FALSE(ParseHex32("0x", &v));
  EXPECT_FALSE(ParseHex32("12 34", &v));
}

}  // namespace
}  // namespace z5
