// Feedback frames: packing register items into one Modbus function-76 exchange.

#include "device/feedback.h"

#include <bit>
#include <cstring>

#include "tkm/tkm.h"

namespace z5 {
namespace {

constexpr int kHeaderSize = 8;
constexpr int kEntrySize = 4;
constexpr int kMaxItemCount = 255;

size_t ItemBytes(const RegItem& item) { return item.count > 0 ? item.buffer_bytes() : 0; }

void GiveBuffer(RegItem* item) {
  size_t bytes = ItemBytes(*item);
  item->storage.assign((bytes + 3) / 4, 0);
}

bool KnownType(int type) { return type >= kBytes && type <= kNone; }

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void MakeRegItem(RegItem* item, int direction, int address, int count, int type) {
  item->direction = direction;
  item->address = address;
  item->count = count;
  item->type = type;
  GiveBuffer(item);
}

void ResetRegItem(RegItem* item, int address, int count, int type) {
  MakeRegItem(item, kRegRead, address, count, type);
}

int EncodeWriteData(const RegItem* item, uint8_t* dest, int* cursor) {
  if (!KnownType(item->type)) return kErrBadValueType;
  int count = item->count > 0 ? item->count : 0;
  uint8_t* out = dest + *cursor;
  switch (item->type) {
    case kBytes:
      if (count > 0) std::memcpy(out, item->bytes(), ItemBytes(*item));
      break;
    case kUint16:
      for (int k = 0; k < count; ++k) PutU16(out + 2 * k, item->u16()[k]);
      break;
    case kUint32:
      for (int k = 0; k < count / 2; ++k) PutU32(out + 4 * k, item->u32()[k]);
      break;
    case kFloat32:
      // Each view is accessed through its own type; the bits are the same.
      for (int k = 0; k < count / 2; ++k) {
        PutU32(out + 4 * k, std::bit_cast<uint32_t>(item->f32()[k]));
      }
      break;
    case kNone:
      break;  // the reserved bytes stay 0
  }
  *cursor += count * 2;
  return 0;
}

int DecodeReadData(RegItem* item, const uint8_t* src, int* cursor) {
  if (!KnownType(item->type)) return kErrBadValueType;
  int count = item->count > 0 ? item->count : 0;
  const uint8_t* in = src + *cursor;
  switch (item->type) {
    case kBytes:
      if (count > 0) std::memcpy(item->bytes(), in, ItemBytes(*item));
      break;
    case kUint16:
      for (int k = 0; k < count; ++k) {
        item->u16()[k] = static_cast<uint16_t>(in[2 * k] * 256 + in[2 * k + 1]);
      }
      break;
    case kUint32:
    case kFloat32:
      for (int k = 0; k < count / 2; ++k) {
        const uint8_t* b = in + 4 * k;
        uint32_t bits = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                        (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
        if (item->type == kFloat32) {
          item->f32()[k] = std::bit_cast<float>(bits);
        } else {
          item->u32()[k] = bits;
        }
      }
      break;
    case kNone:
      break;  // nothing is copied
  }
  // The device sends count x 2 bytes for every read item, whatever its value type; stepping
  // over all of them keeps the items that follow on their own data.
  *cursor += count * 2;
  return 0;
}

int FeedbackTransaction(RegItem* items, DeviceHandle handle, int n) {
  if (n < 0) n = 0;

  // Refuse, before anything is sent, a frame the device could not parse or the buffer could
  // not hold, in either direction.
  size_t request = kHeaderSize;
  size_t response = kHeaderSize;
  for (int i = 0; i < n; ++i) {
    const RegItem& item = items[i];
    if (!KnownType(item.type)) return kErrBadValueType;
    // A count the entry cannot hold, or an item that is neither read nor write, would leave
    // the response's data out of step with the read items: refused rather than misread.
    if (item.count < 0 || item.count > kMaxItemCount) return kErrBadItem;
    if (item.direction != kRegRead && item.direction != kRegWrite) return kErrBadItem;
    request += kEntrySize;
    if (item.direction == kRegWrite) request += ItemBytes(item);
    if (item.direction == kRegRead) response += ItemBytes(item);
    if (request > kFrameBufferSize || response > kFrameBufferSize) return kErrFrameTooLarge;
  }

  uint8_t frame[kFrameBufferSize];
  std::memset(frame, 0, sizeof(frame));
  frame[7] = kFeedbackFunction;

  int cursor = kHeaderSize;
  for (int i = 0; i < n; ++i) {
    const RegItem& item = items[i];
    frame[cursor] = item.direction == kRegWrite ? 1 : 0;
    frame[cursor + 1] = static_cast<uint8_t>(item.address >> 8);
    frame[cursor + 2] = static_cast<uint8_t>(item.address);
    frame[cursor + 3] = static_cast<uint8_t>(item.count);
    cursor += kEntrySize;
    if (item.direction == kRegWrite) EncodeWriteData(&item, frame, &cursor);
  }
  PutU16(frame + 4, static_cast<uint16_t>(cursor - 6));

  int error_address = 0;
  int result = TKM_MBFBComm(handle, 0, frame, &error_address);
  if (result != 0) return result;

  cursor = kHeaderSize;
  for (int i = 0; i < n; ++i) {
    if (items[i].direction == kRegRead) DecodeReadData(&items[i], frame, &cursor);
  }
  return 0;
}

}  // namespace z5
