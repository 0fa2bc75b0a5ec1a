// The device's analog front end: for each analog input n (0-31) the raw converter code at
// register 50000 + 2n (uint32) and the calibrated reading at register 2n (float32, volts),
// from the input's setup registers (range 40000 + 2n, negative input 41000 + n, resolution
// index 41500 + n, settling 42000 + n) and the voltages of the analog nodes
// (Z5Device::AnalogNodeVolts).
//
// The hardware of one unit: each of the four ranges (about +-10.3, 1.03, 0.103, 0.0103 V),
// with each converter setting (HS for resolution indexes up to 8, HR above, Pro edition only;
// the standard edition converts every index as HS), has its own slope above and below its
// center and its own center, a few tenths of a percent off the nominals and drawn from the
// scenario's seed. An input is measured against its negative input, or against ground when
// that is 199; the voltage is clipped at the range's span, converted as
//   counts = center + V / slope       (16-bit counts; the raw code is 256 x counts)
// plus noise that depends on the resolution index and the range, and clipped at the
// converter's scale (0 to 65535.996 counts).
//
// The calibrated reading is what the firmware computes from that raw code with the
// constants of the calibration record in flash (0x3C4000): (counts - Center) x PSlope above
// the center, (Center - counts) x NSlope below it, with the HS or HR constants of the range.
// A blank record (first byte 0xFF) falls back to the nominal constants, as the firmware does;
// a wrong record gives wrong readings. A scenario whose calibration is "good" starts with the
// constants of the unit's own hardware in its record (as the factory's calibration left them;
// the DAC and temperature constants stay nominal), "bad" with the first of them off by half.
//
// With a jig the front end also wires the jig's calibration circuit: the jig source node
// (Z5Device::JigSourceNodeVolts) on AIN8 against AIN9 (the source's return) and at the meter,
// AIN2 against AIN3 as the zero input, the device's 10 uA and 200 uA current sources into the
// jig's resistors on AIN10 and AIN11, the input bias current into the jig's bias resistor on
// AIN4, and AIN15 tied to ground. Other nodes belong to the jig model.
//
// Scenario section "analog" (every field optional):
//   {"seed": N,                     per-unit errors and noise (default: one unit per edition)
//    "slope_error": 0.003,          largest relative error of a slope or a center
//    "noise_scale": 1.0,            every input's noise times this
//    "noisy_input": n,              input n is noisy: its noise times "noisy_scale" (30)
//    "noisy_scale": 30,
//    "broken_range": r,             range r has the wrong gain: its slopes divided by "gain"
//    "gain": 0.5,
//    "stop_answering_after_reads": N}  the device hangs once N analog readings were served
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "sim/device.h"
#include "sim/register_map.h"

namespace sim {

// A value of the front end's negative-input registers (kAinNegativeBase).
constexpr uint16_t kAinSingleEnded = 199;  // negative input: ground

// The jig's calibration resistors, ohms (the jig memory holds the same values).
constexpr double kJigR10uAOhms = 49900.0;
constexpr double kJigR200uAOhms = 24900.0;
constexpr double kJigRBiasOhms = 100000.0;

struct AnalogScenario {
  bool seed_given = false;
  uint32_t seed = 0;
  double slope_error = 0.003;
  double noise_scale = 1.0;
  int noisy_input = -1;
  double noisy_scale = 30.0;
  int broken_range = -1;
  double gain = 0.5;
  int64_t stop_answering_after_reads = -1;
};

// Reads the "analog" section; false with *error set for an unknown key or a bad value.
bool ParseAnalogScenario(const nlohmann::json& analog, AnalogScenario* out, std::string* error);

// The hardware of one unit, drawn from a seed: by range (0-3) and converter (0 HS, 1 HR).
struct AnalogUnit {
  double p_slope[4][2];  // volts per count above the center
  double n_slope[4][2];  // volts per count below it (negative)
  double center[4][2];   // counts
  double current_10ua;   // amperes
  double current_200ua;
  double bias_current;
};
AnalogUnit MakeAnalogUnit(uint32_t seed, const AnalogScenario& analog);

// The voltage input n measures now (against its negative input), before clipping.
double AnalogInputVolts(const Z5Device& device, int input);

// Serves the reading and raw-code registers of every input and, with a jig, wires the
// calibration circuit. The scenario's "analog" section must parse (z5sim and the in-process
// bench check it first); a section that does not is taken as absent.
void InstallAnalogFrontEnd(Z5Device* device);

}  // namespace sim
