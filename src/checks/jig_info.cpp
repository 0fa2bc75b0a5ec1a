// Test-jig identification: the jig's memory read over the device's I2C bus and the code the
// jig straps onto digital lines 0-4, in one transaction.

#include <cstdint>
#include <cstring>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "platform/byte_order.h"

namespace z5 {
namespace {

// The I2C setup registers 5100-5110: data on digital line 7, clock on line 6, bus address 0x50,
// one byte sent, 32 bytes received; the write of the last register starts the transfer.
constexpr uint8_t kJigMemoryReadSetup[22] = {0x00, 0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x01, 0x00, 0x20, 0x00, 0x00};
constexpr int kJigRecordRegisters = 18;  // 36 bytes
constexpr int kExpectedJigType = 6;
constexpr unsigned kCodeLinesMask = 0x1F;

}  // namespace

int TestReadJigInfo(TestContext* ctx) {
  ctx->EL = kPassed;
  ctx->JigCode = 0;
  ctx->JigType = 0;

  RegItem items[3];
  MakeRegItem(&items[0], kRegWrite, kRegI2cSetup, 11, kBytes);
  std::memcpy(items[0].bytes(), kJigMemoryReadSetup, sizeof kJigMemoryReadSetup);
  MakeRegItem(&items[1], kRegRead, kRegI2cReceived, kJigRecordRegisters, kBytes);
  MakeRegItem(&items[2], kRegRead, kRegDioStateBase, 1, kUint16);
  const int result = FeedbackTransaction(items, ctx->DeviceHandle, 3);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }

  const uint8_t* record = items[1].bytes();
  ctx->JigCode = record[5];
  ctx->JigType = record[6] * 256 + record[7];
  ctx->JigVmPlusScale = static_cast<double>(GetBeFloat(record + 8));
  ctx->JigVmMinusScale = static_cast<double>(GetBeFloat(record + 12));
  ctx->JigR200uA = static_cast<double>(GetBeFloat(record + 16));
  ctx->JigR10uA = static_cast<double>(GetBeFloat(record + 24));
  ctx->JigRShunt = static_cast<double>(GetBeFloat(record + 28));
  ctx->JigRBias = static_cast<double>(GetBeFloat(record + 32));

  const unsigned code_lines = items[2].u16()[0] & kCodeLinesMask;
  if (code_lines != static_cast<unsigned>(ctx->JigCode)) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Code mismatch: ");
  } else if (ctx->JigType != kExpectedJigType) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Wrong Jig Type: ");
  } else {
    SetMsg(ctx, "Jig found: ");
  }
  AppendMsgf(ctx, "(%u,", static_cast<unsigned>(ctx->JigType));
  AppendMsgf(ctx, "%u,", static_cast<unsigned>(ctx->JigCode));
  AppendMsgf(ctx, "%u)", code_lines);
  return 0;
}

}  // namespace z5
