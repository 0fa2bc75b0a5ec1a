// Digital I/O tests: the jig's loop-backs of the E, C and M lines, shorts between lines of a
// device with nothing attached, and the write-inhibit bits of each line group.

#include <cstdint>
#include <cstring>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "platform/env.h"

namespace z5 {
namespace {

constexpr int kGroups = 4;
constexpr int kLines = 23;
constexpr uint32_t kAllLinesHigh = 0x7FFFFF;
constexpr uint16_t kGroupMask[kGroups] = {0xFF, 0xFF, 0x0F, 0x07};

// The state registers of the four groups, as raw bytes; byte 2g + 1 is group g's low byte.
void MakeStatesRead(RegItem* item) { MakeRegItem(item, kRegRead, kRegDioStateBase, 4, kBytes); }

// E lines in bits 0-7, C lines in bits 8-15, M lines in bits 16-23.
uint32_t JigWord(const RegItem& states) {
  const uint8_t* b = states.bytes();
  return b[3] | static_cast<uint32_t>(b[5]) << 8 | static_cast<uint32_t>(b[7]) << 16;
}

// DIO 0-22 in bits 0-22.
uint32_t LineWord(const RegItem& states) {
  const uint8_t* b = states.bytes();
  return b[1] | static_cast<uint32_t>(b[3]) << 8 | static_cast<uint32_t>(b[5]) << 16 |
         static_cast<uint32_t>(b[7]) << 20;
}

// A write of four group registers from base, all zero.
void MakeClearGroups(RegItem* item, int base) {
  MakeRegItem(item, kRegWrite, base, 4, kBytes);
  std::memset(item->bytes(), 0, 8);
}

void MakeU16Write(RegItem* item, int address, unsigned value) {
  MakeRegItem(item, kRegWrite, address, 1, kUint16);
  item->u16()[0] = static_cast<uint16_t>(value);
}

struct JigStep {
  uint16_t state[3];      // 2501, 2502, 2503
  uint16_t direction[3];  // 2601, 2602, 2603
  uint32_t expected;
  const char* message;
};

// The jig loops E0-E1, E2-E3, E4-E5, C0-C1 and C2-C3, joins M0-M2, leaves E6 open and ties
// E7 low.
constexpr JigStep kJigSteps[] = {
    {{0, 0, 0}, {0, 0, 0}, 0x070F7F, "All input: 0x%08X"},
    {{0, 0, 0}, {0x15, 0x05, 0x07}, 0x000040, "E/C/M 0,2,4 output low: 0x%08X"},
    {{0x15, 0x05, 0}, {0x15, 0x05, 0x01}, 0x000F7F, "E/C/M 0,2,4 output high: 0x%08X"},
    {{0, 0, 0}, {0x2A, 0x0A, 0x07}, 0x000040, "E/C/M 1,3,5 output low: 0x%08X"},
    {{0x2A, 0x0A, 0}, {0x2A, 0x0A, 0x02}, 0x000F7F, "E/C/M 1,3,5 output high: 0x%08X"},
    {{0, 0, 0}, {0, 0, 0x07}, 0x000F7F, "MIO 2, output low: 0x%08X"},
    {{0, 0, 0}, {0, 0, 0x04}, 0x000F7F, "MIO 2, output high: 0x%08X"},
    {{0, 0, 0}, {0, 0, 0}, 0x070F7F, "All input: 0x%08X"},
};

// The frame of three uint16 writes I, D, S of one group.
int WriteGroup(DeviceHandle handle, int group, unsigned inhibit, unsigned direction,
               unsigned state) {
  RegItem items[3];
  MakeU16Write(&items[0], kRegDioInhibitBase + group, inhibit);
  MakeU16Write(&items[1], kRegDioDirectionBase + group, direction);
  MakeU16Write(&items[2], kRegDioStateBase + group, state);
  return FeedbackTransaction(items, handle, 3);
}

int WriteTwo(DeviceHandle handle, int first, unsigned first_value, int second,
             unsigned second_value) {
  RegItem items[2];
  MakeU16Write(&items[0], first, first_value);
  MakeU16Write(&items[1], second, second_value);
  return FeedbackTransaction(items, handle, 2);
}

// Reads the group's direction and state registers.
int ReadGroup(DeviceHandle handle, int group, uint16_t* state) {
  RegItem items[2];
  MakeRegItem(&items[0], kRegRead, kRegDioDirectionBase + group, 1, kUint16);
  MakeRegItem(&items[1], kRegRead, kRegDioStateBase + group, 1, kUint16);
  const int result = FeedbackTransaction(items, handle, 2);
  if (result == 0) *state = items[1].u16()[0];
  return result;
}

// Records the first failure of a run of group checks; later ones leave it as it is.
void GroupCheckFailed(TestContext* ctx, int group, const char* phase, int step, unsigned read,
                      unsigned expected) {
  if (ctx->EL != kPassed) return;
  ctx->EL = kFatal;
  SetMsgf(ctx, "Group %i %s step %i: 0x%02X expected 0x%02X", group, phase, step, read, expected);
}

void GroupCommError(TestContext* ctx, int code) {
  if (ctx->EL != kPassed) return;
  SetCommError(ctx, code);
}

// The group check of one line group: state writes (phase 1), then direction writes (phase 2),
// twenty steps each; ends at the first mismatch or failed transaction. 0 when every step passed.
int DioGroupCheck(TestContext* ctx, int group) {
  if (group < 0 || group >= kGroups) return 1;
  const DeviceHandle handle = ctx->DeviceHandle;
  const unsigned mask = kGroupMask[group];
  const int inhibit = kRegDioInhibitBase + group;
  const int direction = kRegDioDirectionBase + group;
  const int state = kRegDioStateBase + group;

  for (int phase = 0; phase < 2; ++phase) {
    for (int k = 0; k < 20; ++k) {
      const unsigned b = k % 10 == 0 ? 0u : 1u << (k % 10 - 1);
      const unsigned level = k < 10 ? 0u : 0xFFu;
      int result = 0;
      if (phase == 0) {
        // Outputs low, then the level; only the line not inhibited takes the opposite state.
        result = WriteGroup(handle, group, 0, 0xFF, 0);
        if (result == 0) result = WriteGroup(handle, group, 0, 0xFF, level);
        if (result == 0) result = WriteTwo(handle, inhibit, ~b & 0xFF, state, ~level & 0xFF);
      } else {
        // Outputs low or all inputs; only the line not inhibited changes direction.
        result =
            k < 10 ? WriteGroup(handle, group, 0, 0xFF, 0) : WriteGroup(handle, group, 0, 0, 0);
        if (result == 0) result = WriteTwo(handle, inhibit, ~b & 0xFF, direction, level);
        GetEnv()->SleepMs(2);
      }
      uint16_t read = 0;
      if (result == 0) result = ReadGroup(handle, group, &read);
      if (result != 0) {
        GroupCommError(ctx, result);
        return result;
      }
      const unsigned expected = (level == 0 ? b : ~b) & mask;
      if (read != expected) {
        GroupCheckFailed(ctx, group, phase == 0 ? "state" : "direction", k, read, expected);
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

int TestDioJig(TestContext* ctx) {
  ctx->EL = kPassed;
  for (const JigStep& step : kJigSteps) {
    if (RunInterrupted()) return StopForInterrupt(ctx);
    RegItem items[7];
    for (int g = 0; g < 3; ++g) {
      MakeU16Write(&items[g], kRegDioStateBase + 1 + g, step.state[g]);
      MakeU16Write(&items[3 + g], kRegDioDirectionBase + 1 + g, step.direction[g]);
    }
    MakeStatesRead(&items[6]);
    const int result = FeedbackTransaction(items, ctx->DeviceHandle, 7);
    if (result != 0) {
      SetCommError(ctx, result);
      return 1;
    }
    const uint32_t word = JigWord(items[6]);
    if (word != step.expected) {
      ctx->EL = kFatal;
      SetMsgf(ctx, step.message, static_cast<unsigned>(word));
      return 1;
    }
  }
  SetMsg(ctx, "8 tests passed");
  return 0;
}

int TestDioShort(TestContext* ctx) {
  ctx->EL = kPassed;
  const DeviceHandle handle = ctx->DeviceHandle;
  RegItem clear_inhibit;
  MakeClearGroups(&clear_inhibit, kRegDioInhibitBase);
  RegItem all_inputs;
  MakeClearGroups(&all_inputs, kRegDioDirectionBase);
  RegItem states;
  MakeStatesRead(&states);

  int result = FeedbackTransaction(&clear_inhibit, handle, 1);
  if (result == 0) result = FeedbackTransaction(&all_inputs, handle, 1);
  if (result == 0) result = FeedbackTransaction(&states, handle, 1);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }
  const uint32_t all_high = LineWord(states);
  if (all_high != kAllLinesHigh) {
    // A line that does not read high on its own pull-up makes the steps below meaningless.
    ctx->EL = kFatal;
    SetMsg(ctx, "All high: ");
    AppendMsgf(ctx, "0x%06X expected 0x7FFFFF", static_cast<unsigned>(all_high));
    return 1;
  }

  for (int n = 0; n < kLines; ++n) {
    if (RunInterrupted()) return StopForInterrupt(ctx);
    RegItem pull[2];
    MakeClearGroups(&pull[0], kRegDioDirectionBase);
    MakeU16Write(&pull[1], kRegDioLineBase + n, 0);
    result = FeedbackTransaction(pull, handle, 2);
    if (result == 0) result = FeedbackTransaction(&states, handle, 1);
    if (result != 0) {
      SetCommError(ctx, result);
      return 1;
    }
    const uint32_t expected = kAllLinesHigh & ~(uint32_t{1} << n);
    const uint32_t read = LineWord(states);
    if (read == expected) continue;
    // The highest line that should read high but reads low; the line itself when none does
    // (it did not go low).
    uint32_t x = expected & ~read;
    unsigned m = static_cast<unsigned>(n);
    if (x != 0) {
      int shifts = 0;
      while (x != 0 && shifts < kLines + 1) {
        x >>= 1;
        ++shifts;
      }
      m = static_cast<unsigned>(shifts - 1);
    }
    ctx->EL = kError;
    SetMsg(ctx, "Possible short DIO#: ");
    AppendMsgf(ctx, "%u, ", static_cast<unsigned>(n));
    AppendMsgf(ctx, "%u", m);
    return 1;
  }
  SetMsg(ctx, "All tests passed");
  return 0;
}

int TestDioOperation(TestContext* ctx) {
  ctx->EL = kPassed;
  if ((ctx->StationMask & kMaskJig) != 0) {
    // The jig's loop-backs would tie the lines together; "DIO Jig Test" covers them there.
    SetMsg(ctx, "Not run with the jig");
    return 0;
  }
  for (int round = 0; round < kLines; ++round) {
    for (int group = 0; group < kGroups; ++group) {
      if (RunInterrupted()) return StopForInterrupt(ctx);
      DioGroupCheck(ctx, group);
    }
  }
  if (ctx->EL == kPassed) SetMsg(ctx, "DIO operation good");
  return ctx->EL == kPassed ? 0 : 1;
}

}  // namespace z5
