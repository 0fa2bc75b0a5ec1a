/*
 * Cuts a Modbus TCP byte stream into frames, runs each one against the device and appends the
 * responses. OnBytes does the framing and keeps an unfinished tail for the next call; HandleFrame
 * picks a handler by function code and wraps the PDU it builds in a response header. A handler
 * leaves either a full reply or a two-byte exception in the PDU, so a refused request still gets a
 * well-formed frame. The device epoch taken at construction ties the session to one run of the
 * device.
 */
#include "sim/modbus_session.h"

#include <vector>

namespace sim {

namespace {

constexpr size_t kHeader = 7;  // MBAP header; the function code is byte 7

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v >> 8));
  s->push_back(static_cast<char>(v & 0xFF));
}

// The high bit of the function code marks an exception: a refused function 3 comes back as 0x83
// followed by the code.
void Exception(uint8_t function, int code, std::string* pdu) {
  pdu->clear();
  pdu->push_back(static_cast<char>(function | 0x80));
  pdu->push_back(static_cast<char>(code));
}

}  // namespace

ModbusSession::ModbusSession(Z5Device* device, Interface iface)
    : device_(device), iface_(iface), epoch_(device->epoch()) {
  device_->NoteConnection(iface_);
}

bool ModbusSession::Alive() const { return device_->epoch() == epoch_; }

bool ModbusSession::OnBytes(const uint8_t* data, size_t n, std::string* out) {
  if (!Alive() || device_->restarting()) return false;
  // Whole frames are served straight from the received bytes; only a partial frame waits in
  // pending_ for the rest of it.
  const uint8_t* p = data;
  size_t left = n;
  if (!pending_.empty()) {
    pending_.append(reinterpret_cast<const char*>(data), n);
    p = reinterpret_cast<const uint8_t*>(pending_.data());
    left = pending_.size();
  }
  size_t used = 0;
  bool open = true;
  while (left - used >= kHeader) {
    const uint8_t* frame = p + used;
    const uint16_t protocol = Get16(frame + 2);
    const uint16_t length = Get16(frame + 4);
    // The length counts the unit byte and the PDU, so 2 is the shortest that still holds a
    // function code, and HandleFrame may read frame[7] unchecked. This is judged from the header
    // alone, before the body has arrived.
    if (protocol != 0 || length < 2 || length > kMaxModbusFrame - 6) {
      open = false;
      break;
    }
    // The length field counts from byte 6 on: a 12-byte read request carries length 6.
    const size_t total = 6u + length;
    if (left - used < total) break;
    HandleFrame(frame, total, out);
    used += total;
    if (!Alive()) {  // the request restarted the device: answered, then dropped
      open = false;
      break;
    }
  }
  if (!open) {
    pending_.clear();
    return false;
  }
  // With nothing pending, used is an offset into data and the tail is copied out. Otherwise p
  // points into pending_, which therefore must not change during the loop above; here the served
  // front is cut off.
  if (p == data) {
    pending_.assign(reinterpret_cast<const char*>(data) + used, n - used);
  } else {
    pending_.erase(0, used);
  }
  return true;
}

void ModbusSession::HandleFrame(const uint8_t* frame, size_t n, std::string* out) {
  if (!device_->AnswerExchange(iface_)) return;  // a hung device: nothing comes back
  std::string pdu;
  const uint8_t function = frame[7];
  switch (function) {
    case 76:
      Feedback(frame, n, &pdu);
      break;
    case 3:
    case 4:
      ReadRegisters(frame, n, &pdu);
      break;
    case 6:
      WriteOne(frame, n, &pdu);
      break;
    case 16:
      WriteMany(frame, n, &pdu);
      break;
    default:
      Exception(function, kIllegalFunction, &pdu);
      break;
  }
  out->append(reinterpret_cast<const char*>(frame), 4);  // transaction, protocol
  // The extra byte is the unit number.
  Put16(out, static_cast<uint16_t>(pdu.size() + 1));
  out->push_back(static_cast<char>(frame[6]));  // unit
  out->append(pdu);
}

