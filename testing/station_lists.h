// The test lists the three station programs run, in order: what the tests of the catalogue
// and of the programs themselves expect.
#pragma once

#include <string>
#include <vector>

namespace z5test {

// Expected test names for the station programs, one list per program, held as plain data with no
// logic. Each entry stands in running order, so moving one changes what is expected just as
// renaming it does. As inline constants, the lists are one shared object each, however many test
// sources include the header.
inline const std::vector<std::string> kCalibrationList = {
    "TKtestZ5 Version",
    "Open Tarvik",
    "Firmware Version",
    "Read Config File",
    "Connect to TKTest Server",
    "Read Test Jig Info",
    "Self Diagnostic",
    "Load Recovery Image",
    "Serial Number",
    "Ethernet MAC",
    "Check Calibration",
    "Vs and Current",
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
    "Calibrate",
    "Reset",
    "Test AIn Accuracy",
    "Save Manufacturing Info",
    "Report Calibraion",
    "Update Calibration Log",
    "Report Test Results",
};

// Two names here are not in the calibration list: "Load web pages" and "DIO Short Test".
inline const std::vector<std::string> kFinalList = {
    "TKtestZ5 Version",
    "Open Tarvik",
    "Firmware Version",
    "Read Config File",
    "Connect to TKTest Server",
    "Load web pages",
    "Serial Number",
    "Ethernet MAC",
    "Check Calibration",
    "System Time",
    "Startup DAQ Settings",
    "Device Name",
    "Temperature Sensor",
    "DIO Short Test",
    "WiFi Test",
    "Ethernet test",
    "AIn Noise (16b counts)",
    "Report Test Results",
};

// The final list in the same order, less seven entries, among them the server connection and the
// closing report.
inline const std::vector<std::string> kQuickList = {
    "TKtestZ5 Version", "Open Tarvik",        "Firmware Version", "Serial Number",
    "Ethernet MAC",     "Check Calibration",  "System Time",      "Startup DAQ Settings",
    "Device Name",      "Temperature Sensor", "DIO Short Test",
};

}  // namespace z5test
