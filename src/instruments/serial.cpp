// The bench meter's serial connection.

#include "instruments/serial.h"

#include "platform/serial_impl.h"

namespace z5 {

// Picks the meter's port, opens it through the current Env and passes reads and writes on to the
// resulting SerialPort. OpenPort runs once, from the constructor, and a null port_ afterwards is
// the only record of failure, which each later call checks first.
const SerialSettings SerialPortSettings = {
    .baud = 9600, .data_bits = 8, .parity = 'N', .stop_bits = 2, .hardware_handshake = true};

const std::array<std::string, 8>& MeterPortNames() {
  static const std::array<std::string, 8> names = [] {
    std::array<std::string, 8> n;
    for (int i = 0; i < 8; ++i) n[i] = OsSerialPortName(i);
    return n;
  }();
  return names;
}

std::string MeterPortName() {
  std::string name;
  // An empty setting counts as unset.
  if (GetEnv()->GetSetting("TKTEST_METER_PORT", &name) && !name.empty()) return name;
  return MeterPortNames()[0];
}

Serial::Serial(const SerialSettings& settings) : name_(MeterPortName()) { OpenPort(settings); }

Serial::Serial(const std::string& port_name, const SerialSettings& settings) : name_(port_name) {
  OpenPort(settings);
}

Serial::~Serial() { port_.reset(); }

void Serial::OpenPort(const SerialSettings& settings) {
  Env* env = GetEnv();
  int code = env->OpenSerialPort(name_, settings, &port_);
  // Code 0 without a port object is treated as a failure too.
  if (code == 0 && port_ != nullptr) return;
  port_.reset();
  if (code == kSerialTimeoutsFailed) {
    env->Print("ERROR: Could not set com port time-outs");
  } else if (code == kSerialSettingsFailed) {
    env->Print("ERROR: Could not set com port parameters");
  } else {
    env->Print("ERROR: Could not open ");
    // Written by length, so a long name is not cut as it would be in Printf's buffer.
    env->ConsoleWrite(name_.data(), name_.size());
    env->Print(" (char *)");
    env->Printf(", %i\r\n", code);
  }
}

int Serial::Write(const void* data, size_t n) {
  if (port_ == nullptr) return 0;
  int written = port_->Write(data, n);
  return written < 0 ? 0 : written;
}

int Serial::Read(char* buffer, int max) {
  // A negative max would turn into a huge size_t in the cast below.
  if (port_ == nullptr || max < 0) return -1;
  return port_->Read(buffer, static_cast<size_t>(max));
}

int Serial::BytesWaiting() {
  if (port_ == nullptr) return -1;
  return port_->BytesWaiting();
}

}  // namespace z5
