// The device's internal flash through its window registers.

#include "device/flash.h"

#include <cstring>
#include <vector>

#include "device/register_map.h"
#include "platform/byte_order.h"

namespace z5 {
namespace {

// Bytes of flash data per frame. It must stay even, because the data travels as kChunk / 2 = 16
// registers.
constexpr int kChunk = 32;

void MakeU32Write(RegItem* item, int address, uint32_t value) {
  MakeRegItem(item, kRegWrite, address, 2, kUint32);
  item->u32()[0] = value;
}

}  // namespace

// A length of 70 reads two chunks and fills 64 bytes of dest; a length below 32 sends only the
// setup frame.
int ReadFlash(DeviceHandle handle, uint32_t key, uint32_t address, int length, uint8_t* dest) {
  if (length < 0) return kFlashRefused;

  // The key and the read pointer go in once; the two values read back are not used.
  RegItem setup[4];
  MakeU32Write(&setup[0], kRegFlashKey, key);
  MakeU32Write(&setup[1], kRegFlashReadPointer, address);
  MakeRegItem(&setup[2], kRegRead, kRegFlashKey, 2, kUint32);
  MakeRegItem(&setup[3], kRegRead, kRegFlashReadPointer, 2, kUint32);
  int result = FeedbackTransaction(setup, handle, 4);
  if (result != 0) return result;

  RegItem chunk[2];
  for (int k = 0; k < length / kChunk; ++k) {
    // The pointer is written ahead of the read in the same frame, so the data register already
    // refers to this chunk.
    MakeU32Write(&chunk[0], kRegFlashReadPointer, address + static_cast<uint32_t>(kChunk * k));
    MakeRegItem(&chunk[1], kRegRead, kRegFlashReadData, kChunk / 2, kBytes);
    result = FeedbackTransaction(chunk, handle, 2);
    if (result != 0) return result;
    std::memcpy(dest + kChunk * k, chunk[1].bytes(), kChunk);
  }
  return 0;
}

int WriteFlash(DeviceHandle handle, uint32_t key, uint32_t address, int length,
               const uint8_t* data) {
  // A register carries two bytes, so an odd length cannot be sent. Length 0 passes, sends nothing
  // and returns 0.
  if (length < 0 || length % 2 != 0) return kFlashRefused;

  RegItem items[2];
  for (int offset = 0; offset < length; offset += kChunk) {
    // A length of 70 is written as 32, 32 and 6 bytes.
    int n = length - offset < kChunk ? length - offset : kChunk;
    uint32_t at = address + static_cast<uint32_t>(offset);
    MakeU32Write(&items[0], kRegFlashKey, key);
    // Two registers hold the flash address and n / 2 the data: 18 for a full chunk, 5 for a last
    // one of 6 bytes.
    MakeRegItem(&items[1], kRegWrite, kRegFlashWrite, 2 + n / 2, kBytes);
    uint8_t* out = items[1].bytes();
    // A kBytes item is copied without swapping, so the address has to be put in big-endian order
    // here.
    PutBe32(out, at);
    std::memcpy(out + 4, data + offset, static_cast<size_t>(n));
    int result = FeedbackTransaction(items, handle, 2);
    if (result != 0) return result;
  }
  return 0;
}

int EraseFlashPage(DeviceHandle handle, uint32_t key, uint32_t page_address) {
  RegItem items[2];
  MakeU32Write(&items[0], kRegFlashKey, key);
  MakeU32Write(&items[1], kRegFlashErase, page_address);
  return FeedbackTransaction(items, handle, 2);
}

int UpdateFlashPage(DeviceHandle handle, uint32_t key, uint32_t address, int length,
                    const uint8_t* data) {
  uint32_t offset = address % FlashPageSize;
  uint32_t page = address - offset;
  // The sign is tested first, since a negative length would turn into a huge unsigned number. With
  // 4096-byte pages, address 5000 has offset 904 and leaves room for 3192 bytes.
  if (length < 0 || offset + static_cast<uint32_t>(length) > FlashPageSize) return kFlashRefused;

  std::vector<uint8_t> copy(FlashPageSize);
  // The page size is a multiple of 32, so ReadFlash fills the whole copy.
  int result = ReadFlash(handle, key, page, static_cast<int>(FlashPageSize), copy.data());
  if (result != 0) return result;

  bool erase = false;
  bool write = false;
  for (int i = 0; i < length; ++i) {
    uint8_t old_byte = copy[offset + static_cast<uint32_t>(i)];
    uint8_t new_byte = data[i];
    // Writing can only clear bits: 0xF0 to 0x70 needs no erase, 0xF0 to 0xF1 does.
    if ((new_byte & ~old_byte) != 0) erase = true;  // a 0 that must become 1
    if ((old_byte & ~new_byte) != 0) write = true;  // a 1 that must become 0
    copy[offset + static_cast<uint32_t>(i)] = new_byte;
  }

  if (erase) {
    result = EraseFlashPage(handle, key, page);
    if (result != 0) return result;
    // The erase also wiped the bytes outside the span, so the page must be written back even if no
    // bit had to be cleared.
    write = true;
  }
  // If neither flag is set, the flash already holds the data and is left untouched.
  if (write) {
    result = WriteFlash(handle, key, page, static_cast<int>(FlashPageSize), copy.data());
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace z5
