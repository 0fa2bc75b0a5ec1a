// One-register helpers and the analog-input setup frame.

#include "device/registers.h"

#include "device/register_map.h"

namespace z5 {
namespace {

// Sends one write item. The type picks the view of the item's data that gets filled, and count
// must agree with it: 1 for kUint16, 2 for a 32-bit value. With kUint16 the upper half of value is
// dropped.
int WriteOne(DeviceHandle handle, int address, int count, int type, uint32_t value) {
  RegItem item;
  MakeRegItem(&item, kRegWrite, address, count, type);
  if (type == kUint16) {
    item.u16()[0] = static_cast<uint16_t>(value);
  } else {
    item.u32()[0] = value;
  }
  return FeedbackTransaction(&item, handle, 1);
}

}  // namespace

int ReadU32Register(DeviceHandle handle, int address, uint32_t* value) {
  RegItem item;
  MakeRegItem(&item, kRegRead, address, 2, kUint32);
  int result = FeedbackTransaction(&item, handle, 1);
  // Stored only on success, so after an error the caller's variable still holds what it held
  // before.
  if (result == 0) *value = item.u32()[0];
  return result;
}

int ReadFloatRegister(DeviceHandle handle, int address, float* value) {
  RegItem item;
  MakeRegItem(&item, kRegRead, address, 2, kFloat32);
  int result = FeedbackTransaction(&item, handle, 1);
  if (result == 0) *value = item.f32()[0];
  return result;
}

int WriteU16Register(DeviceHandle handle, int address, uint16_t value) {
  return WriteOne(handle, address, 1, kUint16, value);
}

int WriteU32Register(DeviceHandle handle, int address, uint32_t value) {
  return WriteOne(handle, address, 2, kUint32, value);
}

// Builds its own item because WriteOne takes a uint32_t: passing 1.0f there would convert it to
// the integer 1 instead of sending the bits 0x3F800000.
int WriteFloatRegister(DeviceHandle handle, int address, float value) {
  RegItem item;
  MakeRegItem(&item, kRegWrite, address, 2, kFloat32);
  item.f32()[0] = value;
  return FeedbackTransaction(&item, handle, 1);
}

int WriteRegister2005(DeviceHandle handle, int value) {
  // Only the low 16 bits are sent, so 0x12345 goes out as 0x2345.
  return WriteU16Register(handle, kRegJigAttenuator, static_cast<uint16_t>(value & 0xFFFF));
}

float AnalogRangeValue(int range_index) {
  // Single-precision values just below 10, 1, 0.1 and 0.01 volts. An index outside 0..3 is a
  // caller's mistake; the widest range is the one that cannot overdrive the input.
  static const float kRanges[] = {9.9f, 0.9f, 0.09f, 0.009f};
  if (range_index < 0 || range_index > 3) return kRanges[0];
  return kRanges[range_index];
}

void MakeAnalogInputSetupItems(const AnalogInputSetup& setup, RegItem items[4]) {
  int n = setup.input;
  // A float32 range fills two registers, so its address steps by 2 per input while the others step
  // by 1. Input 8 gives 40016, 41508, 42008 and 41008.
  MakeRegItem(&items[0], kRegWrite, kRegAinRangeBase + 2 * n, 2, kFloat32);
  items[0].f32()[0] = AnalogRangeValue(setup.range_index);
  MakeRegItem(&items[1], kRegWrite, kRegAinResolutionBase + n, 1, kUint16);
  items[1].u16()[0] = static_cast<uint16_t>(setup.resolution_index);
  MakeRegItem(&items[2], kRegWrite, kRegAinSettlingBase + n, 1, kUint16);
  items[2].u16()[0] = static_cast<uint16_t>(setup.settling);
  MakeRegItem(&items[3], kRegWrite, kRegAinNegativeInputBase + n, 1, kUint16);
  items[3].u16()[0] = static_cast<uint16_t>(setup.negative_input);
}

int ConfigureAnalogInput(DeviceHandle handle, int input, int range_index, int resolution_index,
                         int negative_input, int settling) {
  AnalogInputSetup setup;
  setup.input = input;
  setup.range_index = range_index;
  setup.resolution_index = resolution_index;
  setup.negative_input = negative_input;
  setup.settling = settling;
  RegItem items[4];
  MakeAnalogInputSetupItems(setup, items);
  // All four items travel in one transaction, so the caller gets a single result for the whole
  // setup and cannot tell from it which item failed.
  return FeedbackTransaction(items, handle, 4);
}

}  // namespace z5
