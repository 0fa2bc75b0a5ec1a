/*
 * Models the device as 65536 16-bit registers with a flash behind them, answering item reads and
 * writes as the firmware does. An access goes first to the newest hook covering its start address,
 * and otherwise to the stored registers, whose kind decides what is allowed. Boot rebuilds the
 * registers from the scenario and the flash, while the name, the factory flag and the clock offset
 * live outside them and survive a restart. A restart has no timer of its own: it only sets a
 * deadline, and the next call that runs Tick after it boots the device. Other models attach
 * themselves through hooks, boot hooks, reachability checks and analog nodes.
 */
#include "sim/device.h"

#include <algorithm>
#include <cstring>

#include "device/z5_constants.h"
#include "sim/byte_order.h"
#include "sim/cal_record.h"
#include "sim/register_map.h"

namespace sim {

namespace {

// Reported when the identity page carries no serial marker.
constexpr uint32_t kDefaultSerial = 470010000;
// Durations of the real device in milliseconds; RestartMs shortens them for fast timing.
constexpr uint32_t kSoftResetRealMs = 3000;
constexpr uint32_t kRebootRealMs = 5000;
constexpr uint32_t kPowerUpRealMs = 5000;

// The identity page holds its words little-endian, unlike the registers and frames, which are
// big-endian.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}

}  // namespace

const char* InterfaceName(Interface iface) {
  switch (iface) {
    case Interface::kUsb:
      return "usb";
    case Interface::kEthernet:
      return "ethernet";
    case Interface::kWifi:
      return "wifi";
  }
  return "?";
}

// The value a host reads from the interface register for the connection it is using.
uint32_t InterfaceCode(Interface iface) {
  switch (iface) {
    case Interface::kUsb:
      return 10;
    case Interface::kEthernet:
      return 11;
    case Interface::kWifi:
      return 12;
  }
  return 0;
}

Z5Device::Z5Device(const Scenario& scenario, ClockFn clock, int64_t epoch_at_zero, Timing timing)
    : scenario_(scenario),
      clock_(std::move(clock)),
      epoch_at_zero_(epoch_at_zero),
      timing_(timing),
      regs_(65536, 0),
      kinds_(65536, Kind::kNone) {
  // An unset name is 40 bytes of 0xFF. A given one is cut at 40 bytes and padded with zeros.
  name_.fill(0xFF);
  if (scenario_.name) {
    name_.fill(0);
    std::memcpy(name_.data(), scenario_.name->data(), std::min<size_t>(40, scenario_.name->size()));
  }
  // This flag and the clock offset are set here and not in Boot, so changes a host makes to them
  // outlast a restart.
  startup_factory_ = scenario_.startup_factory;
  rtc_offset_s_ = scenario_.clock_offset_s;
  // The flash has to be filled before Boot, which takes the serial number and the MAC address from
  // it.
  PrepareFlash();
  InstallBuiltins();
  Boot();
}

Z5Device::~Z5Device() = default;

void Z5Device::PrepareFlash() {
  for (uint32_t page : scenario_.flash_fail_pages) flash_.SetPageFails(page);
  if (scenario_.serial) {
    // Twelve bytes: the marker, a zero word and the serial number at offset 8, where Boot looks
    // for it.
    flash_.Load(z5::IdentityPageAddress,
                Le32(z5::SerialRecordMarker) + Le32(0) + Le32(*scenario_.serial));
  }
  if (scenario_.mac) {
    // Two zero bytes, then the six address bytes, highest first. Boot accepts the record only if
    // the first two are zero.
    std::string record(8, '\0');
    for (int i = 0; i < 6; ++i) {
      record[static_cast<size_t>(2 + i)] = static_cast<char>(*scenario_.mac >> (40 - 8 * i) & 0xFF);
    }
    flash_.Load(z5::IdentityPageAddress + 0x14, record);
  }
  // A blank calibration writes nothing and leaves the page as the flash model starts it.
  if (scenario_.calibration != CalState::kBlank) {
    flash_.Load(z5::CalibrationPageAddress,
                BuildCalRecord(pro(), scenario_.calibration == CalState::kBad));
  }
  if (scenario_.manufacturing_record) {
    std::string page = *scenario_.manufacturing_record;
    // Pads a short record with zeros and cuts a long one at 1024 bytes.
    page.resize(1024, '\0');
    flash_.Load(z5::ManufacturingPageAddress, page);
  }
  if (!scenario_.calibration_log.empty()) {
    std::string page;
    for (const std::string& entry : scenario_.calibration_log) {
      page += entry;
      // Gives each entry exactly 512 bytes. A first entry of 100 bytes makes the page 100 + 512 -
      // 100 = 512 long; an entry over 512 bytes is cut to fit.
      page.resize(page.size() + 512 - entry.size(), '\0');
    }
    page.resize(FlashModel::kPageSize, '\0');
    flash_.Load(z5::CalibrationLogPageAddress, page);
  }
}

// Fast timing takes a tenth, so 3000 ms becomes 300 ms, and never less than 1 ms, so that a
// restart still has a duration.
uint32_t Z5Device::RestartMs(uint32_t real_ms) const {
  return timing_ == Timing::kFast ? std::max<uint32_t>(1, real_ms / 10) : real_ms;
}

// Runs at construction and at the end of each restart. Host settings in plain registers are lost
// here.
void Z5Device::Boot() {
  for (size_t a = 0; a < regs_.size(); ++a) {
    // Registers without a kind are not cleared and keep what was last stored in them.
    if (kinds_[a] != Kind::kNone) regs_[a] = 0;
  }
  // A host has to send the flash key and the read pointer again after a restart.
  flash_key_ = 0;
  read_pointer_ = 0;

  SetFloat(kRegProductId, scenario_.product_id);
  SetFloat(kRegFirmwareVersion, scenario_.firmware);
  SetFloat(kRegBootloaderVersion, scenario_.bootloader);
  SetFloat(kRegWifiVersion, scenario_.wifi_version);
  SetU32(kRegEdition, scenario_.edition);
  SetReg(kRegDiagnosticCode, scenario_.diagnostic_code);
  SetU32(kRegStartupFactory, startup_factory_ ? 1 : 0);

  // Identity, from the identity page as it is now.
  uint8_t id[0x1C];
  // Read from flash on each boot, so a changed identity page shows in the registers only after a
  // restart. The 0x1C bytes end with the 8-byte MAC record at 0x14.
  flash_.Read(z5::IdentityPageAddress, sizeof id, id);
  SetU32(kRegSerial, GetLe32(id) == z5::SerialRecordMarker ? GetLe32(id + 8) : kDefaultSerial);
  const uint8_t* mac_record = id + 0x14;
  uint64_t mac = 0;
  for (int i = 2; i < 8; ++i) mac = mac << 8 | mac_record[i];
  // A page of 0xFF bytes fails on its first byte and a record of six 0xFF address bytes fails on
  // the last test; both give the default address.
  const bool mac_valid = mac_record[0] == 0 && mac_record[1] == 0 && mac != 0xFFFFFFFFFFFFULL;
  if (!mac_valid) mac = z5::DefaultMac;
  std::string mac_bytes(8, '\0');
  for (int i = 0; i < 6; ++i) {
    mac_bytes[static_cast<size_t>(2 + i)] = static_cast<char>(mac >> (40 - 8 * i) & 0xFF);
  }
  SetBytes(kRegMac, mac_bytes);

  uint32_t address = 0;
  ParseIpv4(scenario_.ethernet_address, &address);
  SetU32(kRegEthernetAddress, address);
  SetReg(kRegEthernetDhcp, scenario_.ethernet_dhcp);
  SetReg(kRegEthernetPower, scenario_.ethernet_power);

  // Hooks run last, so they see the finished registers and may replace values set above.
  for (auto& hook : boot_hooks_) hook(*this);
}

// Must run before anything that depends on whether the device is up. A restart ends at the first
// call at or after its deadline, however late that call is.
void Z5Device::Tick() {
  if (restarting_ && NowMs() >= restart_until_ms_) {
    // Cleared before Boot, so a boot hook that asks whether the device is restarting does not
    // start a second boot.
    restarting_ = false;
    Boot();
  }
}

bool Z5Device::restarting() {
  Tick();
  return restarting_;
}

// Ends a pending restart at once without waiting for the clock; does nothing when none is pending.
void Z5Device::FinishRestart() {
  if (!restarting_) return;
  restarting_ = false;
  Boot();
}

// Loads the image from address 0 before booting, so the serial number and MAC address come from
// the new contents. The epoch and the restart counters stay unchanged.
void Z5Device::PowerUpWithFlash(const std::string& image) {
  restarting_ = false;
  flash_.Load(0, image);
  Boot();
}

// Only marks the device as restarting; the registers keep their old contents until Boot runs. The
// epoch advances for restarts and power cycles alike, while restarts_ counts only the former.
void Z5Device::Restart(uint32_t duration_ms) {
  ++epoch_;
  ++restarts_;
  restarting_ = true;
  restart_until_ms_ = NowMs() + duration_ms;
}

// Returns how long the device stays away, 5000 ms or 500 ms with fast timing, so the caller knows
// how long to wait.
uint32_t Z5Device::PowerCycle() {
  const uint32_t off_ms = RestartMs(kPowerUpRealMs);
  ++epoch_;
  ++power_cycles_;
  restarting_ = true;
  restart_until_ms_ = NowMs() + off_ms;
  return off_ms;
}

bool Z5Device::Reachable(Interface iface) {
  // First completes a restart whose time is over; otherwise the device would look unreachable for
  // too long.
  Tick();
  if (restarting_) return false;
  if (iface == Interface::kWifi && !pro()) return false;
  if (iface == Interface::kEthernet && Reg(kRegEthernetPower) == 0) return false;
  // Added checks can only refuse an interface, never open one that was refused above.
  for (auto& check : reachability_) {
    if (!check(iface)) return false;
  }
  return true;
}

void Z5Device::AddReachabilityCheck(std::function<bool(Interface)> check) {
  reachability_.push_back(std::move(check));
}

void Z5Device::AddBootHook(std::function<void(Z5Device&)> hook) {
  boot_hooks_.push_back(std::move(hook));
}

// Decides whether one exchange gets an answer and counts only those that do. A limit of 3 answers
// three exchanges and refuses the fourth, 0 refuses them all, and a negative limit means none.
bool Z5Device::AnswerExchange(Interface iface) {
  if (hung_) return false;
  if (scenario_.stop_answering_after >= 0 &&
      exchanges_ >= static_cast<uint64_t>(scenario_.stop_answering_after)) {
    return false;
  }
  ++exchanges_;
  ++iface_counters_[static_cast<size_t>(iface)].exchanges;
  last_exchange_iface_ = iface;
  return true;
}

void Z5Device::NoteConnection(Interface iface) {
  ++iface_counters_[static_cast<size_t>(iface)].connections;
}

void Z5Device::AddStateSection(const std::string& name, std::function<nlohmann::json()> section) {
  state_sections_.emplace_back(name, std::move(section));
}

// A null function leaves that direction to an earlier hook or to the stored registers.
void Z5Device::AddRegisterHook(uint16_t first, uint16_t last, RegisterReadFn on_read,
                               RegisterWriteFn on_write) {
  hooks_.push_back(Hook{first, last, std::move(on_read), std::move(on_write)});
}

void Z5Device::AddPlainRegisters(uint16_t first, uint16_t last) {
  // The wider counter lets the loop end when last is 65535. A later call for the same address
  // replaces its kind.
  for (uint32_t a = first; a <= last; ++a) kinds_[a] = Kind::kPlain;
}

void Z5Device::AddReadOnlyRegisters(uint16_t first, uint16_t last) {
  for (uint32_t a = first; a <= last; ++a) kinds_[a] = Kind::kReadOnly;
}

// Returns 0 or an error code and fills 2 x count bytes, high byte first.
int Z5Device::ReadItem(Interface iface, uint16_t address, uint16_t count, uint8_t* data) {
  Tick();
  // Added in 32 bits, so address 65535 with a count of 1 passes and a count of 2 is refused
  // instead of wrapping.
  if (count == 0 || address + static_cast<uint32_t>(count) > 65536) return kIllegalAddress;
  const Access access{iface, NowMs()};
  // Searched from the newest, so a model installed later takes over registers the built-ins
  // already serve. Only the start address is matched, so a hook has to check for itself that the
  // count stays within its range.
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    if (it->on_read && address >= it->first && address <= it->last) {
      return it->on_read(access, address, count, data);
    }
  }
  // The whole span is checked before copying, so a refused read leaves the caller's buffer as it
  // was.
  for (uint32_t a = address; a < address + static_cast<uint32_t>(count); ++a) {
    if (kinds_[a] == Kind::kNone) return kIllegalAddress;
  }
  for (uint16_t i = 0; i < count; ++i) {
    data[2 * i] = static_cast<uint8_t>(regs_[address + i] >> 8);
    data[2 * i + 1] = static_cast<uint8_t>(regs_[address + i]);
  }
  return 0;
}

