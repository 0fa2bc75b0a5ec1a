/*
 * Checks how configuration text becomes table slots, and how lookups and the TestReadConfigFile
 * row see them. Files live in a fake environment; a test either runs the row and looks at its
 * status and message, or calls the loader and reads the slots. The table belongs to the fixture's
 * run and is not emptied between loads, so a test that loads twice sees leftovers unless it
 * assigns a fresh RunState.
 */
#include "server/station_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "run/run_state.h"
#include "testing/fake_env.h"

namespace z5 {
namespace {

// These eight keys are enough for the row to pass. Tests cut and replace parts by position: SSID
// has to stay the first line and Ethernet_DHCP the last.
const char* const kCompleteFile =
    "SSID:Bench\n"
    "PASS:secret\n"
    "Wireless_IP:192.168.1.50\n"
    "Wireless_SubNet:255.255.255.0\n"
    "Wireless_Gateway:192.168.1.1\n"
    "Wireless_DHCP:0\n"
    "Ethernet_IP:10.0.0.1\n"
    "Ethernet_DHCP:1\n";

class StationConfigTest : public ::testing::Test {
 protected:
  TestContext RunRow() {
    TestContext ctx;
    ctx.Run = &run_;
    TestReadConfigFile(&ctx);
    return ctx;
  }

