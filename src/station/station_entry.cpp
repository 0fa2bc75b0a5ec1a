// The station program's entry: console placement, library settings, one run, Enter prompt.

#include <memory>

#include "device/program_console.h"
#include "platform/env.h"
#include "platform/settings.h"
#include "station/explanation.h"
#include "station/run_record.h"
#include "station/sequencer.h"
#include "tkm/log.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoDevice = 2;

// A record that cannot be written changes nothing of the run: the operator and the log are
// told, after the closing line. The log then explains every row that did not pass. Returns the
// record's path, empty when it was not written.
std::string WriteRecord(RunRecorder& recorder, const TestSequencer& run) {
  std::string path;
  std::string error;
  if (recorder.WriteFinal(run, &path, &error) != 0) {
    GetEnv()->Printf("Run record not written: %s\r\n", error.c_str());
    tkm::Log(tkm::LogKind::kError, "run record not written: %s", error.c_str());
    path.clear();
  }
  LogExplanations(run, path.empty() ? std::string(kRecordNotWritten) : path);
  return path;
}

// An interrupted run: the record first (a closing console leaves only a few seconds), then
// the log, the platform (which may end the process now) and the operator.
int EndAbortedRun(RunRecorder& recorder, TestSequencer& run) {
  Env* env = GetEnv();
  const std::string path = WriteRecord(recorder, run);
  const int row = run.aborted_row();
  const char* name = row >= 0 && row < run.context().TestCount ? run.entry(row).name : "";
  const bool by_operator = run.interrupt_kind() == kInterruptByOperator;
  tkm::Log(tkm::LogKind::kWarning, "run aborted by %s during \"%s\"; run record %s",
           by_operator ? "Ctrl-C" : "a request to end", name,
           path.empty() ? "not written" : path.c_str());
  env->InterruptHandled();
  run.FinishAbortedRun(path);
  env->WatchInterrupts(false);
  return by_operator ? kExitInterrupted : kExitTerminated;
}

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
    double library_version = 0.0;
    TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &library_version);
    RunRecorder recorder(library_version);
    sequencer->SetRowStartObserver(
        [&recorder](const TestSequencer& run) { recorder.WriteProgress(run); });
    sequencer->RunTests();
    // An interrupted run ends without the Enter prompt: the operator (or the system) asked
    // the program to end.
    if (sequencer->aborted()) return EndAbortedRun(recorder, *sequencer);
    WriteRecord(recorder, *sequencer);
    GetEnv()->WatchInterrupts(false);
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
