// A bench scenario: what the simulated device is like and which faults it has, read from a
// JSON file. Every field is optional; an absent field takes the value of a healthy new board.
//
//   {
//     "edition": "pro" | "standard" | <register 60010 value>,   default "standard"
//     "product_id": 7.0,  "firmware": 0.931,  "bootloader": 0.94,  "wifi_version": 3.1,
//     "serial": 470012345 | null,        null: identity page blank (the device reports the
//                                        default serial 470010000)
//     "mac": "02:5A:35:00:20:10" | null, null: no MAC record (the device reports the default)
//     "name": "My_Z5_2345" | null,       null: blank name (0xFF bytes)
//     "clock_offset_s": 0,               real-time clock minus the calendar clock, seconds
//     "diagnostic_code": 0,  "startup_factory": true,
//     "calibration": "blank" | "good" | "bad",  good: the unit's own constants, bad: one off
//     "manufacturing_record": "text",   text on the manufacturing page (absent: blank page)
//     "calibration_log": ["text", ...],  up to 8 entries of the calibration-log page, newest
//                                        first, each NUL-padded to 512 bytes and the rest of
//                                        the page zero, as the station leaves it (absent:
//                                        erased page)
//     "jig": true | false | {            the device sits in a jig (an object: a jig, described)
//       "type": 6, "code": 3,            type and code in the jig's memory
//       "code_lines": 3,                 the code the jig straps onto lines 0-4 (default: code)
//       "supply_volts": 5.05,            the supply the jig feeds the device
//       "ambient_k": 297.15,             the temperature at the jig's sensor
//       "drift": {                       a jig that wears: its supply moves each boot
//         "supply_volts_per_boot": -0.03,   added to supply_volts once per boot before this
//         "boot": 4,                        how many boots came before this one (0: the first)
//         "noise_volts": 0.002,             plus a seeded noise of at most this either way
//         "seed": 7                         the same seed and boot give the same supply
//       }
//     },
//     "ethernet": {"address": "127.0.0.2", "dhcp": 0, "power": 1},
//     "wifi": {"address": "127.0.0.3"},
//     "faults": {
//       "flash_fail_pages": ["0x3C3000", ...],   erase and write of these pages fail
//       "stop_answering_after": N                the device hangs after N answered exchanges
//       "dio_shorts": [[5, 9], ...],             digital lines shorted together (DIO 0-22)
//       "dead_dac": 0 | 1,                       that DAC's output stays at 0 V
//       "supply_amps": 0.21,                     the device's supply current
//       "rail_plus_volts": 13.1, "rail_minus_volts": -13.05,   the analog rails
//       "device_temp_k": 300.15                  the device's own temperature (default: the
//                                               jig's ambient plus 3 K)
//     },
//     "analog": {...},                   the unit's analog hardware and its faults, see
//                                        sim/analog_front_end.h
//     "meter": {...}, "firmware_images": {...}, "dio": {...},
//     "network": {...}, "stream": {...}          sections owned by other parts of the bench,
//                                               kept as raw JSON in `sections`
//   }
//
// A malformed scenario is refused with a message "<file>: field "<name>": <what is wrong>".
// Unknown fields are refused too, so that a misspelt fault is not silently a healthy bench.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class CalState { kBlank, kGood, kBad };

struct Scenario {
  std::string file = "(scenario)";  // where it came from, for messages

  uint32_t edition = 0;  // register 60010; bit 0 is the Pro edition
  float product_id = 7.0f;
  float firmware = 0.9310f;
  float bootloader = 0.9400f;
  float wifi_version = 3.10f;
  std::optional<uint32_t> serial;
  std::optional<uint64_t> mac;  // 48 bits, first MAC byte most significant
  std::optional<std::string> name;
  int64_t clock_offset_s = 0;
  uint16_t diagnostic_code = 0;
  bool startup_factory = true;
  CalState calibration = CalState::kBlank;
  std::optional<std::string> manufacturing_record;
  std::vector<std::string> calibration_log;  // newest first; empty: an erased page
  bool jig_present = true;
  // The jig and the device's circuits it sees (sim/jig_model.h uses them).
  struct Jig {
    uint16_t type = 6;
    uint8_t code = 3;
    std::optional<uint8_t> code_lines;
    double supply_volts = 5.05;
    double ambient_k = 297.15;
    // A drifting supply (applied to supply_volts when the scenario is read).
    double drift_volts_per_boot = 0;
    int64_t drift_boot = 0;
    double drift_noise_volts = 0;
    uint32_t drift_seed = 1;
  } jig;
  std::vector<std::pair<int, int>> dio_shorts;
  int dead_dac = -1;  // -1: both DACs work
  double supply_amps = 0.21;
  double rail_plus_volts = 13.1;
  double rail_minus_volts = -13.05;
  std::optional<double> device_temp_k;

  std::string ethernet_address = "127.0.0.2";
  uint16_t ethernet_dhcp = 0;
  uint16_t ethernet_power = 1;
  std::string wifi_address = "127.0.0.3";

  std::vector<uint32_t> flash_fail_pages;
  int64_t stop_answering_after = -1;  // -1: never

  nlohmann::json sections = nlohmann::json::object();
};

// The names of the sections other parts of the bench own.
extern const char* const kScenarioSections[];

// The jig supply of a drifting jig at its boot: supply_volts + per_boot x boot + noise, the
// noise a value within +-noise_volts drawn from (seed, boot) alone.
double DriftedSupplyVolts(const Scenario::Jig& jig);

// Parses scenario text. On failure returns false and sets *error (the file name and field).
bool ParseScenario(const std::string& text, const std::string& file_name, Scenario* out,
                   std::string* error);
// Reads and parses a scenario file.
bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error);

// "02:5A:35:00:20:10" -> 48-bit value; false on another form.
bool ParseMac(const std::string& text, uint64_t* mac);
std::string FormatMac(uint64_t mac);  // "02:5A:35:00:20:10"
// Dotted IPv4 -> value with the first number most significant; false on another form.
bool ParseIpv4(const std::string& text, uint32_t* address);

}  // namespace sim