  FakeEnv env_;
  ScopedEnv scoped_{&env_};
  RunState run_;  // each test's own run
};

TEST_F(StationConfigTest, SingleLines) {
  struct Case {
    const char* line;
    const char* name;
    const char* text;
    double number;
  } cases[] = {
      {"SSID :Bench\n", "SSID ", "Bench\n", 0},
      {"Wireless_DHCP: 1\n", "Wireless_DHCP", " 1\n", 1},
      {"Ethernet_IP:10.0.0.1\n", "Ethernet_IP", "10.0.0.1\n", 10.0 * (1 << 24) + 1},
      {"Ethernet_IP: 10.0.0.1\n", "Ethernet_IP", " 10.0.0.1\n", 10.0 * (1 << 24) + 1},
      {"Mask:255.255.255.0\n", "Mask", "255.255.255.0\n", 4294967040.0},
      {"Gain:3.5\n", "Gain", "3.5\n", 3.5},
      {"Gain:1.2.3.4.5\n", "Gain", "1.2.3.4.5\n", 1.2},
      {"Mask:0x10\n", "Mask", "0x10\n", 0},
      {"Mask: 0x10\n", "Mask", " 0x10\n", 0},
      {"Mask:-0x10\n", "Mask", "-0x10\n", 0},
      {"Note:a:b\n", "Note", "a:b\n", 0},
      {"\n", "\n", "", 0},
      {"# comment\n", "# comment\n", "", 0},
      {"Last:7", "Last", "7", 7},
      {"Empty:", "Empty", "", 0},
  };
  for (const Case& c : cases) {
    ConfigEntry e;
    ParseConfigLine(c.line, &e);
    EXPECT_STREQ(e.name, c.name) << c.line;
    EXPECT_STREQ(e.text, c.text) << c.line;
    EXPECT_DOUBLE_EQ(e.number, c.number) << c.line;
  }
}

TEST_F(StationConfigTest, CompleteFilePasses) {
  env_.AddFile(kConfigFileName, kCompleteFile);
  TestContext ctx = RunRow();
  EXPECT_EQ(ctx.EL, kPassed);
  EXPECT_STREQ(ctx.Msg, "Entries Found: 8");
  char text[kConfigTextSize] = "untouched";
  ASSERT_EQ(GetConfigText(run_, "SSID", text), 0);
  EXPECT_STREQ(text, "Bench\n");
  double number = -1;
  ASSERT_EQ(GetConfigNumber(run_, "Wireless_SubNet", &number), 0);
  EXPECT_DOUBLE_EQ(number, 4294967040.0);
  // Keys are case-sensitive. A failed lookup leaves the destination as it was, so text and number
  // still hold the earlier results.
  EXPECT_EQ(GetConfigText(run_, "ssid", text), 1);
  EXPECT_STREQ(text, "Bench\n");
  EXPECT_EQ(GetConfigNumber(run_, "Missing", &number), 1);
  EXPECT_DOUBLE_EQ(number, 4294967040.0);
}

TEST_F(StationConfigTest, CrLfLinesReadAsOneNewline) {
  std::string crlf;
  for (const char* p = kCompleteFile; *p; ++p) {
    if (*p == '\n') crlf += '\r';
    crlf += *p;
  }
  env_.AddFile(kConfigFileName, crlf);
  EXPECT_EQ(RunRow().EL, kPassed);
  char text[kConfigTextSize];
  ASSERT_EQ(GetConfigText(run_, "PASS", text), 0);
  EXPECT_STREQ(text, "secret\n");
}

TEST_F(StationConfigTest, MissingFileAndMissingKeys) {
  TestContext missing = RunRow();
  EXPECT_EQ(missing.EL, kFatal);
  EXPECT_STREQ(missing.Msg, "Could not read ConfigFile");

  std::string file = kCompleteFile;
  // Keys are not trimmed: the blank before the colon makes the name "SSID ", which does not match.
  file.replace(0, std::string("SSID:Bench").size(), "SSID :Bench");
  env_.AddFile(kConfigFileName, file);
  TestContext blank_in_key = RunRow();
  EXPECT_EQ(blank_in_key.EL, kFatal);
  EXPECT_STREQ(blank_in_key.Msg, "Config field SSID not found.");

  file = kCompleteFile;
  file.erase(file.find("Wireless_DHCP"), std::string("Wireless_DHCP:0\n").size());
  file.erase(file.find("Ethernet_DHCP"));
  env_.AddFile(kConfigFileName, file);
  // Slot 5, where the load before had Wireless_DHCP, now holds Ethernet_IP, so the key is in no
  // slot.
  TestContext two_missing = RunRow();
  EXPECT_EQ(two_missing.EL, kFatal);
  EXPECT_STREQ(two_missing.Msg, "Config field Wireless_DHCP not found.");
}

TEST_F(StationConfigTest, FirstDuplicateWinsAndBlankLinesCount) {
  // The extra key takes slot 0 and the blank line slot 1, which makes 10 entries. The file's own
  // Wireless_DHCP:0 lands in slot 7, and the search stops before it.
  env_.AddFile(kConfigFileName, std::string("Wireless_DHCP:5\n\n") + kCompleteFile);
  TestContext ctx = RunRow();
  EXPECT_EQ(ctx.EL, kPassed);
  EXPECT_STREQ(ctx.Msg, "Entries Found: 10");
  double number = 0;
  ASSERT_EQ(GetConfigNumber(run_, "Wireless_DHCP", &number), 0);
  EXPECT_DOUBLE_EQ(number, 5);
  char text[kConfigTextSize];
  ASSERT_EQ(GetConfigText(run_, "Wireless_DHCP", text), 0);
  EXPECT_STREQ(text, "5\n");
}

TEST_F(StationConfigTest, OnlyThirtyTwoLinesAreRead) {
  std::string file = kCompleteFile;
  // 8 + 24 lines fill the table exactly: Other23 is in slot 31, and Late would be the 33rd line.
  for (int i = 0; i < 24; ++i) file += "Other" + std::to_string(i) + ":x\n";
  std::string with_late_key = file + "Late:1\n";
  for (int i = 0; i < 7; ++i) with_late_key += "More:2\n";
  env_.AddFile(kConfigFileName, with_late_key);
  TestContext ctx = RunRow();
  EXPECT_EQ(ctx.EL, kPassed);
  EXPECT_STREQ(ctx.Msg, "Entries Found: 32");
  double number = 0;
  EXPECT_EQ(GetConfigNumber(run_, "Other23", &number), 0);
  EXPECT_EQ(GetConfigNumber(run_, "Late", &number), 1);

  // A required key on line 33 is missing.
  run_ = RunState();  // a fresh run
  std::string late_required(std::string(kCompleteFile).substr(std::string("SSID:Bench\n").size()));
  for (int i = 0; i < 25; ++i) late_required += "Other" + std::to_string(i) + ":x\n";
  late_required += "SSID:Bench\n";
  env_.AddFile(kConfigFileName, late_required);
  TestContext late = RunRow();
  EXPECT_EQ(late.EL, kFatal);
  EXPECT_STREQ(late.Msg, "Config field SSID not found.");
}

TEST_F(StationConfigTest, LongLinesAreReadInPiecesOf127) {
  const std::string value(200, 'v');
  // The first piece is "Long:" and 122 of the 200 characters. The other 78 and the newline form a
  // second line without a colon, so they become a name with an empty text.
  env_.AddFile(kConfigFileName, "Long:" + value + "\nNext:1\n");
  int count = 0;
  ASSERT_EQ(LoadStationConfig(&run_, &count), 0);
  EXPECT_EQ(count, 3);
  const ConfigEntry* table = run_.StationConfig;
  EXPECT_STREQ(table[0].name, "Long");
  EXPECT_EQ(std::string(table[0].text), std::string(122, 'v'));
  EXPECT_EQ(std::string(table[1].name), std::string(78, 'v') + "\n");
  EXPECT_STREQ(table[1].text, "");
  EXPECT_STREQ(table[2].name, "Next");
}

// A line of 127 characters with its newline is one entry; one character more and its newline
// is read as a line of its own.
TEST_F(StationConfigTest, LineLengthAtItsEdge) {
  // "Key:", 122 characters and the newline make 127. With 123 the newline no longer fits and
  // becomes an entry named "\n", which moves Next to slot 2.
  const struct {
    size_t value_chars;  // after "Key:"
    int entries;
    const char* second_name;
  } cases[] = {{122, 2, "Next"}, {123, 3, "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_chars);
    run_ = RunState();
    env_.AddFile(kConfigFileName, "Key:" + std::string(c.value_chars, 'v') + "\nNext:1\n");
    int count = 0;
    ASSERT_EQ(LoadStationConfig(&run_, &count), 0);
    EXPECT_EQ(count, c.entries);
    const ConfigEntry* table = run_.StationConfig;
    EXPECT_STREQ(table[0].name, "Key");
    EXPECT_EQ(std::string(table[0].text), std::string(std::min<size_t>(c.value_chars, 122), 'v') +
                                              (c.value_chars <= 122 ? "\n" : "v"));
    EXPECT_STREQ(table[1].name, c.second_name);
  }
}

TEST_F(StationConfigTest, ALaterShorterLoadKeepsTheSlotsBeyondIt) {
  env_.AddFile(kConfigFileName, std::string(kCompleteFile));
  int count = 0;
  ASSERT_EQ(LoadStationConfig(&run_, &count), 0);
  env_.AddFile(kConfigFileName, "A:1\n");
  ASSERT_EQ(LoadStationConfig(&run_, &count), 0);
  EXPECT_EQ(count, 1);
  double number = 0;
  // Lookups go through all 32 slots whatever the last count was. The second load replaced only
  // slot 0, so SSID is gone while PASS is still found.
  EXPECT_EQ(GetConfigNumber(run_, "PASS", &number), 0);  // slot 1 is still the earlier line
  EXPECT_EQ(GetConfigNumber(run_, "SSID", &number), 1);
  env_.RemoveFile(kConfigFileName);
  count = 99;
  // A file that cannot be read changes neither the count nor the table, so A from the last good
  // load remains.
  EXPECT_EQ(LoadStationConfig(&run_, &count), 1);
  EXPECT_EQ(count, 99);
  EXPECT_EQ(GetConfigNumber(run_, "A", &number), 0);
}

}  // namespace
}  // namespace z5
