// "Save Manufacturing Info", "Report Calibraion", "Update Calibration Log" and "Report Test
// Results" against a scripted device and a scripted server.

#include "server/reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calibration/cal_constants.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/register_map.h"
#include "server/server_link.h"
#include "station/profiles.h"
#include "testing/scripted_server_peer.h"
#include "testing/scripted_z5.h"
#include "tkm/tkm_errors.h"

namespace z5 {
namespace {

// Runs the report rows against a simulated device, whose flash is a plain byte array, and a server
// that records each request line. The fixture opens the device in its constructor; tests then
// prepare flash, run results or summary lines, call a row function directly and check the status
// in EL, the text in Msg and the bytes, console text or requests left behind. Tests that expect
// server traffic call Connect first, which logs in and empties the request list. Calendar time
// matters only where whole records are compared, and those tests call SetTime beforehand.
constexpr int kReadDataRegister = kRegFlashReadData;
constexpr int kWriteRegister = kRegFlashWrite;
// 1797627987 is 20805 days of 86400 seconds plus 75987 seconds, and 75987 is 21 h 6 min 27 s. Day
// 0 was a Thursday and 20805 leaves 1 when divided by 7, hence Friday.
constexpr int64_t kTestTime = 1797627987;  // Fri Dec 18 21:06:27 2026 UTC

// What lines 2 to 8 of both records read for the context the fixture sets up.
const std::string kRecordLines =
    "  Time of test (UTC): Fri Dec 18 21:06:27 2026\n"
    "  TKM Version: 1.0100\r\n"
    "  TKTestZ5 Version: 1.0600\r\n"
    "  Jig type: 2\r\n"
    "  Jig code: 17\r\n"
    "  Firmware Version: 0.9310\r\n"
    "  Bootstrap Version: 0.9400\r\n";

// The cases cover the blank-padded day, a time before 1970, leap days in 2000 (a century year that
// is one) and 2024, and a year's last second. For -1 the division into days must round down: day
// -1, second 86399, not day 0 with a negative second.
TEST(AscTimeTest, FormsTheCLibraryGives) {
  struct Case {
    int64_t t;
    const char* text;
  } cases[] = {
      {0, "Thu Jan  1 00:00:00 1970\n"},         {-1, "Wed Dec 31 23:59:59 1969\n"},
      {951782400, "Tue Feb 29 00:00:00 2000\n"}, {1709210096, "Thu Feb 29 12:34:56 2024\n"},
      {kTestTime, "Fri Dec 18 21:06:27 2026\n"}, {4102444799, "Thu Dec 31 23:59:59 2099\n"},
  };
  for (const Case& c : cases) {
    char text[32];
    EXPECT_STREQ(FormatAscTimeUtc(c.t, text, sizeof(text)), c.text) << c.t;
  }
}

class ReportsTest : public testing_support::ScriptedZ5Test {
 protected:
  // The server script, settings and profile are in place before OpenDevice. script_ is shared with
  // the serving side, so a test can change replies and read requests while the link is up.
  ReportsTest() {
    script_ = std::make_shared<ServerScript>();
    ServeScript(&env_, "127.0.0.1", 5001, script_);
    env_.SetSetting("TKTEST_SERVER_PASSWORD", "C0FFEE");
    UseProfile(kCalibrationProfile);
    ctx_.JigType = 2;
    ctx_.JigCode = 17;
    // The records print versions with four decimals, so 0.931 here appears as 0.9310 in
    // kRecordLines.
    ctx_.FirmwareVersion = 0.931;
    ctx_.BootloaderVersion = 0.94;
    OpenDevice();
  }
  // The calendar is given as its value at simulated clock zero, so the seconds already elapsed are
  // taken off. At 2500 ms the call passes kTestTime - 2, and the calendar reads kTestTime now.
  void SetTime() { env_.SetCalendarTime(kTestTime - static_cast<int64_t>(env_.NowMs() / 1000)); }
  void Connect() {
    TestConnectServer(&ctx_);
    ASSERT_EQ(ctx_.EL, kPassed);
    // Drops the login line, so that requests[0] is the first report. A failed ASSERT_EQ above
    // leaves only this helper; the calling test goes on.
    script_->requests.clear();
  }
  // Two more connections standing for the ones the network rows leave open.
  void OpenNetworkHandles() {
    ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &ctx_.EthernetHandle), 0);
    ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &ctx_.WifiHandle), 0);
  }
  // Returns a copy with an explicit length, so NUL and 0xFF bytes take part in comparisons and
  // later flash writes do not change it.
  std::string Flash(uint32_t address, size_t n) {
    return std::string(reinterpret_cast<const char*>(device_.flash().data()) + address, n);
  }
  // Goes straight into the array, not through the device registers. Bytes after the text keep what
  // they held, 0xFF on an erased page.
  void LoadFlash(uint32_t address, const std::string& bytes) {
    std::memcpy(device_.flash().data() + address, bytes.data(), bytes.size());
  }
  static std::string Padded(std::string text, size_t n) {
    text.resize(n, '\0');
    return text;
  }

  std::shared_ptr<ServerScript> script_;
};

