// Register operations packed into one feedback frame (Modbus function 76) and exchanged
// with the device through TKM_MBFBComm.
//
// A `RegItem` describes one read or write of `count` consecutive 16-bit registers; its value
// buffer (count x 2 bytes) is seen through four views. `FeedbackTransaction` packs an array of
// items, in order, into one frame, exchanges it, and unpacks the read items' data. Registers
// are big-endian on the wire; a 32-bit value takes two registers, most significant half first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace z5 {

using DeviceHandle = int;

enum ValueType : int {
  kBytes = 0,
  kUint16 = 1,
  kUint32 = 2,
  kFloat32 = 3,
  kNone = 4,
};

constexpr int kRegRead = 1;
constexpr int kRegWrite = 2;

// A value type outside 0..4.
constexpr int kErrBadValueType = 257;
// The request or its response would not fit the 1536-byte frame buffer; nothing was sent.
constexpr int kErrFrameTooLarge = 258;
// An item the frame cannot carry: a direction other than read or write, or a register count
// outside 0..255 (the entry holds only its low 8 bits); nothing was sent.
constexpr int kErrBadItem = 259;

struct RegItem {
  int direction = kRegRead;
  int address = 0;
  int count = 0;
  int type = kUint16;

  // The value buffer, count x 2 bytes; the views below all look at it.
  std::vector<uint32_t> storage;  // 4-byte aligned backing store

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage.data()); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(storage.data()); }
  uint16_t* u16() { return reinterpret_cast<uint16_t*>(storage.data()); }
  const uint16_t* u16() const { return reinterpret_cast<const uint16_t*>(storage.data()); }
  uint32_t* u32() { return storage.data(); }
  const uint32_t* u32() const { return storage.data(); }
  float* f32() { return reinterpret_cast<float*>(storage.data()); }
  const float* f32() const { return reinterpret_cast<const float*>(storage.data()); }
  size_t buffer_bytes() const { return static_cast<size_t>(count) * 2; }
};

// Sets the four fields and gives the item a fresh, zeroed buffer of count x 2 bytes.
void MakeRegItem(RegItem* item, int direction, int address, int count, int type);
// Makes item a read of the given registers with a fresh buffer.
void ResetRegItem(RegItem* item, int address, int count, int type);

// Appends a write item's data at dest[*cursor] and advances the cursor by count x 2.
// Returns 0, or kErrBadValueType without writing or advancing.
int EncodeWriteData(const RegItem* item, uint8_t* dest, int* cursor);
// Fills a read item's buffer from src[*cursor] (nothing for kNone) and advances the cursor by
// count x 2, the bytes the device sends for the item. Returns 0, or kErrBadValueType without
// advancing.
int DecodeReadData(RegItem* item, const uint8_t* src, int* cursor);

// Runs one exchange with the device for items[0..n-1]. Returns 0 (every read item's buffer
// holds the register values), kErrBadValueType, kErrBadItem or kErrFrameTooLarge (an item of
// an unknown value type, direction or count, or a request or response that would not fit the
// frame buffer: nothing sent), or the device library's error code unchanged (no buffer
// changed).
int FeedbackTransaction(RegItem* items, DeviceHandle handle, int n);

}  // namespace z5
