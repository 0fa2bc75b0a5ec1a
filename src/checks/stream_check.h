// The stream check of "Ethernet test": over one connection the device streams a scan of its
// first analog inputs for 5 s while the two DACs feed inputs 0 and 1 with fixed codes (the
// jig's loop-backs), and every whole scan received must hold the expected levels.
#pragma once

#include <cstddef>

#include "device/feedback.h"

namespace z5 {

// Results besides 0 (passed) and the device library's codes.
constexpr int kStreamBadCh0 = 1;
constexpr int kStreamBadCh1 = 2;
// A block claimed more values than a block holds; the stream was stopped.
constexpr int kStreamBadBlock = 3;

// Windows of the two looped-back channels, volts, inclusive.
constexpr double kStreamCh0Low = 0.6;
constexpr double kStreamCh0High = 0.65;
constexpr double kStreamCh1Low = 3.7;
constexpr double kStreamCh1High = 3.8;
constexpr int kStreamRunMs = 5000;

// Runs the check on handle and leaves its text in text (text_size bytes, bounded):
//   0                "Passed %i Stream Scans." (whole scans received);
//   kStreamBadCh0/1  "Bad Value CH0: %f" / "Bad Value CH1: %f" (the stream is left running);
//   kStreamBadBlock  "Bad Block Count: %u" (the stream is stopped);
//   a library code   no text (empty), except when only the final stop write failed: then
//                    "Comm Error: (%i)" with its code.
// scans, when given, receives the whole scans received before the check ended.
int StreamCheck(DeviceHandle handle, char* text, size_t text_size, int* scans = nullptr);

}  // namespace z5
