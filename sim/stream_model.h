// The simulated device's streaming: whole scans of a scan list of analog inputs at a scan
// rate, produced by elapsed time and read by the station in blocks.
//
// Settings (stored as written, judged at the start): 4002 scan rate (float32, scans per second,
// above 0 and at most 100000), 4004 entries in the scan list (uint32, 1 to 32), 4100 + 2k the
// scan list (uint32 per entry, analog inputs 0 to 31), and the settings 4008 (float32), 4012,
// 4014, 4016 (uint32), which the model keeps but does not use. A write to 4990 (uint32) starts
// the stream (refused with exception 3 when the settings are not usable), a write to 4992
// stops it. Scan k of a stream started at t0 exists from t0 + k / rate; its values are the
// voltages the inputs measure (AnalogInputVolts) when the scan is read out, clipped at the
// converter's +-10 V.
//
// A read of 4500 (4 to 204 registers, bytes) takes the oldest whole scans waiting, as many as
// fit both 100 values and the registers read, and gives a block: bytes 0-3 the number n of
// values (uint32, big-endian), bytes 4-7 the values still waiting after this block, then n
// float32 values, scan after scan, zero bytes after them. Reading while no stream runs is
// exception 3. At most 16384 values wait; older scans are lost when the reader falls behind
// (counted in the final state). Streaming stops at a restart.
//
// Scenario section "stream" (every field optional), faults:
//   {"stall_after_ms": 1500,        the device produces no scans after this time of a stream
//    "block_claims_values": 120}    every block with values claims this count in bytes 0-3
//
// The final state gets a section "stream": {"running", "starts", "stops", "scans_read",
// "scans_lost", "scan_rate", "scan_list"}.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sim {

class Z5Device;

struct StreamScenario {
  std::optional<uint32_t> stall_after_ms;
  std::optional<uint32_t> block_claims_values;
};

bool ParseStreamScenario(const nlohmann::json& section, StreamScenario* out, std::string* error);

class StreamModel;

// Installs streaming into device, from its scenario's "stream" section. nullptr with *error
// when the section is malformed.
std::shared_ptr<StreamModel> InstallStreamModel(Z5Device* device, std::string* error);

}  // namespace sim
