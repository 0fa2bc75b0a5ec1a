// The device's side of one Modbus TCP connection: takes the bytes of the stream as they arrive
// and gives back the response bytes.
//
// Frames: the 7-byte MBAP header (transaction number echoed, protocol 0, length of what
// follows byte 5, unit echoed), then the function code. Served functions:
//   76  the feedback frame: entries (1 write / 0 read, address high, low, count 1-255, and
//       for a write count x 2 data bytes) executed in order; the response carries the data
//       of the read items in order;
//   3, 4 read holding / input registers (1-125);  6 write one register;
//   16 write multiple registers (1-123).
// A request the device cannot serve gets an exception frame (function | 0x80, one code):
// 1 unknown function, 2 an address the device does not have, 3 a malformed body, a bad value,
// a refused flash key or a response that would exceed 1536 bytes, 4 a flash failure. A stream
// that cannot be framed (protocol other than 0, a length below 2 or above 1530) closes the
// connection. A restart of the device closes it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/device.h"

namespace sim {

constexpr size_t kMaxModbusFrame = 1536;

class ModbusSession {
 public:
  ModbusSession(Z5Device* device, Interface iface);

  // Takes received bytes; appends any responses to *out. False: close the connection (after
  // sending *out).
  bool OnBytes(const uint8_t* data, size_t n, std::string* out);
  // False once the device has restarted since the session began (the connection is dead).
  bool Alive() const;
  Interface iface() const { return iface_; }

 private:
  // One whole frame. Appends the response, if the device answers at all.
  void HandleFrame(const uint8_t* frame, size_t n, std::string* out);
  void Feedback(const uint8_t* frame, size_t n, std::string* pdu);
  void ReadRegisters(const uint8_t* frame, size_t n, std::string* pdu);
  void WriteOne(const uint8_t* frame, size_t n, std::string* pdu);
  void WriteMany(const uint8_t* frame, size_t n, std::string* pdu);

  Z5Device* device_;
  Interface iface_;
  uint64_t epoch_;
  std::string pending_;
};

}  // namespace sim
