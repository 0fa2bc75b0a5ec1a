// One-register helpers and the analog-input setup frame, each one FeedbackTransaction.
// Every function returns 0 or the device library's error code unchanged; after a non-zero
// result a read value is meaningless.
#pragma once

#include <cstdint>

#include "device/feedback.h"

namespace z5 {

int ReadU32Register(DeviceHandle handle, int address, uint32_t* value);
int ReadFloatRegister(DeviceHandle handle, int address, float* value);
int WriteU16Register(DeviceHandle handle, int address, uint16_t value);
int WriteU32Register(DeviceHandle handle, int address, uint32_t value);
int WriteFloatRegister(DeviceHandle handle, int address, float value);
int WriteRegister2005(DeviceHandle handle, int value);  // kRegJigAttenuator

// The range value written for a range index 0..3: 9.9, 0.9, 0.09, 0.009.
float AnalogRangeValue(int range_index);

// The four setup registers of analog input n, in the order they go in one frame:
// kRegAinRangeBase + 2n (float32 range), kRegAinResolutionBase + n, kRegAinSettlingBase + n,
// kRegAinNegativeInputBase + n (device/register_map.h).
struct AnalogInputSetup {
  int input = 0;
  int range_index = 0;
  int resolution_index = 0;
  int negative_input = 199;  // 199: single-ended
  int settling = 0;
};

// Fills items[0..3] with the setup frame's four write items.
void MakeAnalogInputSetupItems(const AnalogInputSetup& setup, RegItem items[4]);

int ConfigureAnalogInput(DeviceHandle handle, int input, int range_index, int resolution_index,
                         int negative_input, int settling);

}  // namespace z5
