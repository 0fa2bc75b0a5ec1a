/*
 * Simulates the WiFi and Ethernet interfaces of a Z5Device through hooks on its registers, boot,
 * reachability and final state. No timer runs: a join or a link coming up is stored as the time at
 * which it is due, and that time is compared with the device clock when something asks. WiFi
 * writes only gather settings until the apply register starts a join, whose outcome then shows in
 * the status, the address in use and the reachability. Ethernet follows its power register:
 * switching it on takes over the configuration and schedules the link. The hooks share ownership
 * of the model, so it lives as long as they do.
 */
#include "sim/network_model.h"

#include <array>
#include <cstring>
#include <optional>

#include "sim/byte_order.h"
#include "sim/device.h"
#include "sim/register_map.h"
#include "sim/scenario.h"
#include "sim/stream_model.h"

namespace sim {

namespace {

using nlohmann::json;

// The shifts bind tighter than the masks, so each part is moved down first and then cut to one
// byte.
std::string DottedIpv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." +
         std::to_string(a >> 8 & 0xFF) + "." + std::to_string(a & 0xFF);
}

// Passes ok through and touches *error only on failure, so a caller can check and report in one
// condition. The message names the field and the rule but not the refused value, which may be a
// password.
bool Field(const char* key, std::string* error, const std::string& what, bool ok) {
  if (!ok) *error = std::string("network.") + key + ": " + what;
  return ok;
}

// The type test comes first because get would throw on a value that is not a number. 0 and 600000
// pass; -1 and 1.5 are refused.
bool Milliseconds(const json& v, const char* key, uint32_t* out, std::string* error) {
  if (!Field(key, error, "must be a whole number of milliseconds up to 600000",
             v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 600000)) {
    return false;
  }
  *out = static_cast<uint32_t>(v.get<int64_t>());
  return true;
}

}  // namespace

bool ParseNetworkScenario(const json& section, NetworkScenario* out, std::string* error) {
  if (!section.is_object()) {
    *error = "network: must be an object";
    return false;
  }
  // Works on a copy: a refused field leaves *out as it was, and fields absent from the section
  // keep the values *out came with.
  NetworkScenario s = *out;
  for (auto it = section.begin(); it != section.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "wifi_ssid" || k == "wifi_password") {
      // 50 bytes is what the 25 registers of a name or password can hold.
      if (!Field(k.c_str(), error, "must be text of at most 50 bytes",
                 v.is_string() && v.get<std::string>().size() <= 50)) {
        return false;
      }
      (k == "wifi_ssid" ? s.wifi_ssid : s.wifi_password) = v.get<std::string>();
    } else if (k == "wifi_in_range") {
      if (!Field(k.c_str(), error, "must be true or false", v.is_boolean())) return false;
      s.wifi_in_range = v.get<bool>();
    } else if (k == "wifi_join_ms") {
      if (!Milliseconds(v, k.c_str(), &s.wifi_join_ms, error)) return false;
    } else if (k == "wifi_dhcp_ms") {
      if (!Milliseconds(v, k.c_str(), &s.wifi_dhcp_ms, error)) return false;
    } else if (k == "ethernet_link_up_ms") {
      if (!Milliseconds(v, k.c_str(), &s.ethernet_link_up_ms, error)) return false;
    } else if (k == "ethernet_link") {
      // A value that is not text ends in the same refusal as an unknown word.
      const std::string link = v.is_string() ? v.get<std::string>() : std::string();
      if (link == "up") {
        s.ethernet_link = EthernetLink::kUp;
      } else if (link == "needs_power_cycle") {
        s.ethernet_link = EthernetLink::kNeedsPowerCycle;
      } else if (link == "never_up") {
        s.ethernet_link = EthernetLink::kNeverUp;
      } else {
        *error = "network.ethernet_link: must be \"up\", \"needs_power_cycle\" or \"never_up\"";
        return false;
      }
    } else {
      *error = "network." + k + ": unknown field";
      return false;
    }
  }
  *out = s;
  return true;
}

