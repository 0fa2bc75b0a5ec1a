// The simulated Tarvik Z5: a register map, a 4 MB flash with per-region keys, identity records
// that the device reports after a restart, settings, a real-time clock and restarts that take
// time. It is a model of the device, written from what a device must do, never from what the
// station sends: station code is not included here.
//
// Registers are 16 bits wide. A 32-bit value (uint32 or float32) takes two consecutive
// registers, most significant half first. Every register operation arrives as an "item": a
// read or a write of `count` registers starting at `address`, with count x 2 data bytes in
// wire order (big-endian per register). Feedback frames carry several items; the standard
// Modbus functions carry one.
//
// How an item is served, in this order:
//  1. the most recently added register hook whose range holds the item's first address and
//     that has a function for the direction (read or write);
//  2. otherwise the register store, when every register of the item is declared (plain:
//     readable and writable; read-only: writes refused);
//  3. otherwise the item is refused with exception 2 (illegal data address).
// A hook returns 0, or a Modbus exception code (kIllegalAddress, kIllegalValue,
// kDeviceFailure) that refuses the item and so the whole frame.
//
// Extension points for other parts of the bench (firmware, meter, analog front end, network):
// AddRegisterHook, AddBootHook, AddReachabilityCheck, flash(), the register store accessors,
// JigSourceNodeVolts() and scenario().sections (raw JSON sections the owner parses).
//
// Time: the device reads the clock function it was given (FakeEnv::NowMs in-process,
// steady_clock in z5sim). Time-based state (a restart ending) is evaluated lazily: every
// access calls Tick(), and so does the z5sim event loop.
//
// Not thread-safe: one device is used from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/flash_model.h"
#include "sim/register_map.h"
#include "sim/scenario.h"

namespace sim {

// The interface a connection came in on.
enum class Interface { kUsb, kEthernet, kWifi };
const char* InterfaceName(Interface iface);  // "usb", "ethernet", "wifi"
// The code register kRegInterface reports for the interface carrying the connection.
uint32_t InterfaceCode(Interface iface);  // usb 10, ethernet 11, wifi 12

// Modbus exception codes the device answers with.
constexpr int kIllegalFunction = 1;
constexpr int kIllegalAddress = 2;
constexpr int kIllegalValue = 3;
constexpr int kDeviceFailure = 4;

// What a hook knows about the request it serves.
struct Access {
  Interface iface = Interface::kUsb;
  uint64_t now_ms = 0;
};

// data: count x 2 bytes in wire order; a read hook fills them, a write hook reads them.
using RegisterReadFn =
    std::function<int(const Access& access, uint16_t address, uint16_t count, uint8_t* data)>;
using RegisterWriteFn =
    std::function<int(const Access& access, uint16_t address, uint16_t count, const uint8_t* data)>;

// Restart durations by cause, scaled by the timing mode.
enum class Timing { kReal, kFast };

class Z5Device {
 public:
  using ClockFn = std::function<uint64_t()>;

  // clock: milliseconds, monotonic. epoch_at_zero: calendar seconds (since 1970 UTC) at the
  // moment clock() reads 0; the real-time clock counts from there (plus the scenario's offset).
  Z5Device(const Scenario& scenario, ClockFn clock, int64_t epoch_at_zero,
           Timing timing = Timing::kReal);
  ~Z5Device();
  Z5Device(const Z5Device&) = delete;
  Z5Device& operator=(const Z5Device&) = delete;

  const Scenario& scenario() const { return scenario_; }
  Timing timing() const { return timing_; }
  uint64_t NowMs() const { return clock_(); }
  // Finishes a restart whose time is up. Called by every access; cheap.
  void Tick();

  // ---- serving items (used by ModbusSession) ------------------------------------------------
  // 0 or an exception code. data: count x 2 bytes.
  int ReadItem(Interface iface, uint16_t address, uint16_t count, uint8_t* data);
  int WriteItem(Interface iface, uint16_t address, uint16_t count, const uint8_t* data);

  // Whether a request arriving now is answered at all. Counts the exchange; false once the
  // scenario's "stop_answering_after" exchanges have been answered (the device hangs: the
  // connection stays open, nothing comes back).
  // iface: the interface the request came in on, counted per interface.
  bool AnswerExchange(Interface iface = Interface::kUsb);
  uint64_t exchanges() const { return exchanges_; }
  // From now on no exchange is answered (a device that hangs; injected by fault models).
  void StopAnswering() { hung_ = true; }

  // Per interface: connections accepted and exchanges answered, for the final state.
  struct InterfaceCounters {
    uint64_t connections = 0;
    uint64_t exchanges = 0;
  };
  void NoteConnection(Interface iface);
  const InterfaceCounters& counters(Interface iface) const {
    return iface_counters_[static_cast<size_t>(iface)];
  }
  // The interface of the last exchange answered; kUsb before any.
  Interface last_exchange_interface() const { return last_exchange_iface_; }

