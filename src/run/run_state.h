// The run's state: everything the station keeps for one run outside the TestContext, in one
// record with one owner. The rows reach it through their modules' own interfaces, which stay as
// they are (GetConfigText and GetConfigNumber, NewRunServerLink, UpgradeDevice, and the arrays
// NewCalConstants, CalResultText and AccuracyResultText, which name members of this record);
// only those modules and the tests touch RunState directly.
//
// ResetRunState() puts every part back as at program start (a fresh run): it closes the server
// link and empties the tables and texts. Tests call it before they start and after they end;
// a program runs once and never needs it. Single-threaded, like the whole station.
//
// Adding state for a new row: add a member below (a type of your module's header, with
// default member initializers giving its program-start value), reach it as CurrentRun().your_member
// from your module's .cpp, and keep your module's interface for the rows. ResetRunState()
// resets the new member with no further change.
#pragma once

#include <memory>

#include "calibration/cal_constants.h"
#include "firmware/upgrade.h"
#include "server/station_config.h"

namespace z5 {

class ServerLink;

struct RunState {
  RunState();
  ~RunState();
  RunState(RunState&&) noexcept;
  RunState& operator=(RunState&&) noexcept;

  // The station configuration table (server/station_config.h), loaded by "Read Config File".
  ConfigEntry config[kConfigSlots] = {};
  // The connection to the test server (server/server_link.h), made by "Connect to TKTest
  // Server" and kept to the end of the run.
  std::unique_ptr<ServerLink> server_link;
  // The upgrade in progress (firmware/upgrade.h).
  UpgradeRecord upgrade;
  // Calibration results (calibration/cal_constants.h): the constants the last "Calibrate"
  // computed and the texts the calibration log records.
  float new_cal_constants[kCalRecordSlots] = {};
  char cal_result_text[kResultTextSize] = {};
  char accuracy_result_text[kResultTextSize] = {};
};

// The one run's state.
RunState& CurrentRun();

// Every part back to its program-start value; the server link is closed.
void ResetRunState();

}  // namespace z5
