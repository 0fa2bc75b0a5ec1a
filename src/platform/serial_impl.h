// The operating system's serial ports, behind the Env's OpenSerialPort: one implementation
// per operating system (posix/posix_serial.cpp, win32/win32_serial.cpp, chosen by CMake).
//
// Besides the open itself this names the system's ports ("COM1:" on Windows, "/dev/ttyS0" on
// POSIX for the first) and the two codes an open can give when the port opened but could not
// be set up, so that a caller can tell the three failures apart.
#pragma once

#include <memory>
#include <string>

#include "platform/env.h"

namespace z5 {

// (In the Env's own range of codes, after those of env.h.)
// The port opened, but its read and write time-outs could not be set; it was closed again.
constexpr int kSerialTimeoutsFailed = 9010;
// The port opened, but its line settings could not be set; it was closed again.
constexpr int kSerialSettingsFailed = 9011;

// The system's name of its index-th serial port, index 0 being the first: "COM1:" on
// Windows, "/dev/ttyS0" on POSIX.
std::string OsSerialPortName(int index);

// Opens the named port exclusively with the given line settings and reads that never wait.
// Returns 0, the operating system's error code for a failed open, or one of the two codes above.
int OpenOsSerialPort(const std::string& name, const SerialSettings& settings,
                     std::unique_ptr<SerialPort>* port);

}  // namespace z5
