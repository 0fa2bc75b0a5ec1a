// The stream check: DAC codes, stream settings, start, 5 s of blocks, stop.

#include "checks/stream_check.h"

#include <cstdint>

#include "core/text.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/byte_order.h"
#include "platform/env.h"

namespace z5 {
namespace {

// The raw DAC codes that the looped-back inputs should read as about 0.62 V and 3.75 V, the middle
// of the windows in the header.
constexpr uint32_t kDac0LoopCode = 0x2000;
constexpr uint32_t kDac1LoopCode = 0xC000;
constexpr int kScanEntries = 4;
// StreamCheck judges positions 0 and 1 of each scan, so channels 0 and 1 must stay first; channels
// 2 and 15 are streamed but not judged.
constexpr uint32_t kScanList[kScanEntries] = {0, 1, 2, 15};
constexpr int kPollMs = 10;
constexpr int kBlockHeaderBytes = 8;

// Written as "not inside the window" so that a value that is not a number fails.
bool Outside(float value, double low, double high) {
  // The comparison is made in double, which keeps the edges usable: 0.65f is slightly below 0.65
  // and passes, while the next float up is above it and fails.
  const double v = value;
  return !(v >= low && v <= high);
}

// Sends the seven settings as one transaction, before the start write. Counts are in 16-bit
// registers, so each 32-bit value takes 2 and the four-entry scan list takes 8.
int WriteStreamSettings(DeviceHandle handle) {
  RegItem items[7];
  MakeRegItem(&items[0], kRegWrite, kRegStreamScanRate, 2, kFloat32);
  items[0].f32()[0] = 1000.0f;
  MakeRegItem(&items[1], kRegWrite, kRegStreamScanCount, 2, kUint32);
  items[1].u32()[0] = kScanEntries;
  MakeRegItem(&items[2], kRegWrite, kRegStreamSetting4014, 2, kUint32);
  items[2].u32()[0] = 0;
  MakeRegItem(&items[3], kRegWrite, kRegStreamSetting4008, 2, kFloat32);
  items[3].f32()[0] = 0.0f;
  MakeRegItem(&items[4], kRegWrite, kRegStreamSetting4012, 2, kUint32);
  items[4].u32()[0] = 2;
  MakeRegItem(&items[5], kRegWrite, kRegStreamScanList, 2 * kScanEntries, kUint32);
  for (int i = 0; i < kScanEntries; ++i) items[5].u32()[i] = kScanList[i];
  MakeRegItem(&items[6], kRegWrite, kRegStreamSetting4016, 2, kUint32);
  items[6].u32()[0] = 16;
  return FeedbackTransaction(items, handle, 7);
}

}  // namespace

int StreamCheck(DeviceHandle handle, char* text, size_t text_size, int* scans) {
  int ignored = 0;
  if (scans == nullptr) scans = &ignored;
  *scans = 0;
  // Emptied before the first write, so an early return with a library code leaves no stale text.
  CopyText(text, text_size, "");
  if (int rc = WriteU32Register(handle, kRegDac0Code, kDac0LoopCode)) return rc;
  if (int rc = WriteU32Register(handle, kRegDac1Code, kDac1LoopCode)) return rc;
  if (int rc = WriteStreamSettings(handle)) return rc;
  if (int rc = WriteU32Register(handle, kRegStreamStart, 0)) return rc;

  Env* env = GetEnv();
  const uint32_t start = env->TickMs();
  int64_t total = 0;
  RegItem block;
  // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from 0xFFFFFFF0
  // to 0x10 is 32 ms.
  while (env->TickMs() - start < static_cast<uint32_t>(kStreamRunMs)) {
    env->SleepMs(kPollMs);
    ResetRegItem(&block, kRegStreamData, kStreamDataRegisters, kBytes);
    if (int rc = FeedbackTransaction(&block, handle, 1)) return rc;
    const uint8_t* data = block.bytes();
    const uint32_t n = GetBe32(data);
    // This must come before the values are read: 8 header bytes and 100 values fill the 408-byte
    // block exactly, so a larger count would run past its end.
    if (n > static_cast<uint32_t>(kStreamBlockMaxValues)) {
      // The block cannot hold what it claims; nothing in it can be trusted.
      WriteU32Register(handle, kRegStreamControl, 0);
      FormatText(text, text_size, "Bad Block Count: %u", n);
      return kStreamBadBlock;
    }
    const uint8_t* values = data + kBlockHeaderBytes;
    // Integer division drops a partial scan at the block's end: 6 values give one judged scan.
    for (uint32_t scan = 0; scan < n / kScanEntries; ++scan) {
      const float ch0 = GetBeFloat(values + 4 * (scan * kScanEntries + 0));
      const float ch1 = GetBeFloat(values + 4 * (scan * kScanEntries + 1));
      if (Outside(ch0, kStreamCh0Low, kStreamCh0High)) {
        FormatText(text, text_size, "Bad Value CH0: %f", static_cast<double>(ch0));
        return kStreamBadCh0;
      }
      if (Outside(ch1, kStreamCh1Low, kStreamCh1High)) {
        FormatText(text, text_size, "Bad Value CH1: %f", static_cast<double>(ch1));
        return kStreamBadCh1;
      }
    }
    // Values are summed, not scans, so partial scans add up: 500 blocks of 6 values report 750
    // scans.
    total += n;
    *scans = static_cast<int>(total / kScanEntries);
  }
  FormatText(text, text_size, "Passed %i Stream Scans.", static_cast<int>(total / kScanEntries));
  // The stop comes after the pass text is written, so a failed stop replaces that text.
  if (int rc = WriteU32Register(handle, kRegStreamControl, 0)) {
    FormatText(text, text_size, "Comm Error: (%i)", rc);
    return rc;
  }
  return 0;
}

}  // namespace z5
