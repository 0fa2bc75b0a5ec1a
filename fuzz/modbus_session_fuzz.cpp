// Arbitrary Modbus TCP streams into the simulated device. Two identical devices take the same
// stream, one all at once and one in pieces: their answers and whether they keep the
// connection must be the same. Every answer must be a well-formed frame for the request it
// answers (transaction, protocol and unit echoed, the length field counting what follows, at
// most 1536 bytes), with the data length the request implies or one exception frame with a
// code of 1 to 4. The stream is framed here too, by its MBAP headers: the device must answer
// every complete frame up to the first bad header and then close, and may close earlier only
// when a request restarted it.
//
// The stream is made of records, each one frame: a control byte (bits 0-2 the kind: feedback
// frame, register read, write of one, write of many, raw PDU, raw bytes, flash-window
// feedback, which may also restart the device; bits 3-7 all set: a raw protocol field, 30: a
// raw length field) and the fields it needs. The devices live across inputs (a 4 MB flash
// each is too much to build per input), and the clock moves on by two minutes between inputs
// so that restarts finish.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/z5_constants.h"
#include "fuzz/fuzz_support.h"
#include "sim/device.h"
#include "sim/firmware_model.h"
#include "sim/modbus_session.h"
#include "sim/scenario.h"

namespace {

using fuzz::Check;

uint64_t g_now_ms = 0;

struct Bench {
  explicit Bench(const sim::Scenario& scenario)
      : device(
            scenario, [] { return g_now_ms; }, 1767225600, sim::Timing::kFast) {
    sim::InstallFirmwareModel(&device);
  }
  sim::Z5Device device;
};

const uint16_t kAddresses[] = {0,     1000,  2005,  4992,  30014, 40000, 41000, 42000,
                               48003, 49000, 49004, 49160, 49600, 51000, 60000, 60004,
                               60010, 60020, 60028, 60050, 60500, 60519, 61500, 61504,
                               61800, 61810, 61812, 61820, 61830, 61994, 61996, 61998};
const uint32_t kKeys[] = {z5::kWebPagesRegion.key,      z5::kMainImageRegion.key,
                          z5::kMainImageInfoRegion.key, z5::kUserRegion.key,
                          z5::kIdentityRegion.key,      z5::kCalibrationRegion.key,
                          z5::kManufacturingRegion.key, z5::kRecoveryImageRegion.key};
const uint32_t kFlashAddresses[] = {0x000000, 0x200000, 0x380000, 0x3C0000,
                                    0x3C3000, 0x3C4000, 0x3C6000, 0x3E0000};

// One of the device's registers mostly, now and then any address.
uint16_t Address(fuzz::Input* in) {
  const uint8_t choice = in->Byte();
  return (choice & 7) == 7 ? in->U16() : kAddresses[(choice >> 3) % (sizeof kAddresses / 2)];
}

void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
  s->push_back(static_cast<char>(v & 0xFF));
}

void Item(std::string* pdu, bool write, uint16_t address, const std::string& data, int count) {
  pdu->push_back(write ? 1 : 0);
  Put16(pdu, address);
  pdu->push_back(static_cast<char>(count));
  if (write) *pdu += data;
}

std::string Be32(uint32_t v) {
  std::string s;
  Put16(&s, v >> 16);
  Put16(&s, v & 0xFFFF);
  return s;
}

