// The station program's entry: console placement, library settings, one run, Enter prompt.

#include <memory>

#include "device/program_console.h"
#include "station/sequencer.h"
#include "tkm/tkm.h"

namespace z5 {

int StationMain(const StationProfile& profile) {
  OpenProgramConsole();
  TKM_WriteLibraryConfigS("TKM_LOG_MODE", 2.0);
  TKM_WriteLibraryConfigS("TKM_LOG_LEVEL", 2.0);

  {
    // The sequencer holds the whole test list and its texts; keep it off the stack.
    auto sequencer = std::make_unique<TestSequencer>(profile);
    sequencer->RunTests();
  }

  WaitForEnter();
  return 0;
}

}  // namespace z5
