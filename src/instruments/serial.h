// The bench meter's serial connection.
//
// A `Serial` opens the meter's port when it is constructed, with fixed line settings and reads
// that never wait, and closes it when it is destroyed. Construction reports a failure only
// through the not-open state and a console message naming the port that was tried; a
// `Serial` that failed to open stays not open. Single-threaded; owned by the `Meter`.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/env.h"

namespace z5 {

// The meter's line settings: 9600 baud, 8 data bits, no parity, two stop bits, binary,
// DTR and RTS handshake.
extern const SerialSettings SerialPortSettings;

// The system's first eight serial ports ("COM1:" to "COM8:" on Windows, "/dev/ttyS0" to
// "/dev/ttyS7" on POSIX), built on first use. The meter is on the first.
const std::array<std::string, 8>& MeterPortNames();

// The meter's port: the TKTEST_METER_PORT setting, or the first of MeterPortNames().
std::string MeterPortName();

class Serial {
 public:
  // Opens MeterPortName().
  explicit Serial(const SerialSettings& settings);
  // Opens the named port.
  Serial(const std::string& port_name, const SerialSettings& settings);
  virtual ~Serial();
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  bool IsOpen() const { return port_ != nullptr; }
  const std::string& PortName() const { return name_; }

  // Writes n bytes; returns the number written, 0 when the port is not open.
  int Write(const void* data, size_t n);
  // Returns at once with 0..max bytes that have already arrived, or -1 on a failure or when
  // the port is not open. The caller terminates the text itself.
  int Read(char* buffer, int max);
  // Clears a pending line error and returns the number of received bytes waiting, or -1 on a
  // failure or when the port is not open.
  int BytesWaiting();

 private:
  void OpenPort(const SerialSettings& settings);

  std::string name_;
  std::unique_ptr<SerialPort> port_;  // null: not open
};

}  // namespace z5
