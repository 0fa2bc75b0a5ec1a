// Console opening and closing of the station programs and the service utilities.

#include "device/program_console.h"

#include "platform/env.h"
#include "platform/settings.h"
#include "tkm/log.h"
#include "tkm/tkm.h"

namespace z5 {

void OpenProgramConsole() {
  Env* env = GetEnv();
  env->PlaceConsoleWindow(0, 0, 810, 480);
  double version = 0.0;
  TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &version);
  env->Printf("TKM Version = %f\r\n\r\n", version);
}

namespace {
// The line goes in as an argument, not as the format, so a percent sign in a setting's text is
// printed as it stands.
void LogError(const char* line) { tkm::Log(tkm::LogKind::kError, "%s", line); }
}  // namespace

bool RefuseBadSettings(SettingsScope scope) {
  if (!ReportSettingProblems(CheckSettings(scope), LogError)) return false;
  WaitForEnter();
  return true;
}

// Gives 1 only when the work failed and the verdict status is switched on; the switch is not
// consulted after a success.
int UtilityExitStatus(bool succeeded) { return succeeded || !ExitStatusFromVerdict() ? 0 : 1; }

void WaitForEnter() {
  Env* env = GetEnv();
  env->Print("Press Enter key to contine");
  env->ReadConsoleChar();
}

}  // namespace z5
