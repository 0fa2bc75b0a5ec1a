// The run's state: what the station keeps for one run outside the TestContext. The
// TestSequencer owns one RunState for its run and hands it to every row as the context's `Run`;
// a test builds its own. There is no program-wide instance: two runs (or two tests) never share
// one, and a fresh RunState is a fresh run.
//
// Its members keep the names the rows know these records by: the station configuration table
// (`StationConfig`, looked up with GetConfigText and GetConfigNumber of server/station_config.h),
// `NewCalConstants`, `CalResultText` and `AccuracyResultText` (calibration/cal_constants.h), and
// the server link made by "Connect to TKTest Server" (server/server_link.h, NewRunServerLink).
//
// This is the lowest folder of the rows: it includes nothing of the tree, so every rows module
// may use it. The records are plain data whose shape is fixed here; the modules above give them
// their meaning. State that one call needs (an upgrade in progress, a meter) stays in that call.
// Single-threaded, like the whole station.
#pragma once

#include <cstddef>
#include <memory>

namespace z5 {

class ServerLink;

// One line of the station configuration file: the key before the first colon, the text after
// it (newline included, as read) and its numeric value (server/station_config.h).
constexpr int kConfigSlots = 32;
constexpr size_t kConfigTextSize = 128;
struct ConfigEntry {
  char name[kConfigTextSize] = {};
  char text[kConfigTextSize] = {};
  double number = 0;
};

// Slots of the calibration record (calibration/cal_constants.h): 41 constants and unused slots.
constexpr int kCalRecordSlots = 64;
// The texts the calibration log records.
constexpr size_t kResultTextSize = 1024;

// The run's link to the test server. The server module above makes it and hands over the
// function that closes it, so the run's state owns a link without knowing its type.
using OwnedServerLink = std::unique_ptr<ServerLink, void (*)(ServerLink*)>;

struct RunState {
  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  RunState(RunState&&) = default;
  RunState& operator=(RunState&&) = default;

  // The station configuration table, loaded by "Read Config File"; every slot empty at start.
  ConfigEntry StationConfig[kConfigSlots] = {};
  // The constants the last "Calibrate" of the run computed, host order; zero at start.
  float NewCalConstants[kCalRecordSlots] = {};
  // The final message of the last successful "Calibrate" and of the last passed accuracy test;
  // empty at start.
  char CalResultText[kResultTextSize] = {};
  char AccuracyResultText[kResultTextSize] = {};
  // The connection to the test server, null until "Connect to TKTest Server" makes it; closed
  // when the run's state goes (the context's ServerConn points at it).
  OwnedServerLink ServerLinkOwner{nullptr, nullptr};
};

}  // namespace z5
