// The device's 23 digital lines as nets with pull-ups, and their group registers.
//
// Lines: group 0 is DIO 0-7, group 1 the E lines (DIO 8-15), group 2 the C lines (16-19),
// group 3 the M lines (20-22). Each line has a state latch, a direction bit (1: output) and an
// inhibit bit. A line reads the level of its net: low when any line of the net is an output
// whose latch is 0, or when the net is tied low; otherwise high on its pull-up. An output whose
// latch is 1 does not hold its net up against one driven low.
//
// Registers (uint16, bit i = line i of the group):
//   2500 + g  state: reads the levels; a write sets the latches
//   2600 + g  direction: reads and writes the direction bits
//   2700 + g  inhibit: a 1 protects its line from state and direction writes of the group
//   2000 + n  line n alone: a write makes it an output at the level written (0 low, else high),
//             whatever its inhibit bit; a read gives its level. The value written is kept in
//             the register store as well: line 5 (2005) selects the jig source's attenuator.
// At power-up every line is an input with latch 0 and no line is inhibited.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

class Z5Device;

class DioLines {
 public:
  static constexpr int kLines = 23;
  static constexpr int kGroups = 4;

  DioLines();

  // Wiring: joins the nets of two lines; ties a line's net low.
  void Connect(int a, int b);
  void TieLow(int line);

  void PowerUp();

  bool Level(int line) const;
  uint16_t ReadState(int group) const;
  uint16_t ReadDirection(int group) const { return direction_[static_cast<size_t>(group)]; }
  uint16_t ReadInhibit(int group) const { return inhibit_[static_cast<size_t>(group)]; }
  void WriteState(int group, uint16_t value);
  void WriteDirection(int group, uint16_t value);
  void WriteInhibit(int group, uint16_t value);
  void DriveLine(int line, bool high);

  static int GroupOf(int line);
  static int BitOf(int line);
  static uint16_t GroupMask(int group);

 private:
  int Root(int line) const;
  void WriteProtected(std::array<uint16_t, kGroups>* target, int group, uint16_t value);

  std::array<int, kLines> parent_;
  std::array<bool, kLines> tied_low_{};
  std::array<uint16_t, kGroups> state_{};
  std::array<uint16_t, kGroups> direction_{};
  std::array<uint16_t, kGroups> inhibit_{};
};

// The jig's loop-backs: E0-E1, E2-E3, E4-E5, C0-C1 and C2-C3 in pairs, M0-M2 one net, E6 open,
// E7 tied low; the code strapped onto DIO 0-4 (a 0 bit ties its line low).
void WireJig(DioLines* lines, uint8_t code_lines);

// Serves the line registers of the device from lines (which must outlive the device's hooks);
// lines return to power-up at every boot.
void InstallDioRegisters(Z5Device* device, DioLines* lines);

}  // namespace sim