int Z5Device::WriteItem(Interface iface, uint16_t address, uint16_t count, const uint8_t* data) {
  Tick();
  if (count == 0 || address + static_cast<uint32_t>(count) > 65536) return kIllegalAddress;
  const Access access{iface, NowMs()};
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    if (it->on_write && address >= it->first && address <= it->last) {
      return it->on_write(access, address, count, data);
    }
  }
  // One register that is not plain refuses the whole write, and no part of it is stored.
  for (uint32_t a = address; a < address + static_cast<uint32_t>(count); ++a) {
    if (kinds_[a] != Kind::kPlain) return kIllegalAddress;
  }
  for (uint16_t i = 0; i < count; ++i) {
    regs_[address + i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
  }
  return 0;
}

// The high word is in the lower register. The mask wraps the second address from 65535 to 0, so it
// stays inside the array.
uint32_t Z5Device::U32(uint16_t address) const {
  return static_cast<uint32_t>(regs_[address]) << 16 | regs_[(address + 1) & 0xFFFF];
}

void Z5Device::SetU32(uint16_t address, uint32_t value) {
  regs_[address] = static_cast<uint16_t>(value >> 16);
  regs_[(address + 1) & 0xFFFF] = static_cast<uint16_t>(value);
}

float Z5Device::Float(uint16_t address) const {
  const uint32_t bits = U32(address);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void Z5Device::SetFloat(uint16_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  SetU32(address, bits);
}

// Count is in registers, so the result is twice as many bytes.
std::string Z5Device::Bytes(uint16_t address, uint16_t count) const {
  std::string s;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t r = regs_[(address + i) & 0xFFFF];
    s += static_cast<char>(r >> 8);
    s += static_cast<char>(r & 0xFF);
  }
  return s;
}

