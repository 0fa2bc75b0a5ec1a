// tktest_info: opens the first Z5 on USB and prints its identity, versions and Ethernet
// settings. It uses the device access only, none of the test sequencer.
#pragma once

namespace z5 {

// Opens the device, reads it in two register transactions, prints the report and closes
// the device. Any failure prints one "ERROR: %i\r\n" line with the library's code instead of
// the report (a device opened before the failure stays open until the program ends).
// Returns 0, or the library's code of the failure.
int DeviceInfoProcedure();

// The whole program: console placement and library version line, the library's log
// settings, the settings check (a refused setting: kExitSettingsRefused, no device touched),
// DeviceInfoProcedure, the Enter prompt. Returns the exit status: 0, or with
// TKTEST_EXIT_STATUS=verdict 1 when the report could not be made.
int InfoUtilityMain();

}  // namespace z5
