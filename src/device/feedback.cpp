// Feedback frames: packing register items into one Modbus function-76 exchange.

#include "device/feedback.h"

#include <cstring>

#include "platform/byte_order.h"
#include "tkm/modbus_frame.h"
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
      for (int k = 0; k < count; ++k) PutBe16(out + 2 * k, item->u16()[k]);
      break;
    case kUint32:
      for (int k = 0; k < count / 2; ++k) PutBe32(out + 4 * k, item->u32()[k]);
      break;
    case kFloat32:
      // Each view is accessed through its own type; the bits are the same.
      for (int k = 0; k < count / 2; ++k) PutBeFloat(out + 4 * k, item->f32()[k]);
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
        item->u16()[k] = GetBe16(in + 2 * k);
      }
      break;
    case kUint32:
    case kFloat32:
      for (int k = 0; k < count / 2; ++k) {
        if (item->type == kFloat32) {
          item->f32()[k] = GetBeFloat(in + 4 * k);
        } else {
          item->u32()[k] = GetBe32(in + 4 * k);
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
    if (request > TKM_FRAME_BUFFER_SIZE || response > TKM_FRAME_BUFFER_SIZE)
      return kErrFrameTooLarge;
  }

  uint8_t frame[TKM_FRAME_BUFFER_SIZE];
  std::memset(frame, 0, sizeof(frame));
  frame[7] = tkm::kFeedbackFunction;

  int cursor = kHeaderSize;
  for (int i = 0; i < n; ++i) {
    const RegItem& item = items[i];
    frame[cursor] = item.direction == kRegWrite ? 1 : 0;
    PutBe16(frame + cursor + 1, static_cast<uint16_t>(item.address));
    frame[cursor + 3] = static_cast<uint8_t>(item.count);
    cursor += kEntrySize;
    if (item.direction == kRegWrite) EncodeWriteData(&item, frame, &cursor);
  }
  PutBe16(frame + 4, static_cast<uint16_t>(cursor - 6));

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