TEST_F(ReportsTest, ManufacturingRecordIsWrittenOnceAsLaidOut) {
  SetTime();
  env_.ClearConsole();
  TestSaveManufacturingInfo(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Data written");
  const std::string record = "Z5 Manufacturing Info:\r\n" + kRecordLines;
  EXPECT_EQ(Flash(kManufacturingRecordAddress, 1024), Padded(record, 1024));
  // The row writes 1024 bytes and no more, so what follows the record stays erased.
  EXPECT_EQ(Flash(kManufacturingRecordAddress + 1024, 16), std::string(16, '\xFF'));
  EXPECT_EQ(env_.ConsoleOutput(), record);

  // The write count is taken after the first run; finding it unchanged later proves that the
  // second run wrote nothing, which equal flash contents alone would not show.
  const size_t writes = device_.WritesTo(kWriteRegister).size();
  TestSaveManufacturingInfo(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Already written");
  EXPECT_EQ(device_.WritesTo(kWriteRegister).size(), writes);
}

// The mark is the 14 characters "Z5 Manufacturi", compared with case. What follows does not
// matter, while the 13 characters "Z5 Manufactur" followed by 0xFF are not enough.
TEST_F(ReportsTest, WhatCountsAsAManufacturingRecordAlreadyWritten) {
  struct Case {
    const char* page;
    const char* msg;
  } cases[] = {
      {"Z5 Manufacturi", "Already written"},
      {"Z5 Manufacturing Info:\r\n  anything", "Already written"},
      {"Z5 Manufacturi\xFF\xFF garbage", "Already written"},
      {"Z5 Manufactur", "Data written"},
      {"z5 Manufacturing Info:\r\n", "Data written"},
      {"Z5 Calibration Info:\r\n", "Data written"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh erased page, since the case before it left a record there.
    std::memset(device_.flash().data() + kManufacturingRecordAddress, 0xFF, FlashPageSize);
    LoadFlash(kManufacturingRecordAddress, c.page);
    TestSaveManufacturingInfo(&ctx_);
    EXPECT_EQ(ctx_.EL, kPassed) << c.page;
    EXPECT_STREQ(ctx_.Msg, c.msg) << c.page;
    if (std::strcmp(c.msg, "Data written") == 0) {
      // 24 is the length of the header line with its line end. Only that is compared, as the time
      // line is not fixed in this test.
      EXPECT_EQ(Flash(kManufacturingRecordAddress, 24), "Z5 Manufacturing Info:\r\n") << c.page;
    } else {
      EXPECT_EQ(Flash(kManufacturingRecordAddress, std::strlen(c.page)), c.page);
    }
  }
}

// A page that cannot be read is not taken for one that holds a record; a page that cannot be
// written ends the row too. Either way no record is left behind.
struct PageFault {
  const char* name;
  // The register whose access fails: the read one makes the row fail while loading the page, the
  // write one while storing it.
  int fault_register;
  int (*row)(TestContext*);
  // Start address of the page that must still be fully erased after the row.
  uint32_t page;
  const char* msg;
};

// GoogleTest finds this by name and prints the case's name instead of the struct's raw bytes.
void PrintTo(const PageFault& fault, std::ostream* os) { *os << fault.name; }

class RecordPageFaultTest : public ReportsTest, public ::testing::WithParamInterface<PageFault> {};

TEST_P(RecordPageFaultTest, EndsFatalAndLeavesThePageAsItWas) {
  const PageFault& c = GetParam();
  device_.FailOn(c.fault_register, {4, false});
  c.row(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, c.msg);
  EXPECT_EQ(Flash(c.page, FlashPageSize), std::string(FlashPageSize, '\xFF'));
  // A failed read must end the row before it erases or writes anything. With a write fault the row
  // has already reached the writing step, so this is not asked of it.
  if (c.fault_register == kReadDataRegister) {
    EXPECT_TRUE(device_.WritesTo(kWriteRegister).empty());
    EXPECT_TRUE(device_.erased_pages().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RecordPageFaultTest,
    ::testing::Values(PageFault{"ManufacturingRead", kReadDataRegister, TestSaveManufacturingInfo,
                                kManufacturingRecordAddress, "Comm Error: (1244)"},
                      PageFault{"ManufacturingWrite", kWriteRegister, TestSaveManufacturingInfo,
                                kManufacturingRecordAddress, "Write Failed"},
                      PageFault{"LogRead", kReadDataRegister, TestUpdateCalibrationLog,
                                kCalibrationLogAddress, "Comm Error: (1244)"},
                      PageFault{"LogWrite", kWriteRegister, TestUpdateCalibrationLog,
                                kCalibrationLogAddress, "Write Failed"}),
    [](const ::testing::TestParamInfo<PageFault>& p) { return std::string(p.param.name); });

TEST_F(ReportsTest, FirstLogEntryOnAnErasedPage) {
  SetTime();
  std::strcpy(run_.CalResultText, "Cal Constants Written");
  std::strcpy(run_.AccuracyResultText, "Max Error: 0.0021%");
  env_.ClearConsole();
  TestUpdateCalibrationLog(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Data written");
  const std::string entry = "Z5 Calibration Info:\r\n" + kRecordLines +
                            "  Cal Result: Cal Constants Written\r\n"
                            "  Acc Result: Max Error: 0.0021%\r\n";
  // The rest of the page is NUL, not 0xFF: the erased bytes of the old page are cleared as they
  // move back.
  EXPECT_EQ(Flash(kCalibrationLogAddress, 4096), Padded(entry, 4096));
  EXPECT_EQ(env_.ConsoleOutput(), entry);
}

TEST_F(ReportsTest, ResultTextsAreEmptyWhenCalibrationDidNotSucceed) {
  SetTime();
  TestUpdateCalibrationLog(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  const std::string entry =
      "Z5 Calibration Info:\r\n" + kRecordLines + "  Cal Result: \r\n  Acc Result: \r\n";
  EXPECT_EQ(Flash(kCalibrationLogAddress, 512), Padded(entry, 512));
}

// The new entry goes in front, the seven newest old entries move back one place with every
// byte of 0x80 or above cleared, and the oldest is gone.
TEST_F(ReportsTest, TheLogRollsByOneEntry) {
  // Each old entry has text with three high bytes, NULs up to byte 500 and 0xFF up to 512, so both
  // kinds of high byte have to be cleared. Eight of them fill the 4096-byte page exactly.
  std::string old_page;
  for (int e = 0; e < 8; ++e) {
    std::string entry = "entry " + std::to_string(e) + " \x80\xC3\xA9 end";
    entry.resize(500, '\0');
    entry.resize(512, '\xFF');
    old_page += entry;
  }
  LoadFlash(kCalibrationLogAddress, old_page);
  TestUpdateCalibrationLog(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  const std::string page = Flash(kCalibrationLogAddress, 4096);
  EXPECT_EQ(page.compare(0, 22, "Z5 Calibration Info:\r\n"), 0);
  for (int e = 0; e < 7; ++e) {
    // High bytes become NUL in place and are not removed, so " end" keeps its offset. The NULs
    // come from a counted string because a literal would stop at the first one.
    const std::string moved =
        std::string("entry ") + std::to_string(e) + " " + std::string(3, '\0') + " end";
    // Old entry e now sits in slot e + 1: entry 0 at byte 512, entry 6 at byte 3584.
    EXPECT_EQ(page.substr(512 * (e + 1), 512), Padded(moved, 512)) << e;
  }
  EXPECT_EQ(page.find("entry 7"), std::string::npos);
}

// An entry longer than 512 bytes is cut there by the entry that follows it, with no NUL
// between them.
TEST_F(ReportsTest, ALongEntryIsCutByTheOlderEntries) {
  std::string long_result(600, 'c');
  std::strcpy(run_.CalResultText, long_result.c_str());
  LoadFlash(kCalibrationLogAddress, "older entry");
  env_.ClearConsole();
  TestUpdateCalibrationLog(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  const std::string page = Flash(kCalibrationLogAddress, 4096);
  // The first NUL comes at 512 + 11 = 523, which shows that the new entry ran right up to the old
  // one.
  EXPECT_EQ(page.find('\0'), 523u);  // "older entry" fills 512..522
  EXPECT_EQ(page.substr(500, 23), std::string(12, 'c') + "older entry");
  // The whole entry was shown before it was cut.
  EXPECT_NE(env_.ConsoleOutput().find(long_result + "\r\n  Acc Result: \r\n"), std::string::npos);
}

TEST_F(ReportsTest, CalibrationReportSendsTheFortyOneNewConstants) {
  Connect();
  for (int i = 0; i < kCalConstantCount; ++i) {
    run_.NewCalConstants[i] = static_cast<float>(CalConstantTable[i].nominal);
  }
  // A constant that is not a number must still be sent, as the text "nan", and must not stop the
  // report.
  run_.NewCalConstants[16] = std::nanf("");
  // Nine decimals are sent, so 2.0e-8 arrives as 0.000000020.
  run_.NewCalConstants[40] = 2.0e-8f;
  TestReportCalibration(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Sent 41 cal points. ");
  ASSERT_EQ(script_->requests.size(), 1u);
  const std::string& request = script_->requests[0];
  // DeviceSerial 0 until "Serial Number" sets it.
  EXPECT_EQ(request.rfind("cal 0x0000000000000000 {HS 10.0V PSlope:0.000315806;", 0), 0u)
      << request;
  EXPECT_NE(request.find(";HS 0.01V Offset:-0.010586957;HR 10.0V PSlope:nan;"), std::string::npos)
      << request;
  EXPECT_NE(request.find(";DAC0 Slope:13200.000000000;"), std::string::npos);
  const std::string tail = ";IS 200uA:0.000200000;I Bias:0.000000020}\r\n";
  EXPECT_EQ(request.substr(request.size() - tail.size()), tail);
  // Semicolons stand between items only, so 40 of them mean 41 items; the count starts at 1 for
  // the last.
  size_t items = 1;
  for (char c : request) items += c == ';';
  EXPECT_EQ(items, 41u);
}

TEST_F(ReportsTest, ReportsThatTheServerRefusesEndFatalWithItsCode) {
  Connect();
  script_->replies = {"500\r\n"};
  TestReportCalibration(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (500)");

  const char* line = "Open Tarvik : Passed : Tarvik Z5 Found";
  ctx_.SummaryLine[0] = line;
  ctx_.TestCount = 3;
  TestReportResults(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (500)");
  // The device connections stay open.
  EXPECT_EQ(TKM_Close(ctx_.DeviceHandle), 0);

  // With a null link ReportCalPoints returns an error before anything is sent.
  ctx_.ServerConn = nullptr;  // the link never made
  TestReportCalibration(&ctx_);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (3)");
}

TEST_F(ReportsTest, ResultReportSendsTheLinesOfTheRowsThatRanBeforeIt) {
  // SummaryLine keeps bare pointers into these strings, so the vector is filled once and left
  // alone until the test ends.
  std::vector<std::string> texts;
  for (int i = 0; i < kMaxTests; ++i)
    texts.push_back("Row " + std::to_string(i) + " : Passed : ok");
  // What is sent stops at the first missing line, and the list's tail is left out: two rows under
  // the calibration profile (23 gives 21), one under the final profile (17 gives 16, 1 gives 0).
  // With four lines made out of 17, all four are sent.
  struct Case {
    const char* name;
    const StationProfile* profile;
    int test_count;
    int lines_made;  // summary lines present from position 0
    const char* keyword;
    int sent;
  } cases[] = {
      {"calibration bench, every row ran", &kCalibrationProfile, 23, 23, "test ", 21},
      {"final bench, every row ran", &kFinalProfile, 17, 17, "qtest ", 16},
      {"final bench, Fatal in row 4 skipped the rest", &kFinalProfile, 17, 4, "qtest ", 4},
      {"a list of one row", &kFinalProfile, 1, 1, "qtest ", 0},
      {"the longest list", &kCalibrationProfile, kMaxTests, kMaxTests, "test ", kMaxTests - 2},
  };
  OpenNetworkHandles();
  for (const Case& c : cases) {
    UseProfile(*c.profile);
    Connect();
    for (int i = 0; i < kMaxTests; ++i) {
      ctx_.SummaryLine[i] = i < c.lines_made ? texts[i].c_str() : nullptr;
    }
    ctx_.TestCount = c.test_count;
    // 470010002 is 0x1c03c892, padded to 16 digits in the expected request.
    ctx_.DeviceSerial = 470010002;
    env_.ClearConsole();
    TestReportResults(&ctx_);
    EXPECT_EQ(ctx_.EL, kPassed) << c.name;
    EXPECT_EQ(ctx_.Msg, "Sent " + std::to_string(c.sent) + " results. ") << c.name;
    std::string expected = std::string(c.keyword) + "0x000000001c03c892 {";
    for (int i = 0; i < c.sent; ++i) expected += (i > 0 ? ";" : "") + texts[i];
    expected += "}\r\n";
    ASSERT_EQ(script_->requests.size(), 1u) << c.name;
    EXPECT_EQ(script_->requests[0], expected) << c.name;
    // Both sides are truth values: the length line must open the console output for "test" reports
    // and must not for "qtest" ones.
    EXPECT_EQ(env_.ConsoleOutput().find("TX length: ") == 0, std::strcmp(c.keyword, "test ") == 0)
        << c.name;
    // Every device connection was closed.
    for (int handle : {ctx_.DeviceHandle, ctx_.EthernetHandle, ctx_.WifiHandle}) {
      // Closing again gives the bad-handle error only if the row had already closed the handle.
      EXPECT_EQ(TKM_Close(handle), TKM_errBadHandle) << c.name;
    }
    // The row closed all three connections, so they are opened again for the next case.
    OpenDevice();
    OpenNetworkHandles();
  }
}

}  // namespace
}  // namespace z5
