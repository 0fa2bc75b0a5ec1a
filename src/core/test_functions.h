// Every test function of the catalogues. Each takes the shared TestContext, leaves its result
// in EL and Msg, and returns an int the sequencer ignores. Declared here, in the core, so that a
// row's module and the station's catalogue agree on it; defined in the rows layer, in the module
// that owns the test (src/checks, src/firmware, src/server, src/calibration).
#pragma once

#include "core/context.h"

namespace z5 {

// Device identity and settings.
int TestProgramVersion(TestContext* ctx);   // "TKtestZ5 Version"
int TestOpenTarvik(TestContext* ctx);       // "Open Tarvik"
int TestFirmwareVersion(TestContext* ctx);  // "Firmware Version"
int TestSelfDiagnostic(TestContext* ctx);   // "Self Diagnostic"
int TestReset(TestContext* ctx);            // "Reset"
int TestSystemTime(TestContext* ctx);       // "System Time"
int TestStartupSettings(TestContext* ctx);  // "Startup DAQ Settings"
int TestDeviceName(TestContext* ctx);       // "Device Name"

// Firmware images.
int TestLoadRecoveryImage(TestContext* ctx);  // "Load Recovery Image"
int TestLoadWebPages(TestContext* ctx);       // "Load web pages"

// Test server and records.
int TestReadConfigFile(TestContext* ctx);         // "Read Config File"
int TestConnectServer(TestContext* ctx);          // "Connect to TKTest Server"
int TestSerialNumber(TestContext* ctx);           // "Serial Number"
int TestEthernetMac(TestContext* ctx);            // "Ethernet MAC"
int TestSaveManufacturingInfo(TestContext* ctx);  // "Save Manufacturing Info"
int TestReportCalibration(TestContext* ctx);      // "Report Calibraion"
int TestUpdateCalibrationLog(TestContext* ctx);   // "Update Calibration Log"
int TestReportResults(TestContext* ctx);          // "Report Test Results"

// Analog calibration.
int TestCheckCalibration(TestContext* ctx);  // "Check Calibration"
int TestCalibrate(TestContext* ctx);         // "Calibrate"
int TestAinAccuracy(TestContext* ctx);       // "Test AIn Accuracy"
int TestAinNoise(TestContext* ctx);          // "AIn Noise (16b counts)"

// Jig hardware.
int TestReadJigInfo(TestContext* ctx);        // "Read Test Jig Info"
int TestVsAndCurrent(TestContext* ctx);       // "Vs and Current"
int TestVmux(TestContext* ctx);               // "Vmux"
int TestTemperatureSensor(TestContext* ctx);  // "Temperature Sensor"
int TestDioShort(TestContext* ctx);           // "DIO Short Test"
int TestDioJig(TestContext* ctx);             // "DIO Jig Test"
int TestDioOperation(TestContext* ctx);       // "Test DIO Operation"
int TestDac(TestContext* ctx);                // "DAC Test"
int TestAnalogShort(TestContext* ctx);        // "Analog Test"

// Network.
int TestWifi(TestContext* ctx);      // "WiFi Test"
int TestEthernet(TestContext* ctx);  // "Ethernet test"

}  // namespace z5
