// The station program's entry: console placement, library settings, one run, Enter prompt.

#include <memory>

#include "device/program_console.h"
#include "platform/settings.h"
#include "station/sequencer.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoDevice = 2;

}  // namespace

int StationMain(const StationProfile& profile) {
  OpenProgramConsole();
  TKM_WriteLibraryConfigS("TKM_LOG_MODE", 2.0);
  TKM_WriteLibraryConfigS("TKM_LOG_LEVEL", 2.0);

  if (RefuseBadSettings(SettingsScope::kStation)) return kExitSettingsRefused;

  int status = 0;
  {
    // The sequencer holds the whole test list and its texts; keep it off the stack.
    auto sequencer = std::make_unique<TestSequencer>(profile);
    sequencer->RunTests();
    if (ExitStatusFromVerdict()) {
      status = !sequencer->device_opened() ? kExitNoDevice
               : sequencer->passed()       ? kExitPassed
                                           : kExitFailed;
    }
  }

  WaitForEnter();
  return status;
}

}  // namespace z5