  // ---- reachability and restarts ------------------------------------------------------------
  // True when a new connection on iface is accepted now: not restarting, the interface exists
  // (WiFi on the Pro edition only), Ethernet powered (kRegEthernetPower), and every added check
  // agrees.
  bool Reachable(Interface iface);
  void AddReachabilityCheck(std::function<bool(Interface)> check);
  // Starts a restart: every open connection is dropped (its session sees a new epoch), no
  // connection is accepted for duration_ms, then the device boots: volatile registers return
  // to their power-up values, the serial number and MAC are taken from the identity page, and
  // the boot hooks run. duration_ms is used as given (callers scale it with RestartMs).
  void Restart(uint32_t duration_ms);
  bool restarting();
  // Ends a restart in progress at once (the device boots now). z5sim calls it before it writes
  // the final state, so that the state shows what the device reports once it is back.
  void FinishRestart();
  // Replaces the whole flash with a saved image, as a programmer at the factory would, and
  // powers the device up from it as at construction (serial and MAC from its identity page, boot
  // hooks run); no restart is counted. image must hold FlashModel::kSize bytes.
  void PowerUpWithFlash(const std::string& image);
  // Incremented by every restart; a session opened in another epoch is dead.
  uint64_t epoch() const { return epoch_; }
  int restarts() const { return restarts_; }
  // A power cycle, as the bench's power switch (or unplugging USB) gives it: every open
  // connection drops, nothing answers for the power-up time (5 s real, scaled by the timing
  // mode), then the device boots as at power-up: its volatile registers, the flash window and
  // what the boot hooks reset start afresh, the serial number and MAC are taken from the
  // identity page. The flash and what the device keeps in its own non-volatile store (name,
  // start-up settings, clock) stay. Counted apart from restarts. Returns the time off in ms.
  uint32_t PowerCycle();
  int power_cycles() const { return power_cycles_; }
  // Real or fast duration for the timing mode.
  uint32_t RestartMs(uint32_t real_ms) const;
  // Called at the end of every boot (and of the first one, at construction), in order added.
  void AddBootHook(std::function<void(Z5Device&)> hook);
  // Adds a section to the final state (StateJson): state[name] = section() when it is written.
  void AddStateSection(const std::string& name, std::function<nlohmann::json()> section);

  // ---- extension --------------------------------------------------------------------------
  // Hooks serve items whose first address lies in [first, last]; either function may be empty.
  void AddRegisterHook(uint16_t first, uint16_t last, RegisterReadFn on_read,
                       RegisterWriteFn on_write);
  // Declares registers served by the store.
  void AddPlainRegisters(uint16_t first, uint16_t last);
  void AddReadOnlyRegisters(uint16_t first, uint16_t last);

  // The register store (no hooks involved; any address).
  uint16_t Reg(uint16_t address) const { return regs_[address]; }
  void SetReg(uint16_t address, uint16_t value) { regs_[address] = value; }
  uint32_t U32(uint16_t address) const;
  void SetU32(uint16_t address, uint32_t value);
  float Float(uint16_t address) const;
  void SetFloat(uint16_t address, float value);
  // Bytes in wire order, 2 per register.
  std::string Bytes(uint16_t address, uint16_t count) const;
  void SetBytes(uint16_t address, const std::string& bytes);

  FlashModel& flash() { return flash_; }
  const FlashModel& flash() const { return flash_; }

  // ---- the jig -------------------------------------------------------------------------------
  bool jig_present() const { return scenario_.jig_present; }
  // The node that analog inputs 8-9 and the meter see: the set-point of register kRegJigSetPoint
  // (float32), divided by 20 when register kRegJigAttenuator is 0 (the attenuator of the two
  // smallest ranges). 0 without a jig.
  double JigSourceNodeVolts() const;

  // ---- analog nodes ---------------------------------------------------------------------------
  // What drives each analog input (0-31): the models of the jig and of the device's own
  // circuits register a function giving the input's voltage against ground now; the analog
  // front end (sim/analog_front_end.h) reads them. An input nothing drives reads 0 V.
  // A later registration for the same input replaces the earlier one.
  static constexpr int kAnalogInputs = 32;
  using AnalogNodeFn = std::function<double()>;
  void SetAnalogNode(int input, AnalogNodeFn volts);
  double AnalogNodeVolts(int input) const;

  // ---- device state ---------------------------------------------------------------------------
  uint32_t reported_serial() const { return U32(kRegSerial); }
  uint64_t reported_mac() const;
  bool pro() const { return (scenario_.edition & 1u) != 0; }
  // Real-time clock, seconds since 1970 UTC (Pro edition; 0 on the standard edition).
  uint32_t RtcSeconds() const;
  // The final state for tests: registers that matter, identity, calibration, manufacturing and
  // log pages, flash regions, counters. See state_json.cpp for the layout.
  std::string StateJson() const;

 private:
  struct Hook {
    uint16_t first;
    uint16_t last;
    RegisterReadFn on_read;
    RegisterWriteFn on_write;
  };
  enum class Kind : uint8_t { kNone, kPlain, kReadOnly };

  void Boot();
  void InstallBuiltins();
  void PrepareFlash();
  int64_t CalendarNow() const;

  Scenario scenario_;
  ClockFn clock_;
  int64_t epoch_at_zero_;
  Timing timing_;
  FlashModel flash_;
  std::vector<uint16_t> regs_;
  std::vector<Kind> kinds_;
  std::vector<Hook> hooks_;
  std::vector<std::function<void(Z5Device&)>> boot_hooks_;
  std::vector<std::function<bool(Interface)>> reachability_;
  std::array<AnalogNodeFn, kAnalogInputs> analog_nodes_{};
  uint64_t epoch_ = 0;
  int restarts_ = 0;
  int power_cycles_ = 0;
  bool restarting_ = false;
  uint64_t restart_until_ms_ = 0;
  uint64_t exchanges_ = 0;
  bool hung_ = false;
  std::array<InterfaceCounters, 3> iface_counters_{};
  Interface last_exchange_iface_ = Interface::kUsb;
  std::vector<std::pair<std::string, std::function<nlohmann::json()>>> state_sections_;

  // Device state that outlives a restart (kept in the device's own non-volatile store).
  std::array<uint8_t, 40> name_{};
  bool startup_factory_ = true;
  int64_t rtc_offset_s_ = 0;  // RTC = calendar now + offset

  // Volatile state of the flash window.
  uint32_t flash_key_ = 0;
  uint32_t read_pointer_ = 0;
};

}  // namespace sim