std::string MakeStream(fuzz::Input* in) {
  std::string stream;
  for (int frames = 0; frames < 16 && !in->empty(); ++frames) {
    const uint8_t control = in->Byte();
    std::string pdu;
    switch (control & 7) {
      case 0:
      case 1: {  // a feedback frame of reads and writes
        pdu.push_back(76);
        for (int n = 1 + in->Byte() % 3; n > 0; --n) {
          const uint8_t b = in->Byte();
          // Two registers hold most 32-bit values; any count now and then.
          const int count = b & 0x80 ? in->Byte() : b & 0x10 ? 2 : 1 + in->Byte() % 4;
          std::string data = in->Bytes(2u * static_cast<size_t>(count));
          data.resize(b & 0x20 ? data.size() : 2u * static_cast<size_t>(count), '\0');
          Item(&pdu, (b & 1) != 0, Address(in), data, count);
        }
        break;
      }
      case 2: {  // register read, functions 3 and 4
        const uint8_t b = in->Byte();
        pdu.push_back(b & 1 ? 3 : 4);
        Put16(&pdu, Address(in));
        Put16(&pdu, b & 0x80 ? in->U16() : 1 + in->Byte() % 130);
        break;
      }
      case 3: {  // write one register
        pdu.push_back(6);
        Put16(&pdu, Address(in));
        Put16(&pdu, in->U16());
        break;
      }
      case 4: {  // write many registers
        const uint8_t b = in->Byte();
        const int count = b & 0x80 ? in->Byte() : 1 + in->Byte() % 8;
        pdu.push_back(16);
        Put16(&pdu, Address(in));
        Put16(&pdu, static_cast<uint32_t>(count));
        const int bytes = b & 0x40 ? in->Byte() : 2 * count;
        pdu.push_back(static_cast<char>(bytes));
        std::string data = in->Bytes(static_cast<size_t>(bytes) & 0xFF);
        data.resize(static_cast<size_t>(bytes) & 0xFF, '\0');
        pdu += data;
        break;
      }
      case 5:  // a raw PDU
        pdu = in->Bytes(in->Byte() % 48);
        break;
      case 6: {  // raw bytes with no header of their own
        stream += in->Bytes(in->Byte() % 12);
        continue;
      }
      default: {  // the flash window: key, pointer, then a read, an erase or a program
        const uint8_t b = in->Byte();
        const uint32_t base = kFlashAddresses[b & 7];
        const uint32_t offset = (b & 0x40) ? in->U16() : 0;
        pdu.push_back(76);
        Item(&pdu, true, 61800, Be32(kKeys[(b >> 3) & 7]), 2);
        const int op = in->Byte() % 5;
        if (op == 0) {
          Item(&pdu, true, 61810, Be32(base + offset), 2);
          Item(&pdu, false, 61812, "", 1 + in->Byte() % 16);
        } else if (op == 1) {
          Item(&pdu, true, 61820, Be32(base + (offset & ~0xFFFu)), 2);
        } else if (op == 4) {
          // The restart command, which ends the connection once answered.
          Item(&pdu, true, sim::kRegRestartCommand,
               Be32(uint32_t{z5::RebootKey} << 16 | sim::kRestartCommandLow), 2);
        } else {
          const int words = in->Byte() % 17;
          std::string data = Be32(base + offset) + in->Bytes(2u * static_cast<size_t>(words));
          data.resize(4 + 2u * static_cast<size_t>(words), '\0');
          Item(&pdu, true, 61830, data, 2 + words);
        }
        break;
      }
    }
    std::string header;
    Put16(&header, in->U16());                           // transaction
    Put16(&header, control >> 3 == 31 ? in->U16() : 0);  // protocol
    Put16(&header, control >> 3 == 30 ? in->U16() : pdu.size() + 1);
    header.push_back(static_cast<char>(in->Byte()));  // unit
    stream += header + pdu;
  }
  return stream;
}

uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

// The data bytes a successful answer to this request carries after its function code, or -1
// when the request cannot succeed as framed.
int ExpectedDataBytes(const std::string& frame) {
  const uint8_t function = static_cast<uint8_t>(frame[7]);
  const size_t n = frame.size();
  if (function == 76) {
    int bytes = 0;
    for (size_t at = 8; at < n;) {
      if (n - at < 4) return -1;
      const bool write = frame[at] == 1;
      const int count = static_cast<uint8_t>(frame[at + 3]);
      at += 4;
      if (write) at += 2u * static_cast<size_t>(count);
      if (!write) bytes += 2 * count;
    }
    return bytes;
  }
  if (function == 3 || function == 4) return n == 12 ? 1 + 2 * Get16(frame, 10) : -1;
  if (function == 6 || function == 16) return 4;
  return -1;
}