// An odd length ends in a register with a zero low byte: three bytes fill two registers.
void Z5Device::SetBytes(uint16_t address, const std::string& bytes) {
  for (size_t i = 0; i + 1 < bytes.size() + 1; i += 2) {
    const uint8_t hi = static_cast<uint8_t>(bytes[i]);
    const uint8_t lo = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
    regs_[(address + i / 2) & 0xFFFF] = static_cast<uint16_t>(hi << 8 | lo);
  }
}

uint64_t Z5Device::reported_mac() const {
  const std::string b = Bytes(kRegMac, 4);
  uint64_t mac = 0;
  // Skips the two leading zero bytes of the four registers and joins the other six, highest first.
  for (int i = 2; i < 8; ++i) mac = mac << 8 | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return mac;
}

// Worked out from the registers at each call, so a new set point takes effect at once. With the
// attenuator at 0, a set point of 5 V gives 0.25 V.
double Z5Device::JigSourceNodeVolts() const {
  if (!scenario_.jig_present) return 0.0;
  const double set_point = Float(kRegJigSetPoint);
  return Reg(kRegJigAttenuator) == 0 ? set_point / 20.0 : set_point;
}

void Z5Device::SetAnalogNode(int input, AnalogNodeFn volts) {
  if (input < 0 || input >= kAnalogInputs) return;
  analog_nodes_[static_cast<size_t>(input)] = std::move(volts);
}

