// Serial ports of this operating system.

#include "platform/serial_impl.h"

namespace z5 {

// Not built yet: every open fails, so a meter is never found.
int OpenOsSerialPort(const std::string&, const SerialSettings&, std::unique_ptr<SerialPort>*) {
  return kEnvUnsupported;
}

}  // namespace z5
