// Serial ports on Windows: a COM port opened exclusively, reads that return at once.

#include <windows.h>

#include "platform/serial_impl.h"

namespace z5 {
namespace {

class Win32SerialPort final : public SerialPort {
 public:
  explicit Win32SerialPort(HANDLE handle) : handle_(handle) {}
  ~Win32SerialPort() override { CloseHandle(handle_); }
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  int Write(const void* data, size_t n) override {
    DWORD written = 0;
    if (!WriteFile(handle_, data, static_cast<DWORD>(n), &written, nullptr)) return -1;
    return static_cast<int>(written);
  }

  int Read(void* buffer, size_t capacity) override {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(capacity), &got, nullptr)) return -1;
    return static_cast<int>(got);
  }

  int BytesWaiting() override {
    DWORD errors = 0;
    COMSTAT status = {};
    if (!ClearCommError(handle_, &errors, &status)) return -1;
    return static_cast<int>(status.cbInQue);
  }

 private:
  HANDLE handle_;
};

// Port names are plain ASCII ("COM1:", "\\\\.\\COM10").
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

std::string OsSerialPortName(int index) { return "COM" + std::to_string(index + 1) + ":"; }

int OpenOsSerialPort(const std::string& name, const SerialSettings& settings,
                     std::unique_ptr<SerialPort>* port) {
  port->reset();
  HANDLE handle = CreateFileW(Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());

  // A read returns at once with what has arrived; writes never time out.
  COMMTIMEOUTS timeouts = {};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  if (!SetCommTimeouts(handle, &timeouts)) {
    CloseHandle(handle);
    return kSerialTimeoutsFailed;
  }

  DCB dcb = {};
  dcb.DCBlength = sizeof(dcb);
  dcb.BaudRate = static_cast<DWORD>(settings.baud);
  dcb.ByteSize = static_cast<BYTE>(settings.data_bits);
  dcb.Parity = settings.parity == 'E' ? EVENPARITY : settings.parity == 'O' ? ODDPARITY : NOPARITY;
  dcb.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  if (settings.hardware_handshake) {
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  }
  if (!SetCommState(handle, &dcb)) {
    CloseHandle(handle);
    return kSerialSettingsFailed;
  }
  *port = std::make_unique<Win32SerialPort>(handle);
  return 0;
}

}  // namespace z5