// The cut at the zero byte comes before the line ends are dropped, otherwise zero padding would
// hide them. Z5Bench, CR, LF and zeros give Z5Bench; a trailing blank stays and counts in a
// comparison. Without a zero byte all n bytes are taken.
std::string DeviceText(const uint8_t* bytes, size_t n) {
  const void* zero = std::memchr(bytes, 0, n);
  std::string text(reinterpret_cast<const char*>(bytes),
                   zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Settings, the applied flag and the power-cycled DHCP flag outlive a restart; the status and the
// due times are set anew by OnBoot.
class NetworkModel {
 public:
  NetworkModel(Z5Device* device, const NetworkScenario& scenario)
      : device_(device), scenario_(scenario) {
    ParseIpv4(device->scenario().wifi_address, &listen_address_);
    // The boot hook is added only by Install, so the first boot state is set here.
    OnBoot();
  }

  // self must own this very object: the hooks go on using it after the caller has dropped its own
  // pointer.
  void Install(const std::shared_ptr<NetworkModel>& self) {
    Z5Device* d = device_;
    // One hook spans all the WiFi registers; addresses in the gaps between them are refused by
    // ReadWifi and WriteWifi. The + 1 takes in the second half of the 32-bit status.
    d->AddRegisterHook(
        kRegWifiAddressInUse, kRegWifiStatus + 1,
        [self](const Access& a, uint16_t address, uint16_t count, uint8_t* data) {
          return self->ReadWifi(a.now_ms, address, count, data);
        },
        [self](const Access& a, uint16_t address, uint16_t count, const uint8_t* data) {
          return self->WriteWifi(a.now_ms, address, count, data);
        });
    d->AddRegisterHook(
        kRegEthernetPower, kRegEthernetPower,
        [d](const Access&, uint16_t, uint16_t count, uint8_t* data) {
          if (count != 1) return kIllegalAddress;
          data[0] = static_cast<uint8_t>(d->Reg(kRegEthernetPower) >> 8);
          data[1] = static_cast<uint8_t>(d->Reg(kRegEthernetPower));
          return 0;
        },
        [self](const Access& a, uint16_t, uint16_t count, const uint8_t* data) {
          if (count != 1) return kIllegalAddress;
          return self->WritePower(a.now_ms, static_cast<uint16_t>(data[0] << 8 | data[1]));
        });
    d->AddRegisterHook(
        kRegEthernetConfig, kRegEthernetConfig + kEthernetConfigRegisters - 1,
        [self](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
          // An item can start inside the range and run past its end, which would overrun the
          // array. Three registers from 49163 would end at 49165, one too far.
          if (address + count > kRegEthernetConfig + kEthernetConfigRegisters)
            return kIllegalAddress;
          for (uint16_t i = 0; i < count; ++i) {
            const uint16_t v = self->ethernet_config_[address - kRegEthernetConfig + i];
            data[2 * i] = static_cast<uint8_t>(v >> 8);
            data[2 * i + 1] = static_cast<uint8_t>(v);
          }
          return 0;
        },
        [self](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
          if (address + count > kRegEthernetConfig + kEthernetConfigRegisters)
            return kIllegalAddress;
          for (uint16_t i = 0; i < count; ++i) {
            self->ethernet_config_[address - kRegEthernetConfig + i] =
                static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
          }
          // Set by a write at any time; WritePower clears it when the power goes off, so only what
          // is written after that counts at power-up.
          self->config_written_ = true;
          return 0;
        });
    d->AddBootHook([self](Z5Device&) { self->OnBoot(); });
    d->AddReachabilityCheck([self](Interface iface) { return self->Reachable(iface); });
    d->AddStateSection("network", [self] { return self->State(); });
  }

 private:
  // ---- WiFi ----
  uint64_t Scaled(uint32_t real_ms) const { return device_->RestartMs(real_ms); }

  // Advances the join to what it is at now_ms.
  void Settle(uint64_t now_ms) {
    // Does nothing unless a join is due, so it can be called before every look at the status. With
    // no network in range the join stays open for good.
    if (status_ != kWifiJoining || !scenario_.wifi_in_range || now_ms < join_done_ms_) return;
    const std::string name = DeviceText(name_.data(), name_.size());
    if (name != scenario_.wifi_ssid) return;  // that network is not in range: keeps trying
    const std::string password = DeviceText(password_.data(), password_.size());
    if (password != scenario_.wifi_password) {
      status_ = kWifiRefused;
      return;
    }
    status_ = kWifiJoined;
    ++joins_;
    // Takes the time the join was due, not the time of this call, so the wait for a DHCP address
    // does not depend on when the status is first read.
    joined_ms_ = join_done_ms_;
  }

  // 0 stands for no address. With DHCP the network hands out the listen address itself: joined at
  // 400 with a scaled delay of 150, it appears at 550.
  uint32_t AddressInUse(uint64_t now_ms) {
    Settle(now_ms);
    if (status_ != kWifiJoined) return 0;
    if (joined_dhcp_ == 0) return joined_address_;
    return now_ms >= joined_ms_ + Scaled(scenario_.wifi_dhcp_ms) ? listen_address_ : 0;
  }

  // Starts over from any state, so applying again on a joined device takes its address away at
  // once.
  void StartJoin(uint64_t now_ms) {
    status_ = kWifiJoining;
    join_done_ms_ = now_ms + Scaled(scenario_.wifi_join_ms);
    // Copied here so that later writes to the settings do not move the address in use before the
    // next join starts.
    joined_address_ = U32(kRegWifiAddress);
    joined_dhcp_ = Reg16(kRegWifiDhcp);
  }

  // settings_ holds the registers from kRegWifiAddress on, two big-endian bytes each: register
  // 49260 sits at byte 20.
  uint32_t U32(uint16_t address) const {
    return GetBe32(&settings_[2 * (address - kRegWifiAddress)]);
  }
  uint16_t Reg16(uint16_t address) const {
    const size_t at = 2 * static_cast<size_t>(address - kRegWifiAddress);
    return static_cast<uint16_t>(settings_[at] << 8 | settings_[at + 1]);
  }

  int ReadWifi(uint64_t now_ms, uint16_t address, uint16_t count, uint8_t* data) {
    if (!device_->pro()) return kIllegalAddress;
    // Widened so that the sum cannot wrap for addresses near 65535.
    const uint32_t end = static_cast<uint32_t>(address) + count;
    // The 32-bit values are served whole only; a read of one half falls through to the refusal at
    // the end.
    if (address == kRegWifiAddressInUse && count == 2) {
      PutBe32(data, AddressInUse(now_ms));
      return 0;
    }
    if (address == kRegWifiStatus && count == 2) {
      Settle(now_ms);
      PutBe32(data, status_);
      return 0;
    }
    if (address >= kRegWifiAddress && end <= kRegWifiDhcp + 1u) {
      std::memcpy(data, &settings_[2 * (address - kRegWifiAddress)], 2u * count);
      return 0;
    }
    if (address >= kRegWifiName && end <= kRegWifiName + kWifiTextRegisters) {
      std::memcpy(data, &name_[2 * (address - kRegWifiName)], 2u * count);
      return 0;
    }
    return kIllegalAddress;  // the password cannot be read back
  }

  int WriteWifi(uint64_t now_ms, uint16_t address, uint16_t count, const uint8_t* data) {
    if (!device_->pro()) return kIllegalAddress;
    const uint32_t end = static_cast<uint32_t>(address) + count;
    if (address >= kRegWifiAddress && end <= kRegWifiDhcp + 1u) {
      // Only stored: a join under way or done keeps the address and DHCP choice it started with.
      std::memcpy(&settings_[2 * (address - kRegWifiAddress)], data, 2u * count);
      return 0;
    }
    if (address >= kRegWifiName && end <= kRegWifiName + kWifiTextRegisters) {
      std::memcpy(&name_[2 * (address - kRegWifiName)], data, 2u * count);
      return 0;
    }
    if (address >= kRegWifiPassword && end <= kRegWifiPassword + kWifiTextRegisters) {
      std::memcpy(&password_[2 * (address - kRegWifiPassword)], data, 2u * count);
      return 0;
    }
    if (address == kRegWifiApply && count == 2) {
      if (GetBe32(data) != 1) return kIllegalValue;
      // Remembered so that OnBoot joins again after a restart.
      applied_ = true;
      StartJoin(now_ms);
      return 0;
    }
    return kIllegalAddress;
  }

  // ---- Ethernet ----
  int WritePower(uint64_t now_ms, uint16_t value) {
    if (value > 1) return kIllegalValue;
    // Read before it is overwritten: only a change between off and on counts, and writing 1 while
    // already on has no effect on the link or the configuration.
    const uint16_t was = device_->Reg(kRegEthernetPower);
    device_->SetReg(kRegEthernetPower, value);
    if (value == 0) {
      link_up_ms_.reset();
      // Forgets what was written while the power was on; those values stay in the registers but
      // are not applied by the next power-up.
      if (was != 0) config_written_ = false;
    } else if (was == 0) {
      ++power_cycles_;
      if (config_written_) {
        // Of the configuration registers only the first, the DHCP flag, has an effect here; the
        // others are just kept for reading back.
        dhcp_ = ethernet_config_[0];
        device_->SetReg(kRegEthernetDhcp, *dhcp_);
      }
      // A link that needs a power cycle comes up here for the first time, as OnBoot left it down.
      if (scenario_.ethernet_link != EthernetLink::kNeverUp) {
        link_up_ms_ = now_ms + Scaled(scenario_.ethernet_link_up_ms);
      }
    }
    return 0;
  }

  void OnBoot() {
    const uint64_t now = device_->NowMs();
    status_ = kWifiIdle;
    if (applied_) StartJoin(now);  // the stored settings are joined again
    link_up_ms_.reset();
    // After a boot this link is up at once, without the delay of a power-up.
    if (scenario_.ethernet_link == EthernetLink::kUp) link_up_ms_ = now;
    config_written_ = false;
    // Empty until a power-up has taken a configuration; until then the register keeps the value
    // the device gave it.
    if (dhcp_) device_->SetReg(kRegEthernetDhcp, *dhcp_);
  }

  bool Reachable(Interface iface) {
    const uint64_t now = device_->NowMs();
    // Being joined is not enough: a fixed address other than the listen address leaves the device
    // unreachable.
    if (iface == Interface::kWifi) return AddressInUse(now) == listen_address_;
    if (iface == Interface::kEthernet) return link_up_ms_ && now >= *link_up_ms_;
    return true;
  }

  json State() {
    const uint64_t now = device_->NowMs();
    json wifi = nullptr;
    if (device_->pro()) {
      // The status is put into the result before AddressInUse would settle the join, so it has to
      // be brought up to date first.
      Settle(now);
      wifi = {{"status", status_},
              {"ssid", DeviceText(name_.data(), name_.size())},
              {"address_in_use", DottedIpv4(AddressInUse(now))},
              {"joins", joins_}};
    }
    return {{"wifi", wifi},
            {"ethernet",
             {{"link_up", link_up_ms_.has_value() && now >= *link_up_ms_},
              {"power_cycles", power_cycles_},
              {"dhcp", device_->Reg(kRegEthernetDhcp)}}}};
  }

  Z5Device* device_;
  NetworkScenario scenario_;
  uint32_t listen_address_ = 0;

  // WiFi settings, kept across restarts.
  std::array<uint8_t, 2 * kWifiTextRegisters> name_{};
  std::array<uint8_t, 2 * kWifiTextRegisters> password_{};
  std::array<uint8_t, 2 * (kRegWifiDhcp + 1 - kRegWifiAddress)> settings_{};
  bool applied_ = false;
  // The join in progress or done.
  uint32_t status_ = kWifiIdle;
  uint64_t join_done_ms_ = 0;
  // When the join was due; the wait for a DHCP address counts from here.
  uint64_t joined_ms_ = 0;
  uint32_t joined_address_ = 0;
  uint16_t joined_dhcp_ = 0;
  int joins_ = 0;

  // Ethernet.
  std::array<uint16_t, kEthernetConfigRegisters> ethernet_config_{};
  bool config_written_ = false;
  std::optional<uint16_t> dhcp_;  // applied by a power cycle; kept across restarts
  // Empty means down with nothing scheduled; a time still ahead means the link is on its way up.
  std::optional<uint64_t> link_up_ms_;
  int power_cycles_ = 0;
};

std::shared_ptr<NetworkModel> InstallNetworkModel(Z5Device* device, std::string* error) {
  NetworkScenario scenario;
  const json& sections = device->scenario().sections;
  // Without the section the defaults of NetworkScenario apply.
  if (sections.contains("network") &&
      !ParseNetworkScenario(sections.at("network"), &scenario, error)) {
    return nullptr;
  }
  auto model = std::make_shared<NetworkModel>(device, scenario);
  // Comes before Install, so a malformed stream section returns before the network hooks are
  // added.
  if (InstallStreamModel(device, error) == nullptr) return nullptr;
  model->Install(model);
  return model;
}

}  // namespace sim
