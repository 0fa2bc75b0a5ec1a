// The console opening and closing that the station programs and the two service utilities
// share: the window placement, the device library's version line and the Enter prompt.
#pragma once

namespace z5 {

// Places the console window at the top-left corner, 810 x 480 pixels, and prints
// "TKM Version = %f\r\n\r\n" with the library's version (0.000000 when it cannot be read).
void OpenProgramConsole();
// Prints "Press Enter key to contine" and reads one character from the console.
void WaitForEnter();

}  // namespace z5