void CheckAnswer(const std::string& request, const std::string& answer) {
  Check(answer.size() >= 8 && answer.size() <= sim::kMaxModbusFrame, "answer size");
  Check(answer.compare(0, 4, request, 0, 4) == 0, "transaction or protocol not echoed");
  Check(Get16(answer, 4) == answer.size() - 6, "answer length field");
  Check(answer[6] == request[6], "unit not echoed");
  const uint8_t function = static_cast<uint8_t>(request[7]);
  const uint8_t answered = static_cast<uint8_t>(answer[7]);
  if (answered == (function | 0x80) && answer.size() == 9) {
    const int code = static_cast<uint8_t>(answer[8]);
    Check(code >= 1 && code <= 4, "exception code outside 1..4");
    const bool served =
        function == 76 || function == 3 || function == 4 || function == 6 || function == 16;
    Check(served == (code != 1), "unknown function judged wrong");
    fuzz::Tally::Count("exception");
    return;
  }
  Check(answered == function, "answer of another function");
  const int data = ExpectedDataBytes(request);
  Check(data >= 0, "a request that cannot be served answered as served");
  Check(answer.size() == 8u + static_cast<size_t>(data), "answer data length");
  if (function == 3 || function == 4) {
    Check(static_cast<uint8_t>(answer[8]) == 2 * Get16(request, 10), "byte count of a read");
  }
  if (function == 6 || function == 16) {
    Check(answer.compare(7, 5, request, 7, 5) == 0, "write not echoed");
  }
  fuzz::Tally::Count(function == 76 ? "feedback answered" : "standard function answered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bench* whole = new Bench(sim::Scenario());
  static Bench* pieces = new Bench(sim::Scenario());
  g_now_ms += 120000;

  fuzz::Input in(data, size);
  const uint8_t piece_seed = in.Byte();
  const std::string stream = MakeStream(&in);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(stream.data());

  const uint64_t epoch_before = whole->device.epoch();
  std::string out_whole;
  bool open_whole = true;
  {
    sim::ModbusSession session(&whole->device, sim::Interface::kUsb);
    open_whole = session.OnBytes(bytes, stream.size(), &out_whole);
  }
  std::string out_pieces;
  bool open_pieces = true;
  {
    sim::ModbusSession session(&pieces->device, sim::Interface::kUsb);
    uint32_t state = piece_seed * 2654435761u + 1;
    for (size_t at = 0; at < stream.size() && open_pieces;) {
      state = state * 1103515245u + 12345u;
      const size_t n = std::min<size_t>(1 + (state >> 16) % 23, stream.size() - at);
      open_pieces = session.OnBytes(bytes + at, n, &out_pieces);
      at += n;
    }
    if (stream.empty()) open_pieces = session.OnBytes(bytes, 0, &out_pieces);
  }
  Check(out_whole == out_pieces, "answers depend on how the stream was cut");
  Check(open_whole == open_pieces, "closing depends on how the stream was cut");

  // The stream framed by its headers, and each frame's answer.
  size_t at = 0;
  size_t answer_at = 0;
  bool bad_header = false;
  while (stream.size() - at >= 7) {
    const uint16_t protocol = Get16(stream, at + 2);
    const uint16_t length = Get16(stream, at + 4);
    if (protocol != 0 || length < 2 || length > sim::kMaxModbusFrame - 6) {
      bad_header = true;
      break;
    }
    if (stream.size() - at < 6u + length) break;
    if (answer_at == out_whole.size()) break;  // closed by a restart, or no more answers
    const std::string request = stream.substr(at, 6u + length);
    Check(out_whole.size() - answer_at >= 8, "answer cut short");
    const size_t answer_size = 6u + Get16(out_whole, answer_at + 4);
    Check(answer_size <= out_whole.size() - answer_at, "answer longer than what was sent");
    CheckAnswer(request, out_whole.substr(answer_at, answer_size));
    answer_at += answer_size;
    at += 6u + length;
  }
  Check(answer_at == out_whole.size(), "answers beyond the frames of the stream");
  const bool restarted = whole->device.epoch() != epoch_before;
  if (!restarted) {
    Check(open_whole == !bad_header, "connection kept after a bad header, or closed without one");
    Check(bad_header || stream.size() - at < 7 || stream.size() - at < 6u + Get16(stream, at + 4),
          "a complete frame left unanswered");
  } else {
    fuzz::Tally::Count("device restarted");
  }
  return 0;
}
