// The station program's entry: console placement, library settings, one run, Enter prompt.

#include <memory>

#include "platform/env.h"
#include "station/sequencer.h"
#include "tkm/tkm.h"

namespace z5 {

int StationMain(const StationProfile& profile) {
  Env* env = GetEnv();
  env->PlaceConsoleWindow(0, 0, 810, 480);

  double version = 0.0;
  TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &version);
  env->Printf("TKM Version = %f\r\n\r\n", version);
  TKM_WriteLibraryConfigS("TKM_LOG_MODE", 2.0);
  TKM_WriteLibraryConfigS("TKM_LOG_LEVEL", 2.0);

  {
    // The sequencer holds the whole test list and its texts; keep it off the stack.
    auto sequencer = std::make_unique<TestSequencer>(profile);
    sequencer->RunTests();
  }

  env->Print("Press Enter key to contine");
  env->ReadConsoleChar();
  return 0;
}

}  // namespace z5