double Z5Device::AnalogNodeVolts(int input) const {
  if (input < 0 || input >= kAnalogInputs) return 0.0;
  const AnalogNodeFn& fn = analog_nodes_[static_cast<size_t>(input)];
  // The source is evaluated on each call and may follow changing state; a node with none reads 0
  // V.
  return fn ? fn() : 0.0;
}

int64_t Z5Device::CalendarNow() const {
  // The clock counts milliseconds, and parts of a second are dropped.
  return epoch_at_zero_ + static_cast<int64_t>(NowMs() / 1000);
}

uint32_t Z5Device::RtcSeconds() const {
  if (!pro()) return 0;
  return static_cast<uint32_t>(CalendarNow() + rtc_offset_s_);
}

// ---- built-in behaviour --------------------------------------------------------------------

void Z5Device::InstallBuiltins() {
  // Identity and versions, set at boot.
  AddReadOnlyRegisters(kRegProductId, kRegEdition + 1);
  AddReadOnlyRegisters(kRegMac, kRegMac + 3);
  AddReadOnlyRegisters(kRegSerial, kRegSerial + 1);
  AddReadOnlyRegisters(kRegDiagnosticCode, kRegDiagnosticCode);
  AddReadOnlyRegisters(kRegStartupFactory, kRegStartupFactory + 1);
  // Network settings the device reports.
  AddReadOnlyRegisters(kRegEthernetAddress, kRegEthernetAddress + 1);
  AddReadOnlyRegisters(kRegEthernetDhcp, kRegEthernetDhcp);
  // Settings: stored as written.
  // Ethernet power (the network model serves it when installed).
  AddPlainRegisters(kRegEthernetPower, kRegEthernetPower);
  AddPlainRegisters(kRegAnalogEnable, kRegAnalogEnable);
  AddPlainRegisters(kRegJigAttenuator, kRegJigAttenuator);
  AddPlainRegisters(kRegJigSetPoint, kRegJigSetPoint + 1);
  // Each range is a float in two registers; the three settings below take one register per input.
  AddPlainRegisters(kAinRangeBase, kAinRangeBase + 2 * kAnalogInputs - 1);
  AddPlainRegisters(kAinNegativeBase, kAinNegativeBase + kAnalogInputs - 1);
  AddPlainRegisters(kAinResolutionBase, kAinResolutionBase + kAnalogInputs - 1);
  AddPlainRegisters(kAinSettlingBase, kAinSettlingBase + kAnalogInputs - 1);

  // Interface of the connection.
  AddRegisterHook(
      kRegInterface, kRegInterface + 1,
      [](const Access& a, uint16_t address, uint16_t count, uint8_t* data) {
        // The value is served whole; a read of one half, or one running past it, is refused.
        if (address != kRegInterface || count != 2) return kIllegalAddress;
        PutBe32(data, InterfaceCode(a.iface));
        return 0;
      },
      nullptr);

  // Factory start-up settings.
  AddRegisterHook(kRegRestoreFactory, kRegRestoreFactory + 1, nullptr,
                  [this](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
                    if (address != kRegRestoreFactory || count != 2) return kIllegalAddress;
                    if (GetBe32(data) != z5::FactoryKey) return kIllegalValue;
                    // The flag is what survives a restart, as Boot copies it to the register;
                    // setting the register as well shows the change immediately.
                    startup_factory_ = true;
                    SetU32(kRegStartupFactory, 1);
                    return 0;
                  });

  // Device name: 40 bytes kept across restarts.
  AddRegisterHook(
      kRegDeviceName, kRegDeviceName + kDeviceNameRegisters - 1,
      [this](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        // Any part of the name may be read or written, as long as it ends inside the block. The
        // start is already known to lie in it, because the hook was chosen by it.
        if (address + count > kRegDeviceName + kDeviceNameRegisters) return kIllegalAddress;
        std::memcpy(data, name_.data() + 2 * (address - kRegDeviceName), 2u * count);
        return 0;
      },
      [this](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
        if (address + count > kRegDeviceName + kDeviceNameRegisters) return kIllegalAddress;
        std::memcpy(name_.data() + 2 * (address - kRegDeviceName), data, 2u * count);
        return 0;
      });

  // Real-time clock (Pro edition; the standard edition reads 0 and ignores a setting).
  AddRegisterHook(
      kRegRtc, kRegRtc + 1,
      [this](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        if (address != kRegRtc || count != 2) return kIllegalAddress;
        PutBe32(data, RtcSeconds());
        return 0;
      },
      nullptr);
  AddRegisterHook(kRegRtcSet, kRegRtcSet + 1, nullptr,
                  [this](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
                    if (address != kRegRtcSet || count != 2) return kIllegalAddress;
                    // Keeps the difference and not the time, so the clock runs on. Setting 1000
                    // when the calendar is at 900 stores 100, and 50 seconds later the clock reads
                    // 1050.
                    if (pro()) rtc_offset_s_ = static_cast<int64_t>(GetBe32(data)) - CalendarNow();
                    return 0;
                  });

  // Restarts.
  AddRegisterHook(kRegSoftReset, kRegSoftReset + 1, nullptr,
                  [this](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
                    if (address != kRegSoftReset || count != 2) return kIllegalAddress;
                    if (GetBe32(data) != 0) return kIllegalValue;
                    // The write still succeeds, since the restart only makes the device
                    // unreachable from here on.
                    Restart(RestartMs(kSoftResetRealMs));
                    return 0;
                  });
  AddRegisterHook(kRegReboot, kRegReboot + 1, nullptr,
                  [this](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
                    if (address != kRegReboot || count != 2) return kIllegalAddress;
                    const uint32_t v = GetBe32(data);
                    // The high half must be the key and the low half 20; anything else is refused
                    // without a restart.
                    if (v >> 16 != z5::RebootKey || (v & 0xFFFF) != 20) return kIllegalValue;
                    Restart(RestartMs(kRebootRealMs));
                    return 0;
                  });

  // ---- the flash window ----
  // The key and the read pointer are latched until written again or the device restarts.
  auto latch = [](uint16_t reg, uint32_t* value) {
    // Makes a read and a write function over one member of this device, so the value written is
    // the value read back, and only as a full 32-bit word.
    return std::make_pair(RegisterReadFn([reg, value](const Access&, uint16_t address,
                                                      uint16_t count, uint8_t* data) {
                            if (address != reg || count != 2) return kIllegalAddress;
                            PutBe32(data, *value);
                            return 0;
                          }),
                          RegisterWriteFn([reg, value](const Access&, uint16_t address,
                                                       uint16_t count, const uint8_t* data) {
                            if (address != reg || count != 2) return kIllegalAddress;
                            *value = GetBe32(data);
                            return 0;
                          }));
  };
  auto key = latch(kRegFlashKey, &flash_key_);
  AddRegisterHook(kRegFlashKey, kRegFlashKey + 1, key.first, key.second);
  auto pointer = latch(kRegFlashReadPointer, &read_pointer_);
  AddRegisterHook(kRegFlashReadPointer, kRegFlashReadPointer + 1, pointer.first, pointer.second);

  // Whether the latched key opens every byte of [address, address + n).
  auto key_opens = [this](uint32_t address, uint32_t n) {
    // Looks up only the first and last byte: the same region at both ends means the span does not
    // cross into one with another key. n must be at least 1, or the last address falls before the
    // first.
    const z5::FlashRegion* first = z5::FindFlashRegion(address);
    const z5::FlashRegion* last = z5::FindFlashRegion(address + n - 1);
    return first != nullptr && first == last && first->key == flash_key_;
  };

  AddRegisterHook(
      kRegFlashReadData, kRegFlashReadData + kFlashReadDataRegisters - 1,
      [this, key_opens](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        if (address + count > kRegFlashReadData + kFlashReadDataRegisters) return kIllegalAddress;
        // Each register past the window's start is two bytes past the pointer, so the third
        // register reads from pointer + 4. The pointer does not advance, and repeating a read
        // gives the same bytes.
        const uint32_t from = read_pointer_ + 2u * (address - kRegFlashReadData);
        const uint32_t n = 2u * count;
        // The range is tested before the key, so an address outside the flash and a wrong key give
        // different errors.
        if (!flash_.InRange(from, n)) return kIllegalAddress;
        if (!key_opens(from, n)) return kIllegalValue;
        flash_.Read(from, n, data);
        return 0;
      },
      nullptr);

  AddRegisterHook(
      kRegFlashErase, kRegFlashErase + 1, nullptr,
      [this, key_opens](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
        if (address != kRegFlashErase || count != 2) return kIllegalAddress;
        const uint32_t page = GetBe32(data);
        if (!flash_.InRange(page, FlashModel::kPageSize)) return kIllegalAddress;
        // The address must be the start of a page; one inside it is refused, not rounded down.
        if (page % FlashModel::kPageSize != 0) return kIllegalValue;
        if (!key_opens(page, FlashModel::kPageSize)) return kIllegalValue;
        // A page the scenario marks as failing is how a host gets to see a device failure here.
        return flash_.ErasePage(page) ? 0 : kDeviceFailure;
      });

  AddRegisterHook(
      kRegFlashWrite, kRegFlashWrite + kFlashWriteRegisters - 1, nullptr,
      [this, key_opens](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
        if (address != kRegFlashWrite || count < 2 || count > kFlashWriteRegisters)
          return kIllegalAddress;
        const uint32_t to = GetBe32(data);
        // The first two registers hold the target address and the rest is data: a count of 4
        // writes 4 bytes.
        const uint32_t n = 2u * (count - 2u);
        // An address without data succeeds before any range or key check, which also keeps a
        // length of 0 away from key_opens.
        if (n == 0) return 0;
        if (!flash_.InRange(to, n)) return kIllegalAddress;
        if (!key_opens(to, n)) return kIllegalValue;
        return flash_.Program(to, data + 4, n) ? 0 : kDeviceFailure;
      });
}

}  // namespace sim
