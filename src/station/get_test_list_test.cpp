/*
 * Calls GetTestList directly with a chosen profile and station mask, without a device or a station
 * run, and compares the list it builds. Build makes the call and copies the outcome into a Built,
 * which the tests then check for row names and their order, test functions, the report row's index
 * and the title. The masks decide nearly everything: which catalogue is read, which of its rows
 * are taken and which row counts as the report. The last test covers the table that leads from a
 * device type to the builder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_functions.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/station_lists.h"

namespace z5 {
namespace {

// A copy of what GetTestList leaves behind. The title has to be copied: it points to a static
// buffer that the next call overwrites, and some tests hold several results at once.
struct Built {
  std::vector<std::string> names;
  std::vector<TestFunction> functions;
  int report_index = 0;
  std::string title;
};

// Runs GetTestList once and checks on the way what must hold for any list: return value 0, and
// each row not yet run and without details.
Built Build(const StationProfile& profile, uint32_t mask) {
  TestContext ctx;
  ctx.Profile = &profile;
  ctx.StationMask = mask;
  // A value no list can produce, since indexes end at 49. A -1 in the result therefore shows that
  // GetTestList set it and did not just leave the field alone.
  ctx.ReportIndex = 99;
  // Room for kMaxTests rows, the bound at which GetTestList stops filling.
  TestEntry list[kMaxTests];
  const char* title = nullptr;
  EXPECT_EQ(0, GetTestList(&ctx, list, &title));
  Built b;
  for (int i = 0; i < ctx.TestCount; ++i) {
    EXPECT_EQ(kNotRun, list[i].status);
    EXPECT_STREQ("", list[i].details);
    b.names.push_back(list[i].name);
    b.functions.push_back(list[i].function);
  }
  b.report_index = ctx.ReportIndex;
  // Building a std::string from a null pointer is undefined, so a missing title becomes a text
  // that fails the comparison readably.
  b.title = title ? title : "(null)";
  return b;
}

// What mask bit 0x400 gives. Comparing vectors checks the order as well as the names.
const std::vector<std::string> kShortList = {"TKtestZ5 Version", "Open Tarvik",
                                             "Test DIO Operation", "Analog Test"};

TEST(GetTestListTest, TheThreeBenchesRunTheirLists) {
  Built cal = Build(kCalibrationProfile, kCalibrationProfile.station_mask);
  EXPECT_EQ(z5test::kCalibrationList, cal.names);
  EXPECT_EQ(27, cal.report_index);  // "Update Calibration Log", ahead of "Report Test Results"
  EXPECT_EQ("TKtestZ5 1.06", cal.title);

  Built fin = Build(kFinalProfile, kFinalProfile.station_mask);
  EXPECT_EQ(z5test::kFinalList, fin.names);
  // Counted from 0, so the report is the 18th row of the final list.
  EXPECT_EQ(17, fin.report_index);
  EXPECT_EQ("TKtestZ5 1.06", fin.title);

  Built quick = Build(kQuickProfile, kQuickProfile.station_mask);
  EXPECT_EQ(z5test::kQuickList, quick.names);
  // No row of the quick list carries the report function, and the index stays at the -1
  // GetTestList starts from.
  EXPECT_EQ(-1, quick.report_index);
  EXPECT_EQ("TKtestZ5 0.98", quick.title);
}

// Pairs each row name with its function, because a list with the right names could still run the
// wrong tests.
TEST(GetTestListTest, RowsCarryTheirTestFunctions) {
  // Names are compared letter for letter with the catalogue's, so a spelling such as "Report
  // Calibraion" has to be the same in both places.
  const std::pair<const char*, TestFunction> kFunctions[] = {
      {"TKtestZ5 Version", TestProgramVersion},
      {"Open Tarvik", TestOpenTarvik},
      {"Firmware Version", TestFirmwareVersion},
      {"Read Config File", TestReadConfigFile},
      {"Connect to TKTest Server", TestConnectServer},
      {"Read Test Jig Info", TestReadJigInfo},
      {"Self Diagnostic", TestSelfDiagnostic},
      {"Load Recovery Image", TestLoadRecoveryImage},
      {"Load web pages", TestLoadWebPages},
      {"Serial Number", TestSerialNumber},
      {"Ethernet MAC", TestEthernetMac},
      {"Check Calibration", TestCheckCalibration},
      {"Vs and Current", TestVsAndCurrent},
      {"Vmux", TestVmux},
      {"System Time", TestSystemTime},
      {"Startup DAQ Settings", TestStartupSettings},
      {"Device Name", TestDeviceName},
      {"Temperature Sensor", TestTemperatureSensor},
      {"DIO Short Test", TestDioShort},
      {"DIO Jig Test", TestDioJig},
      {"DAC Test", TestDac},
      {"WiFi Test", TestWifi},
      {"Ethernet test", TestEthernet},
      {"AIn Noise (16b counts)", TestAinNoise},
      {"Calibrate", TestCalibrate},
      {"Reset", TestReset},
      {"Test AIn Accuracy", TestAinAccuracy},
      {"Save Manufacturing Info", TestSaveManufacturingInfo},
      {"Report Calibraion", TestReportCalibration},
      {"Update Calibration Log", TestUpdateCalibrationLog},
      {"Report Test Results", TestReportResults},
      {"Test DIO Operation", TestDioOperation},
      {"Analog Test", TestAnalogShort},
  };
  // Looks up each row of a list by name. The found flag is what catches a row the table doesn't
  // know; without it such a row would pass unchecked.
  auto check = [&](const Built& b) {
    for (size_t i = 0; i < b.names.size(); ++i) {
      bool found = false;
      for (const auto& [name, function] : kFunctions) {
        if (b.names[i] == name) {
          found = true;
          EXPECT_EQ(function, b.functions[i]) << name;
        }
      }
      EXPECT_TRUE(found) << b.names[i];
    }
  };
  check(Build(kCalibrationProfile, 0x711C1));
  check(Build(kFinalProfile, 0x810000));
  check(Build(kQuickProfile, 0x810000));
  // This list brings in "Test DIO Operation" and "Analog Test", which the main catalogue's lists
  // do not have.
  check(Build(kFinalProfile, 0x400));
  // Every row of the catalogue is in one of these lists: the main catalogue has 31 rows.
  Built all = Build(kCalibrationProfile, 0xFFFFFBFF);
  // The mask has all bits but 0x400, which would switch to the short catalogue. With every include
  // bit present each of the 31 rows qualifies, and the exclude mask then takes one away: 31 - 1 =
  // 30.
  EXPECT_EQ(30u, all.names.size());  // every row but "DIO Short Test", dropped by the jig bit
  check(all);
}

// Masks no bench profile need have, picked to show one selection rule at a time: any include bit
// or all of them, the exclude bits, and the choice of catalogue.
TEST(GetTestListTest, MaskSelectionRules) {
  struct Case {
    const char* what;
    const StationProfile* profile;
    uint32_t mask;
    std::vector<std::string> names;
    int report_index;
  };
  // The report index follows the mask too. With 0x20080 nine rows are taken and "Update
  // Calibration Log" is the last, index 8; with 0x10000 two are taken and "Report Test Results"
  // has index 1. Where the report row is not taken, -1 is expected.
  const Case cases[] = {
      {"nothing selected", &kCalibrationProfile, 0, {}, -1},
      {"short catalogue", &kCalibrationProfile, 0x400, kShortList, -1},
      {"short catalogue whatever the other bits", &kCalibrationProfile, 0x711C1 | 0x400, kShortList,
       -1},
      {"short catalogue in the quick build", &kQuickProfile, 0x810400, kShortList, -1},
      // The include-all rows with 0x20000|0x80 stay out without 0x80; "DIO Jig Test" needs
      // only 0x20000; "DIO Short Test" is dropped by the jig bit.
      {"jig without calibration",
       &kCalibrationProfile,
       0x20000,
       {"Read Test Jig Info", "Vmux", "DIO Jig Test", "DAC Test", "Test AIn Accuracy"},
       -1},
      {"final family with jig",
       &kFinalProfile,
       0x820000,
       {"TKtestZ5 Version",
        "Open Tarvik",
        "Firmware Version",
        "Read Config File",
        "Read Test Jig Info",
        "Load web pages",
        "Serial Number",
        "Ethernet MAC",
        "Check Calibration",
        "Vmux",
        "System Time",
        "Startup DAQ Settings",
        "Device Name",
        "Temperature Sensor",
        "DIO Jig Test",
        "DAC Test",
        "WiFi Test",
        "Ethernet test",
        "AIn Noise (16b counts)",
        "Test AIn Accuracy"},
       -1},
      {"calibration bit without the server",
       &kCalibrationProfile,
       0x20080,
       {"Read Test Jig Info", "Load Recovery Image", "Vmux", "DIO Jig Test", "DAC Test",
        "Calibrate", "Test AIn Accuracy", "Save Manufacturing Info", "Update Calibration Log"},
       8},
      {"server only",
       &kCalibrationProfile,
       0x10000,
       {"Connect to TKTest Server", "Report Test Results"},
       1},
  };
  for (const Case& c : cases) {
    Built b = Build(*c.profile, c.mask);
    EXPECT_EQ(c.names, b.names) << c.what;
    EXPECT_EQ(c.report_index, b.report_index) << c.what;
  }
}

// A catalogue longer than the list: every row is taken until the list is full.
TEST(GetTestListTest, ListHoldsAtMostFiftyRows) {
  // The rows keep bare pointers into these strings, so names has to live as long as rows and must
  // not change once they are taken.
  static std::vector<std::string> names;
  static std::vector<TestDefinition> rows;
  // Static vectors keep their contents, and a repeated run of the test in one process would
  // otherwise add to the old rows.
  names.clear();
  rows.clear();
  for (int i = 0; i < 60; ++i) names.push_back("Row " + std::to_string(i));
  // A loop of its own, after names is complete: growing the vector moves its strings, and a
  // c_str() taken earlier could be left dangling.
  for (int i = 0; i < 60; ++i) rows.push_back({names[i].c_str(), 2, TestReportResults, 0x1, 0});
  // The end mark is needed although the list is full after 50 rows. The search for a row named
  // "Report Test Results" finds none here, walks past all 60 and stops only at the null function;
  // it then falls back to TestReportResults.
  rows.push_back({nullptr, 2, nullptr, 0, 0});
  // A copy, so that changing the catalogue does not touch the shared profile.
  StationProfile profile = kFinalProfile;
  profile.main_catalogue = rows.data();
  Built b = Build(profile, 0x1);
  // ASSERT, because back() on an empty vector is undefined.
  ASSERT_EQ(50u, b.names.size());
  EXPECT_EQ("Row 49", b.names.back());
  EXPECT_EQ(49, b.report_index);  // the last row with the report function
}

// The sequencer finds its list builder by the device type: GetTestList for the Z5's type 2,
// none for any other.
TEST(GetTestListTest, TheListBuilderIsFoundByDeviceType) {
  EXPECT_EQ(&GetTestList, FindTestListProvider(2));
  // 0 is also the device type of the table's end mark. The search stops at the null builder before
  // it compares types, so 0 finds nothing.
  for (int other : {-1, 0, 1, 3, 76}) EXPECT_EQ(nullptr, FindTestListProvider(other)) << other;
}

}  // namespace
}  // namespace z5