void ModbusSession::Feedback(const uint8_t* frame, size_t n, std::string* pdu) {
  struct Item {
    bool write;
    uint16_t address;
    uint16_t count;
    size_t data;  // offset of a write's data in the frame
  };
  std::vector<Item> items;
  // 7 header bytes and the function code come first: reads of 764 registers make 8 + 1528 = 1536
  // bytes and just fit.
  size_t response_bytes = 8;
  size_t at = 8;
  // The first pass only checks, so a malformed entry or an oversized response is refused before an
  // item has reached the device.
  while (at < n) {
    if (n - at < 4 || frame[at] > 1 || frame[at + 3] == 0) {
      return Exception(76, kIllegalValue, pdu);
    }
    Item item{frame[at] == 1, Get16(frame + at + 1), frame[at + 3], at + 4};
    at += 4;
    if (item.write) {
      if (n - at < 2u * item.count) return Exception(76, kIllegalValue, pdu);
      at += 2u * item.count;
    } else {
      response_bytes += 2u * item.count;
    }
    items.push_back(item);
  }
  if (response_bytes > kMaxModbusFrame) return Exception(76, kIllegalValue, pdu);

  std::string data;
  // An entry's count is a single byte, so 255 registers is the most one read can bring.
  uint8_t buffer[2 * 255];
  for (const Item& item : items) {
    const int rc = item.write
                       ? device_->WriteItem(iface_, item.address, item.count, frame + item.data)
                       : device_->ReadItem(iface_, item.address, item.count, buffer);
    // A refused item ends the run: later items are skipped, data read so far is dropped, and
    // writes already passed on are not taken back here.
    if (rc != 0) return Exception(76, rc, pdu);
    if (!item.write) data.append(reinterpret_cast<const char*>(buffer), 2u * item.count);
  }
  pdu->push_back(static_cast<char>(76));
  pdu->append(data);
}

void ModbusSession::ReadRegisters(const uint8_t* frame, size_t n, std::string* pdu) {
  const uint8_t function = frame[7];
  // Header, function code, address and count make 7 + 1 + 2 + 2 bytes.
  if (n != 12) return Exception(function, kIllegalValue, pdu);
  const uint16_t address = Get16(frame + 8);
  const uint16_t count = Get16(frame + 10);
  // 125 registers fill the 250-byte buffer exactly, and the byte count still fits in one byte.
  if (count < 1 || count > 125) return Exception(function, kIllegalValue, pdu);
  uint8_t buffer[250];
  const int rc = device_->ReadItem(iface_, address, count, buffer);
  if (rc != 0) return Exception(function, rc, pdu);
  pdu->push_back(static_cast<char>(function));
  pdu->push_back(static_cast<char>(2 * count));
  pdu->append(reinterpret_cast<const char*>(buffer), 2u * count);
}

void ModbusSession::WriteOne(const uint8_t* frame, size_t n, std::string* pdu) {
  if (n != 12) return Exception(6, kIllegalValue, pdu);
  const int rc = device_->WriteItem(iface_, Get16(frame + 8), 1, frame + 10);
  if (rc != 0) return Exception(6, rc, pdu);
  pdu->assign(reinterpret_cast<const char*>(frame + 7), 5);  // echo
}

void ModbusSession::WriteMany(const uint8_t* frame, size_t n, std::string* pdu) {
  if (n < 13) return Exception(16, kIllegalValue, pdu);
  const uint16_t address = Get16(frame + 8);
  const uint16_t count = Get16(frame + 10);
  const uint8_t bytes = frame[12];
  // Count, byte count and frame length must agree before WriteItem reads from the frame: 2
  // registers need a byte count of 4 and a frame of 17 bytes.
  if (count < 1 || count > 123 || bytes != 2 * count || n != 13u + bytes) {
    return Exception(16, kIllegalValue, pdu);
  }
  const int rc = device_->WriteItem(iface_, address, count, frame + 13);
  if (rc != 0) return Exception(16, rc, pdu);
  pdu->assign(reinterpret_cast<const char*>(frame + 7), 5);  // function, address, count
}

}  // namespace sim
