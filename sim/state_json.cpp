// The device's final state as JSON, for tests and tools/bench:
//
//   {
//     "registers": {"product_id", "firmware", "bootloader", "wifi_version", "edition", "pro",
//                   "serial", "mac", "diagnostic_code", "startup_factory", "name", "rtc",
//                   "ethernet_address", "ethernet_power"},
//     "identity": {"blank", "serial_marker_ok", "serial", "mac_record", "mac"},
//     "calibration": {"blank", "constants": [41 numbers, null for not-a-number]},
//     "manufacturing": {"blank", "text"},
//     "calibration_log": {"blank", "entries": [texts of the non-empty 512-byte entries]},
//     "regions": {"<start address>": {"blank", "erases"}},
//     "counters": {"exchanges", "restarts", "power_cycles", "flash_erases", "flash_programs",
//                  "interfaces": {"usb"|"ethernet"|"wifi": {"connections", "exchanges"}},
//                  "last_exchange_interface": "usb"|"ethernet"|"wifi"|null},
//     ... and the sections the parts of the bench add (Z5Device::AddStateSection), e.g.
//     "network" (sim/network_model.h)
//   }
#include <cmath>
#include <cstdio>
#include <cstring>

#include "device/z5_constants.h"
#include "sim/cal_record.h"
#include "sim/device.h"

namespace sim {

namespace {

using nlohmann::json;

// Text up to the first NUL (or 0xFF of an erased byte), with other bytes kept as they are
// where they are printable and shown as \xNN otherwise.
std::string Text(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0 || u == 0xFF) break;
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else if (c == '\r' || c == '\n' || c == '\t') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out;
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", v);
  return text;
}

}  // namespace

std::string Z5Device::StateJson() const {
  json state;
  json& r = state["registers"];
  r["product_id"] = Float(kRegProductId);
  r["firmware"] = Float(kRegFirmwareVersion);
  r["bootloader"] = Float(kRegBootloaderVersion);
  r["wifi_version"] = Float(kRegWifiVersion);
  r["edition"] = U32(kRegEdition);
  r["pro"] = pro();
  r["serial"] = reported_serial();
  r["mac"] = FormatMac(reported_mac());
  r["diagnostic_code"] = Reg(kRegDiagnosticCode);
  r["startup_factory"] = startup_factory_;
  r["name"] =
      name_[0] == 0xFF ? json(nullptr) : json(Text(std::string(name_.begin(), name_.end())));
  r["rtc"] = RtcSeconds();
  r["ethernet_address"] = U32(kRegEthernetAddress);
  r["ethernet_power"] = Reg(kRegEthernetPower);

  const std::string id = flash_.ReadString(z5::IdentityPageAddress, 0x1C);
  json& identity = state["identity"];
  identity["blank"] = flash_.IsBlank(z5::IdentityPageAddress, FlashModel::kPageSize);
  identity["serial_marker_ok"] = Le32(id, 0) == z5::SerialRecordMarker;
  identity["serial"] = Le32(id, 8);
  uint64_t mac = 0;
  for (size_t i = 0x16; i < 0x1C; ++i) mac = mac << 8 | static_cast<uint8_t>(id[i]);
  identity["mac_record_blank"] = flash_.IsBlank(z5::IdentityPageAddress + 0x14, 8);
  identity["mac"] = FormatMac(mac);

  json& cal = state["calibration"];
  const std::string record = flash_.ReadString(z5::CalibrationPageAddress, kCalRecordSize);
  cal["blank"] = static_cast<uint8_t>(record[0]) == 0xFF;
  json constants = json::array();
  const auto slots = DecodeCalRecord(record);
  for (int i = 0; i < kCalConstants; ++i) {
    const float v = slots[static_cast<size_t>(i)];
    constants.push_back(std::isfinite(v) ? json(v) : json(nullptr));
  }
  cal["constants"] = constants;

  json& mfg = state["manufacturing"];
  mfg["blank"] = flash_.IsBlank(z5::ManufacturingPageAddress, FlashModel::kPageSize);
  mfg["text"] = Text(flash_.ReadString(z5::ManufacturingPageAddress, 1024));

  json& log = state["calibration_log"];
  log["blank"] = flash_.IsBlank(z5::CalibrationLogPageAddress, FlashModel::kPageSize);
  json entries = json::array();
  for (uint32_t e = 0; e < 8; ++e) {
    const std::string text = Text(flash_.ReadString(z5::CalibrationLogPageAddress + 512 * e, 512));
    if (!text.empty()) entries.push_back(text);
  }
  log["entries"] = entries;

  json& regions = state["regions"];
  for (const z5::FlashRegion& region : z5::kAllFlashRegions) {
    int erases = 0;
    for (uint32_t p = region.start; p < region.end; p += FlashModel::kPageSize) {
      erases += flash_.erase_count(p);
    }
    regions[Hex(region.start)] = {
        {"blank", flash_.IsBlank(region.start, region.end - region.start + 1)}, {"erases", erases}};
  }

  state["counters"] = {{"exchanges", exchanges_},
                       {"restarts", restarts_},
                       {"power_cycles", power_cycles_},
                       {"flash_erases", flash_.total_erases()},
                       {"flash_programs", flash_.total_programs()}};
  json& interfaces = state["counters"]["interfaces"];
  for (Interface iface : {Interface::kUsb, Interface::kEthernet, Interface::kWifi}) {
    const InterfaceCounters& c = counters(iface);
    interfaces[InterfaceName(iface)] = {{"connections", c.connections}, {"exchanges", c.exchanges}};
  }
  state["counters"]["last_exchange_interface"] =
      exchanges_ == 0 ? json(nullptr) : json(InterfaceName(last_exchange_iface_));
  for (const auto& [name, section] : state_sections_) state[name] = section();
  return state.dump(2) + "\n";
}

}  // namespace sim
