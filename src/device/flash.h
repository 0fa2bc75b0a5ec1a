// The device's internal flash, reached through its window registers: read, write, erase one
// page, and update a span inside one page erasing only when it must. Every operation carries
// the FlashKey of the region it touches (device/z5_constants.h).
//
// Each returns 0, the device library's code of the first failed transaction unchanged, or
// kFlashRefused for a refused request. What was written or erased before a failure stays so.
// No other flash operation may run between the frames of one operation.
#pragma once

#include <cstdint>

#include "device/feedback.h"
#include "device/z5_constants.h"

namespace z5 {

constexpr int kFlashRefused = 1;

// Reads length bytes in whole chunks of 32; the last length % 32 bytes of dest are not filled.
int ReadFlash(DeviceHandle handle, uint32_t key, uint32_t address, int length, uint8_t* dest);
// Writes length bytes (length must be even) in chunks of at most 32.
int WriteFlash(DeviceHandle handle, uint32_t key, uint32_t address, int length,
               const uint8_t* data);
// Erases the 4096-byte page at page_address.
int EraseFlashPage(DeviceHandle handle, uint32_t key, uint32_t page_address);
// Makes flash[address .. address+length-1] equal to data; the span must lie in one page.
int UpdateFlashPage(DeviceHandle handle, uint32_t key, uint32_t address, int length,
                    const uint8_t* data);

}  // namespace z5
