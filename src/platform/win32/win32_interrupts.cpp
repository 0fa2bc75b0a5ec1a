// Ctrl-C, Ctrl-Break and the end of the console (its window closed, log-off, shut-down) while a
// run is watched, through a console control handler. Windows calls the handler on a thread of
// its own; it notes the first event and nothing else. For Ctrl-C and Ctrl-Break it returns at
// once and the run stops at its next safe point. For the end of the console, Windows ends the
// process as soon as the handler returns (and at the latest about 5 s after the event), so the
// handler waits until the station says its run record is written (InterruptHandled), for at
// most 4.5 s.

#include <windows.h>

#include <atomic>

#include "platform/env.h"
#include "platform/interrupt_impl.h"

namespace z5 {
namespace {

constexpr DWORD kRecordWaitMs = 4500;

std::atomic<int> pending_interrupt{kNoInterrupt};
HANDLE record_written = nullptr;  // a manual-reset event, made once
bool watching = false;

void Note(int kind) {
  int none = kNoInterrupt;
  pending_interrupt.compare_exchange_strong(none, kind);
}

BOOL WINAPI NoteConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Note(kInterruptByOperator);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Note(kInterruptToEnd);
      if (record_written != nullptr) WaitForSingleObject(record_written, kRecordWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void WatchOsInterrupts(bool on) {
  pending_interrupt.store(kNoInterrupt);
  if (record_written == nullptr) record_written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (on) {
    if (record_written != nullptr) ResetEvent(record_written);
    if (!watching) SetConsoleCtrlHandler(NoteConsoleControl, TRUE);
  } else {
    // A handler still waiting may return: the run is over.
    if (record_written != nullptr) SetEvent(record_written);
    if (watching) SetConsoleCtrlHandler(NoteConsoleControl, FALSE);
  }
  watching = on;
}

int OsPendingInterrupt() { return pending_interrupt.load(); }

void OsInterruptHandled() {
  if (record_written != nullptr) SetEvent(record_written);
}

}  // namespace z5
