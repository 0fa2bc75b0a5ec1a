// The result status of one test, as the results table shows it.
#pragma once

namespace z5 {

enum TestStatus : int {
  kNotRun = 0,
  kRunning = 1,
  kPassed = 2,
  kWarning = 3,
  kError = 4,
  kFatal = 5,
  kSkipped = 6,
  // Only as a row's EL: the row stopped for an interrupt of the run (StopForInterrupt). The
  // sequencer then ends the run; the results table shows the row "-" with the details
  // "Aborted", the run record as "Aborted". Without an interrupt it is an unknown status.
  kAborted = 7,
};

// "-", "Running", "Passed", "Warning", "Error", "Fatal", "Skipped"; "?" outside 0..6.
const char* StatusText(int status);

}  // namespace z5
