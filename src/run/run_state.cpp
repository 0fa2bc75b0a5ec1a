// The one RunState of the program, and the names the rows know its calibration parts by.

#include "run/run_state.h"

#include "server/server_link.h"

namespace z5 {
namespace {

RunState g_run;

}  // namespace

RunState::RunState() = default;
RunState::~RunState() = default;
RunState::RunState(RunState&&) noexcept = default;
RunState& RunState::operator=(RunState&&) noexcept = default;

RunState& CurrentRun() { return g_run; }

void ResetRunState() { g_run = RunState{}; }

// Bound to the record's members before any code runs (addresses of a static object).
float (&NewCalConstants)[kCalRecordSlots] = g_run.new_cal_constants;
char (&CalResultText)[kResultTextSize] = g_run.cal_result_text;
char (&AccuracyResultText)[kResultTextSize] = g_run.accuracy_result_text;

}  // namespace z5
