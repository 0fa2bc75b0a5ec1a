// The operating system's interrupts behind the Env's WatchInterrupts, PendingInterrupt and
// InterruptHandled: one implementation per operating system (posix/posix_interrupts.cpp:
// SIGINT, SIGTERM and SIGHUP; win32/win32_interrupts.cpp: the console control handler).
//
// The handlers only store what came into one lock-free atomic (safe in a signal handler, and
// from the thread Windows runs a console control handler on); everything else happens on the
// station's own thread when it looks.
#pragma once

namespace z5 {

void WatchOsInterrupts(bool on);
// kNoInterrupt, or the kind of the first interrupt since the watch began.
int OsPendingInterrupt();
void OsInterruptHandled();

}  // namespace z5
