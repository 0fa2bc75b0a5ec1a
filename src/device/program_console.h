// The console opening and closing that the station programs and the two service utilities
// share: the window placement, the device library's version line and the Enter prompt.
#pragma once

#include "platform/settings.h"

namespace z5 {

// Places the console window at the top-left corner, 810 x 480 pixels, and prints
// "TKM Version = %f\r\n\r\n" with the library's version (0.000000 when it cannot be read).
void OpenProgramConsole();
// Prints "Press Enter key to contine" and reads one character from the console.
void WaitForEnter();

// Checks the settings the program reads (scope: a utility's or a station's). When one is
// refused: names it on the console (and in the library's log, when it writes one), waits for
// Enter and returns true; the caller then ends with kExitSettingsRefused before it touches a
// device.
bool RefuseBadSettings(SettingsScope scope);

// The exit status of a utility that did (or did not) do its work: always 0, unless
// TKTEST_EXIT_STATUS=verdict, which gives 1 for a failure.
int UtilityExitStatus(bool succeeded);

}  // namespace z5
