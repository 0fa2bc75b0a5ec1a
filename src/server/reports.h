// The device's two text records in flash and the pieces the report rows share.
//
// `ManufacturingRecord`: the first 1024 bytes of the manufacturing page (0x3C6000), ASCII text
// NUL-padded, written once in a device's life. `CalibrationLog`: the whole calibration-log page
// (0x3C7000), eight entries of 512 bytes, newest first; each run adds one at the front and the
// oldest falls off the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/z5_constants.h"

namespace z5 {

struct TestContext;

constexpr uint32_t kManufacturingRecordAddress = ManufacturingPageAddress;
constexpr int kManufacturingRecordSize = 1024;
constexpr uint32_t kCalibrationLogAddress = CalibrationLogPageAddress;
constexpr int kCalibrationLogSize = static_cast<int>(FlashPageSize);
constexpr int kCalibrationLogEntrySize = 512;
constexpr int kCalibrationLogEntries = kCalibrationLogSize / kCalibrationLogEntrySize;

// A page counts as holding a manufacturing record when it starts with these many characters
// of the record's first line.
constexpr size_t kManufacturingMarkLength = 14;

// The C library's asctime form of calendar time t in UTC: "Fri Dec  4 20:06:27 2026\n", the
// day of the month padded with a blank. out needs at least 32 bytes; returns out.
char* FormatAscTimeUtc(int64_t t, char* out, size_t size);

// The lines both records share (lines 2 to 8 of the manufacturing record): time of test, device
// library version, program version, jig type and code, firmware and bootloader versions.
// Appended to the zero-terminated text in buffer, bounded by size.
void AppendRecordLines(const TestContext* ctx, double library_version, int64_t now, char* buffer,
                       size_t size);

// The new log page: the new entry's first 512 bytes, then the old page's first 3584 bytes with
// every byte of 0x80 or above (0xFF of erased flash among them) turned into 0.
void RollCalibrationLog(const uint8_t* old_page, uint8_t* new_page);

}  // namespace z5
