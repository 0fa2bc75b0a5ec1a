// The simulated device's network interfaces: WiFi (Pro edition) and Ethernet.
//
// WiFi. The station writes the network name (49325, 25 registers of bytes), the password
// (49350, 25 registers, write-only), the fixed address, mask and gateway (49250, 49252, 49254,
// uint32), the DHCP choice (49260, uint16) and then 1 to 49400 (uint32) to apply them. The
// device then tries to join: after a join time it compares the name and the password, each cut
// at its first zero byte and without trailing line ends (as the device's firmware takes what a
// station sends), with the network in range. Status at 49450 (uint32): 0 before any apply,
// 2901 while trying (also for as long as no network of that name is in range), 2900 joined,
// 2902 refused (wrong password). Once joined, the address in use (49200, uint32) is the fixed
// address, or with DHCP the network's address for the device, given a moment later (0 until
// then). Only then does the device accept connections at its WiFi address, and only when that
// address is the one the device listens on. The settings are kept across restarts, and after a
// restart the device joins again with them. The standard edition has none of these registers.
//
// Ethernet. 48003 (uint16) powers the interface: 0 off (the link drops, no connection is
// accepted), then 1 on: the configuration written to 49160-49164 while it was off (uint16
// each; 49160 is the DHCP flag, reported at 49110 from then on and kept across restarts) takes
// effect and the link comes up after a short time. The link at boot is up, or (scenario faults)
// down until the interface is power-cycled, or never up.
//
// Scenario section "network" (every field optional):
//   {"wifi_ssid": "Z5Bench", "wifi_password": "z5bench-wifi",  the network in range
//    "wifi_in_range": true,                                    false: no network at all
//    "wifi_join_ms": 4000,  "wifi_dhcp_ms": 1500,  "ethernet_link_up_ms": 1500,   real times
//    "ethernet_link": "up" | "needs_power_cycle" | "never_up"}
// Times are scaled by the timing mode (Z5Device::RestartMs). The password is never shown in
// the final state or any message.
//
// The final state gets a section "network": {"wifi": {"status", "ssid", "address_in_use",
// "joins"}, "ethernet": {"link_up", "power_cycles", "dhcp"}}.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace sim {

class Z5Device;

enum class EthernetLink { kUp, kNeedsPowerCycle, kNeverUp };

struct NetworkScenario {
  std::string wifi_ssid = "Z5Bench";
  std::string wifi_password = "z5bench-wifi";
  bool wifi_in_range = true;
  uint32_t wifi_join_ms = 4000;
  uint32_t wifi_dhcp_ms = 1500;
  uint32_t ethernet_link_up_ms = 1500;
  EthernetLink ethernet_link = EthernetLink::kUp;
};

// Association status codes of register 49450.
constexpr uint32_t kWifiIdle = 0;
constexpr uint32_t kWifiJoining = 2901;
constexpr uint32_t kWifiJoined = 2900;
constexpr uint32_t kWifiRefused = 2902;

// Parses the "network" section. false with *error naming the field.
bool ParseNetworkScenario(const nlohmann::json& section, NetworkScenario* out, std::string* error);

// A name or password as the device takes it: up to its first zero byte, trailing CR and LF
// dropped.
std::string DeviceText(const uint8_t* bytes, size_t n);

class NetworkModel;

// Installs WiFi and Ethernet into device, from its scenario's "network" section, and the
// streaming of sim/stream_model.h from its "stream" section. nullptr with *error when a section
// is malformed. The device keeps the models alive through its hooks.
std::shared_ptr<NetworkModel> InstallNetworkModel(Z5Device* device, std::string* error);

}  // namespace sim
