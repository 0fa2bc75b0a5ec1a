/*
 * Simulates digital I/O at the level of joined nets. Wiring sits in a union-find forest plus
 * tie-low flags, while latches, direction and inhibit bits are kept per group. Group and
 * single-line register hooks turn bus accesses into calls on the same DioLines object, so both
 * views share one state. Reads work out levels afresh from wiring and outputs, so nothing has to
 * be refreshed after a write.
 */
#include "sim/dio_model.h"

#include "sim/device.h"

namespace sim {

namespace {

constexpr int kGroupFirstLine[DioLines::kGroups] = {0, 8, 16, 20};
// One bit per line that exists in the group. ReadState repeats these widths as line counts, so a
// change here needs one there too.
constexpr uint16_t kGroupMasks[DioLines::kGroups] = {0xFF, 0xFF, 0x0F, 0x07};

}  // namespace

DioLines::DioLines() {
  // Each line starts as the root of its own net; Root stops only at an entry that points to
  // itself.
  for (int i = 0; i < kLines; ++i) parent_[static_cast<size_t>(i)] = i;
}

int DioLines::GroupOf(int line) {
  for (int g = kGroups - 1; g >= 0; --g) {
    if (line >= kGroupFirstLine[g]) return g;
  }
  return 0;
}

int DioLines::BitOf(int line) { return line - kGroupFirstLine[GroupOf(line)]; }

uint16_t DioLines::GroupMask(int group) { return kGroupMasks[group]; }

int DioLines::Root(int line) const {
  while (parent_[static_cast<size_t>(line)] != line) line = parent_[static_cast<size_t>(line)];
  return line;
}

void DioLines::Connect(int a, int b) {
  const int ra = Root(a);
  const int rb = Root(b);
  // Links root to root, never line to line, which keeps the forest free of cycles so that Root
  // ends. Joining two lines already on one net changes nothing.
  if (ra != rb) parent_[static_cast<size_t>(rb)] = ra;
}

void DioLines::TieLow(int line) { tied_low_[static_cast<size_t>(line)] = true; }

// Leaves parent_ and tied_low_ alone, since the wiring outlives a restart.
void DioLines::PowerUp() {
  state_.fill(0);
  direction_.fill(0);
  inhibit_.fill(0);
}

bool DioLines::Level(int line) const {
  const int root = Root(line);
  for (int n = 0; n < kLines; ++n) {
    if (Root(n) != root) continue;
    if (tied_low_[static_cast<size_t>(n)]) return false;
    const size_t g = static_cast<size_t>(GroupOf(n));
    const uint16_t bit = static_cast<uint16_t>(1u << BitOf(n));
    if ((direction_[g] & bit) != 0 && (state_[g] & bit) == 0) return false;
  }
  return true;
}

uint16_t DioLines::ReadState(int group) const {
  uint16_t value = 0;
  const int lines = group == 3 ? 3 : group == 2 ? 4 : 8;
  for (int i = 0; i < lines; ++i) {
    if (Level(kGroupFirstLine[group] + i)) value |= static_cast<uint16_t>(1u << i);
  }
  return value;
}

void DioLines::WriteProtected(std::array<uint16_t, kGroups>* target, int group, uint16_t value) {
  const size_t g = static_cast<size_t>(group);
  // Bits outside the group or under inhibit keep their old value. In group 3 with inhibit 0x01,
  // writable is 0x06, so writing 0x06 over 0x01 leaves 0x07.
  const uint16_t writable = static_cast<uint16_t>(kGroupMasks[group] & ~inhibit_[g]);
  (*target)[g] = static_cast<uint16_t>(((*target)[g] & ~writable) | (value & writable));
}

void DioLines::WriteState(int group, uint16_t value) { WriteProtected(&state_, group, value); }

// As latches power up at 0, setting a direction bit before the state bit pulls the net low until
// the latch is written.
void DioLines::WriteDirection(int group, uint16_t value) {
  WriteProtected(&direction_, group, value);
}

// Not filtered by the current inhibit bits, so a protected line can be released again.
void DioLines::WriteInhibit(int group, uint16_t value) {
  inhibit_[static_cast<size_t>(group)] = value & kGroupMasks[group];
}

void DioLines::DriveLine(int line, bool high) {
  const size_t g = static_cast<size_t>(GroupOf(line));
  const uint16_t bit = static_cast<uint16_t>(1u << BitOf(line));
  direction_[g] |= bit;
  // Sets the latch along with the direction, bypassing WriteProtected and so the inhibit bits.
  state_[g] = static_cast<uint16_t>(high ? state_[g] | bit : state_[g] & ~bit);
}

void WireJig(DioLines* lines, uint8_t code_lines) {
  constexpr int kE = 8;
  constexpr int kC = 16;
  constexpr int kM = 20;
  for (int pair = 0; pair < 3; ++pair) lines->Connect(kE + 2 * pair, kE + 2 * pair + 1);
  for (int pair = 0; pair < 2; ++pair) lines->Connect(kC + 2 * pair, kC + 2 * pair + 1);
  lines->Connect(kM, kM + 1);
  lines->Connect(kM, kM + 2);
  lines->TieLow(kE + 7);
  for (int bit = 0; bit < 5; ++bit) {
    if ((code_lines >> bit & 1) == 0) lines->TieLow(bit);
  }
}

void InstallDioRegisters(Z5Device* device, DioLines* lines) {
  lines->PowerUp();
  device->AddBootHook([lines](Z5Device&) { lines->PowerUp(); });

  // One hook per block of four group registers.
  const uint16_t bases[] = {kRegDioStateBase, kRegDioDirectionBase, kRegDioInhibitBase};
  for (uint16_t base : bases) {
    device->AddRegisterHook(
        base, static_cast<uint16_t>(base + DioLines::kGroups - 1),
        [lines, base](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
          // Refuses a span running past the block before any data moves. At base 2500, address
          // 2502 with count 3 ends at 2505, above 2504, and fails.
          if (address + count > base + DioLines::kGroups) return kIllegalAddress;
          for (uint16_t i = 0; i < count; ++i) {
            const int g = address - base + i;
            // State reads give net levels, not latches, so writing back a value just read can
            // change latches.
            const uint16_t v = base == kRegDioStateBase       ? lines->ReadState(g)
                               : base == kRegDioDirectionBase ? lines->ReadDirection(g)
                                                              : lines->ReadInhibit(g);
            data[2 * i] = static_cast<uint8_t>(v >> 8);
            data[2 * i + 1] = static_cast<uint8_t>(v);
          }
          return 0;
        },
        [lines, base](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
          if (address + count > base + DioLines::kGroups) return kIllegalAddress;
          for (uint16_t i = 0; i < count; ++i) {
            const int g = address - base + i;
            // Registers travel high byte first: 0x01, 0x02 becomes 0x0102.
            const uint16_t v = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
            if (base == kRegDioStateBase) {
              lines->WriteState(g, v);
            } else if (base == kRegDioDirectionBase) {
              lines->WriteDirection(g, v);
            } else {
              lines->WriteInhibit(g, v);
            }
          }
          return 0;
        });
  }

  device->AddRegisterHook(
      kRegDioLineBase, kRegDioLineBase + DioLines::kLines - 1,
      [lines](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        if (address + count > kRegDioLineBase + DioLines::kLines) return kIllegalAddress;
        for (uint16_t i = 0; i < count; ++i) {
          data[2 * i] = 0;
          data[2 * i + 1] = lines->Level(address - kRegDioLineBase + i) ? 1 : 0;
        }
        return 0;
      },
      [device, lines](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
        if (address + count > kRegDioLineBase + DioLines::kLines) return kIllegalAddress;
        for (uint16_t i = 0; i < count; ++i) {
          const uint16_t v = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
          lines->DriveLine(address - kRegDioLineBase + i, v != 0);
          // The store keeps the value too: the jig's source attenuator follows line 5
          // (register 2005, Z5Device::JigSourceNodeVolts).
          device->SetReg(static_cast<uint16_t>(address + i), v);
        }
        return 0;
      });
}

}  // namespace sim
