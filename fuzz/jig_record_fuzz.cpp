// Arbitrary bytes as the test jig's memory record and the code lines, read by "Read Test Jig
// Info" from a scripted device. The row must take the code, the type and the six constants
// from their big-endian places in the record bit for bit, pass exactly when the five code lines
// show the record's code and the type is the calibration jig's (6), and say so in its one
// message, "Jig found: ", "Code mismatch: " or "Wrong Jig Type: " and "(type,code,lines)",
// terminated inside its buffer.
//
// Input: the 36 record bytes, then the two bytes of the code lines register (big-endian);
// bytes the input lacks read as zero.
//
// One scripted device (its 4 MB flash, its in-memory connection and the open handle) serves
// every input of a process; each input starts from the registers the device had once opened.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "fuzz/fuzz_support.h"
#include "testing/scripted_z5.h"

namespace {

using fuzz::Check;

double BigEndianFloat(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                        static_cast<uint32_t>(p[2]) << 8 | p[3];
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return static_cast<double>(f);
}

bool Same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct JigBench {
  z5::testing_support::DeviceBench bench;
  std::map<int, uint16_t> opened_registers;
};

// Made once, never destroyed (inputs run until the process exits).
JigBench* SharedJigBench() {
  static JigBench* shared = [] {
    auto* j = new JigBench;
    Check(j->bench.open_result() == 0, "open");
    j->opened_registers = j->bench.device().registers;
    return j;
  }();
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t record[36];
  for (uint8_t& b : record) b = in.Byte();
  const uint16_t lines = in.U16();

  JigBench* shared = SharedJigBench();
  z5::testing_support::ScriptedZ5& device = shared->bench.device();
  device.registers = shared->opened_registers;
  device.SetBytes(5150, record, 36);
  device.SetU16(2500, lines);
  z5::TestContext ctx;
  ctx.Profile = &z5::kCalibrationProfile;
  ctx.StationMask = z5::kCalibrationProfile.station_mask;
  ctx.DeviceHandle = shared->bench.handle();
  ctx.UsbHandle = ctx.DeviceHandle;
  ctx.EL = z5::kPassed;

  z5::TestReadJigInfo(&ctx);

  const unsigned code = record[5];
  const unsigned type = record[6] * 256u + record[7];
  const unsigned code_lines = lines & 0x1Fu;
  Check(ctx.JigCode == static_cast<int>(code), "code misread");
  Check(ctx.JigType == static_cast<int>(type), "type misread");
  Check(Same(ctx.JigVmPlusScale, BigEndianFloat(record + 8)), "Vm+ scale misread");
  Check(Same(ctx.JigVmMinusScale, BigEndianFloat(record + 12)), "Vm- scale misread");
  Check(Same(ctx.JigR200uA, BigEndianFloat(record + 16)), "R200uA misread");
  Check(Same(ctx.JigR10uA, BigEndianFloat(record + 24)), "R10uA misread");
  Check(Same(ctx.JigRShunt, BigEndianFloat(record + 28)), "RShunt misread");
  Check(Same(ctx.JigRBias, BigEndianFloat(record + 32)), "RBias misread");

  Check(std::memchr(ctx.Msg, '\0', sizeof ctx.Msg) != nullptr, "message not terminated");
  const char* verdict = code_lines != code ? "Code mismatch: "
                        : type != 6        ? "Wrong Jig Type: "
                                           : "Jig found: ";
  char expected[96];
  std::snprintf(expected, sizeof expected, "%s(%u,%u,%u)", verdict, type, code, code_lines);
  Check(std::string(ctx.Msg) == expected, "message");
  const bool passes = code_lines == code && type == 6;
  Check(ctx.EL == (passes ? z5::kPassed : z5::kFatal), "verdict");
  fuzz::Tally::Count(passes ? "jig found" : "jig refused");
  device.requests.clear();
  shared->bench.env().ClearConsole();
  return 0;
}
