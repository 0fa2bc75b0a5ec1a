// Arbitrary command bytes from the station's serial port into the simulated meter, in pieces
// over a few seconds. The meter must keep its state within the instrument's bounds (trigger
// count 1 to 50000, at most 20 queued errors, at most 1000 remembered lines of at most 1024
// characters and no line end), hand out no byte before its time, and send every answer line
// with CR LF. A trigger count it accepts must read back as that count.
//
// Input: a control byte (bit 0 fast timing), two bytes of a trigger count, then pieces: a control
// byte (bits 0-5 + 1 the length; bit 6 a line from the meter's own command words instead of raw
// bytes; bit 7 a pause) and the bytes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/meter_model.h"

namespace {

using fuzz::Check;

// A command line made of the words the station and the meter use, with input parameters.
std::string CommandLine(fuzz::Input* in) {
  static const char* const kWords[] = {"*IDN?",
                                       "*RST",
                                       "*CLS",
                                       "SYST:REM",
                                       "SYST:LOC",
                                       "SYST:ERR?",
                                       "CAL:STR?",
                                       "READ?",
                                       "TRIG:COUN ",
                                       "Trig:Count ",
                                       "TRIG:COUN?",
                                       ":CONF:VOLT:DC ",
                                       ":VOLT:DC:NPLC ",
                                       ":DET:BAND ",
                                       ":ZERO:AUTO ",
                                       ":INP:IMP:AUTO ",
                                       "MEAS:VOLT:DC?",
                                       "VOLT:RANG ",
                                       ";",
                                       ":",
                                       "1.00E+1,1.00E-5",
                                       "100.00",
                                       "OFF",
                                       "ON",
                                       "MIN",
                                       "MAX",
                                       "0",
                                       "-1",
                                       "50001",
                                       ","};
  std::string line;
  for (int n = 1 + in->Byte() % 4; n > 0; --n) {
    line += kWords[in->Byte() % (sizeof kWords / sizeof kWords[0])];
    if (in->Byte() % 3 == 0) line += std::to_string(static_cast<int>(in->Byte()) - 20);
  }
  return line + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  sim::MeterScenario scenario;
  scenario.fast = (in.Byte() & 1) != 0;
  const int wanted = 1 + static_cast<int>(in.U16() % 60000);  // the count set at the end
  sim::MeterModel meter(scenario, [] { return 1.25; });

  uint64_t now = 0;
  std::string output;
  auto take = [&] {
    const size_t pending = meter.Pending(now);
    std::string out;
    const size_t got = meter.Collect(now, 4096, &out);
    Check(got == out.size() && got <= 4096, "collect count is not what it gave");
    Check(got == (pending < 4096 ? pending : 4096), "collect gave other than what was pending");
    output += out;
  };
  while (!in.empty() && now < 5000) {
    const uint8_t piece = in.Byte();
    const std::string bytes = piece & 0x40 ? CommandLine(&in) : in.Bytes((piece & 0x3F) + 1u);
    meter.Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
    now += piece & 0x80 ? 700 : 20;
    take();

    const long count = meter.trigger_count();
    Check(count >= 1 && count <= 50000, "trigger count beyond the instrument's");
    Check(meter.errors_queued() <= 20, "error queue beyond 20");
    Check(meter.lines_received().size() <= 1000, "more than 1000 lines remembered");
    for (const std::string& line : meter.lines_received()) {
      Check(line.size() <= 1024 && line.find('\n') == std::string::npos, "remembered line");
    }
  }
  // Answer lines end in CR LF; a CR never stands alone.
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r') Check(i + 1 == output.size() || output[i + 1] == '\n', "lone CR");
    if (output[i] == '\n') Check(i > 0 && output[i - 1] == '\r', "LF without CR");
  }

  // Whatever came before, a fresh line that sets a count is either refused or read back.
  const long before = meter.trigger_count();
  const std::string set = "\nTRIG:COUN " + std::to_string(wanted) + "\n";
  meter.Receive(reinterpret_cast<const uint8_t*>(set.data()), set.size(), now);
  meter.Pending(now + 1);  // lets it execute what is not waiting for a measurement
  const long after = meter.trigger_count();
  Check(after == before || after == wanted, "trigger count set to another value");
  if (wanted > 50000) Check(after == before, "trigger count beyond the instrument's accepted");
  fuzz::Tally::Count(after == wanted ? "count set" : "count refused or waiting");
  if (!output.empty()) fuzz::Tally::Count("answers sent");
  return 0;
}
