// The operating system's serial ports, behind the Env's OpenSerialPort: one implementation
// per operating system (posix/posix_serial.cpp, win32/win32_serial.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/env.h"

namespace z5 {

// Opens the named port exclusively with the given line settings and reads that never wait.
// Returns 0 or the operating system's error code.
int OpenOsSerialPort(const std::string& name, const SerialSettings& settings,
                     std::unique_ptr<SerialPort>* port);

}  // namespace z5
