// The test catalogues and the three station profiles.
//
// A catalogue row is taken into a station's list when the StationMask has any of its include
// bits (or, with IncludeAllBits, all of them) and none of its exclude bits. Every row has
// device type 2; a row with a null function ends a catalogue.

#include "core/test_functions.h"
#include "station/profiles.h"

namespace z5 {
namespace {

constexpr int kZ5 = 2;

// The calibration-bench and final-test catalogue.
const TestDefinition kMainCatalogue[] = {
    {"TKtestZ5 Version", kZ5, TestProgramVersion, 0x840000, 0},
    {"Open Tarvik", kZ5, TestOpenTarvik, 0x840400, 0},
    {"Firmware Version", kZ5, TestFirmwareVersion, 0x840000, 0},
    {"Read Config File", kZ5, TestReadConfigFile, 0x840000, 0},
    {"Connect to TKTest Server", kZ5, TestConnectServer, 0x10000, 0},
    {"Read Test Jig Info", kZ5, TestReadJigInfo, 0x20000, 0},
    {"Self Diagnostic", kZ5, TestSelfDiagnostic, 0x40000, 0},
    {"Load Recovery Image", kZ5, TestLoadRecoveryImage, 0x40020080, 0},
    {"Load web pages", kZ5, TestLoadWebPages, 0x800000, 0},
    {"Serial Number", kZ5, TestSerialNumber, 0x840000, 0},
    {"Ethernet MAC", kZ5, TestEthernetMac, 0x840000, 0},
    {"Check Calibration", kZ5, TestCheckCalibration, 0x840000, 0},
    {"Vs and Current", kZ5, TestVsAndCurrent, 0x40000, 0},
    {"Vmux", kZ5, TestVmux, 0x20000, 0},
    {"System Time", kZ5, TestSystemTime, 0x840000, 0},
    {"Startup DAQ Settings", kZ5, TestStartupSettings, 0x840000, 0},
    {"Device Name", kZ5, TestDeviceName, 0x840000, 0},
    {"Temperature Sensor", kZ5, TestTemperatureSensor, 0x840000, 0},
    {"DIO Short Test", kZ5, TestDioShort, 0x800000, 0x20000},
    {"DIO Jig Test", kZ5, TestDioJig, 0x40020000, 0},
    {"DAC Test", kZ5, TestDac, 0x20000, 0},
    {"WiFi Test", kZ5, TestWifi, 0x840000, 0},
    {"Ethernet test", kZ5, TestEthernet, 0x840000, 0},
    {"AIn Noise (16b counts)", kZ5, TestAinNoise, 0x840000, 0},
    {"Calibrate", kZ5, TestCalibrate, 0x40020080, 0},
    {"Reset", kZ5, TestReset, 0x40000, 0},
    {"Test AIn Accuracy", kZ5, TestAinAccuracy, 0x20000, 0},
    {"Save Manufacturing Info", kZ5, TestSaveManufacturingInfo, 0x40020080, 0},
    // The name is the one the factory's records have always carried; keep it as it is.
    {"Report Calibraion", kZ5, TestReportCalibration, 0x40030080, 0},
    {"Update Calibration Log", kZ5, TestUpdateCalibrationLog, 0x40020080, 0},
    {"Report Test Results", kZ5, TestReportResults, 0x10000, 0},
    {nullptr, kZ5, nullptr, 0, 0},
};

// The quick-check build's catalogue: a subset of the rows above, same masks, no report row.
const TestDefinition kQuickMainCatalogue[] = {
    {"TKtestZ5 Version", kZ5, TestProgramVersion, 0x840000, 0},
    {"Open Tarvik", kZ5, TestOpenTarvik, 0x840400, 0},
    {"Firmware Version", kZ5, TestFirmwareVersion, 0x840000, 0},
    {"Self Diagnostic", kZ5, TestSelfDiagnostic, 0x40000, 0},
    {"Serial Number", kZ5, TestSerialNumber, 0x840000, 0},
    {"Ethernet MAC", kZ5, TestEthernetMac, 0x840000, 0},
    {"Check Calibration", kZ5, TestCheckCalibration, 0x840000, 0},
    {"Vs and Current", kZ5, TestVsAndCurrent, 0x40000, 0},
    {"Vmux", kZ5, TestVmux, 0x20000, 0},
    {"System Time", kZ5, TestSystemTime, 0x840000, 0},
    {"Startup DAQ Settings", kZ5, TestStartupSettings, 0x840000, 0},
    {"Device Name", kZ5, TestDeviceName, 0x840000, 0},
    {"Temperature Sensor", kZ5, TestTemperatureSensor, 0x840000, 0},
    {"DIO Short Test", kZ5, TestDioShort, 0x800000, 0x20000},
    {"DIO Jig Test", kZ5, TestDioJig, 0x40020000, 0},
    {"DAC Test", kZ5, TestDac, 0x20000, 0},
    {nullptr, kZ5, nullptr, 0, 0},
};

// Used by every build when the StationMask has bit 0x400.
const TestDefinition kShortCatalogue[] = {
    {"TKtestZ5 Version", kZ5, TestProgramVersion, 0x400, 0},
    {"Open Tarvik", kZ5, TestOpenTarvik, 0x400, 0},
    {"Test DIO Operation", kZ5, TestDioOperation, 0x400, 0},
    {"Analog Test", kZ5, TestAnalogShort, 0x400, 0},
    {nullptr, kZ5, nullptr, 0, 0},
};

}  // namespace

constinit const StationProfile kCalibrationProfile = {
    StationKind::kCalibration,
    "tktest_cal",
    0x711C1,
    0.64,
    1.06,
    kMainCatalogue,
    kShortCatalogue,
    500,
    5,
    0.93079,
    0.9308,
    0.93999,
    0.94,
};

constinit const StationProfile kFinalProfile = {
    StationKind::kFinal,
    "tktest_final",
    0x810000,
    0.64,
    1.06,
    kMainCatalogue,
    kShortCatalogue,
    500,
    5,
    0.93079,
    0.9308,
    0.93999,
    0.94,
};

constinit const StationProfile kQuickProfile = {
    StationKind::kQuick,
    "tktest_quick",
    0x810000,
    0.63,
    0.98,
    kQuickMainCatalogue,
    kShortCatalogue,
    200,
    3,
    0.92059,
    0.9206,
    0.93999,
    0.94,
};

}  // namespace z5
