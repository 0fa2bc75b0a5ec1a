// The test jig the device sits in, and the device circuits the jig brings out: what the jig
// rows of the station see through the device's registers.
//
//  - The jig's memory (256 bytes at I2C bus address 0x50, on digital lines 7 (data) and 6
//    (clock)), read through the device's I2C engine: setup registers 5100-5110 (5100 data line,
//    5101 clock line, 5104 bus address, 5108 bytes sent, 5109 bytes received, at most 32 each;
//    a write that reaches 5110 runs the transfer), the bytes to send at 5120-5135 (the first is
//    the memory address to read from; zero at power-up), and the outcome from 5150: a 32-bit
//    status (0: acknowledged, 1: nobody answered the bus address) and then the 32 bytes
//    received (0xFF where nobody drove the bus). The memory holds a layout byte, the jig code,
//    the jig type (big-endian) and seven big-endian float32 constants: Vm+ scale, Vm- scale,
//    the 200 uA resistor, a reserved constant, the 10 uA resistor, the supply shunt and the
//    bias resistor. It does not take writes.
//  - Digital lines as nets (sim/dio_model.h), with the jig's loop-backs and code straps.
//  - Two DACs: output codes at 51000/51002 (uint32, 0-65535) and output voltages at 1000/1002
//    (float32; the device turns a voltage into a code with the DAC constants of its calibration
//    record, or the nominal 13200 codes per volt and 100 codes when the record is blank). The
//    output is (code - offset) / slope volts with this unit's own slope and offset, never below
//    0 V. In the jig DAC0 drives analog input 0 and DAC1 input 1.
//  - Analog nodes: the jig supply on input 6 and, below it by the supply current through the
//    shunt, on input 7; the rails through dividers on inputs 12 (negative) and 13 (positive);
//    the jig's 10 mV per degree Fahrenheit sensor on input 5; the device's internal temperature
//    sensor on input 14, whose reading (register 28) the device gives in kelvin with the
//    temperature constants of its record (nominal when blank).
//  Without a jig the DAC outputs, the supply, the rails and the sensor reach no input.
//
// Per-unit values (DAC slopes and offsets) are drawn from the scenario's serial number, so one
// scenario is always the same unit; a calibrated scenario's record holds them (slots 32-35). Faults
// and the jig's description come from the scenario (sim/scenario.h: "jig" and "faults").
#pragma once

#include <cstdint>
#include <memory>

namespace sim {

class Z5Device;
class DioLines;

// The jig's circuit as its memory holds it (float32). The calibration resistors are the ones
// the analog front end wires (sim/analog_front_end.h: kJigR10uAOhms, kJigR200uAOhms,
// kJigRBiasOhms).
constexpr float kJigVmPlusScale = 4.0125f;
constexpr float kJigVmMinusScale = 3.9874f;
constexpr float kJigReservedConstant = 1.0f;
constexpr float kJigShuntOhms = 0.1003f;
constexpr uint8_t kJigMemoryBusAddress = 0x50;

struct DacUnit {
  double slope = 13200.0;  // codes per volt
  double offset = 100.0;   // codes
};

class JigModel {
 public:
  virtual ~JigModel() = default;
  // The DAC's output now, volts (0 or 1).
  virtual double DacVolts(int dac) const = 0;
  virtual const DacUnit& dac_unit(int dac) const = 0;
  virtual const DioLines& lines() const = 0;
  // The 256 bytes of the jig's memory.
  virtual const uint8_t* memory() const = 0;
};

// Installs the jig, the digital lines, the DACs and the analog nodes into device. Call after
// the analog front end (the internal temperature reading is served on top of it). The device
// keeps the model alive through its hooks.
std::shared_ptr<JigModel> InstallJigModel(Z5Device* device);

}  // namespace sim
