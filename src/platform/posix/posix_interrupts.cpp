// SIGINT, SIGTERM and SIGHUP while a run is watched: the handler notes the first one and
// nothing else. SA_RESTART keeps the calls the signal lands in going (the bounded waits look at
// their own clocks), so the run goes on to its next safe point.

#include <signal.h>

#include <atomic>

#include "platform/env.h"
#include "platform/interrupt_impl.h"

namespace z5 {
namespace {

std::atomic<int> pending_interrupt{kNoInterrupt};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch this");

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[3];
bool watching = false;

extern "C" void NoteInterruptSignal(int signal_number) {
  int none = kNoInterrupt;
  pending_interrupt.compare_exchange_strong(
      none, signal_number == SIGINT ? kInterruptByOperator : kInterruptToEnd);
}

}  // namespace

void WatchOsInterrupts(bool on) {
  if (on == watching) {
    if (on) pending_interrupt.store(kNoInterrupt);
    return;
  }
  if (on) {
    pending_interrupt.store(kNoInterrupt);
    struct sigaction action {};
    action.sa_handler = NoteInterruptSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(kWatchedSignals[i], &action, &previous_actions[i]);
  } else {
    for (int i = 0; i < 3; ++i) sigaction(kWatchedSignals[i], &previous_actions[i], nullptr);
  }
  watching = on;
}

int OsPendingInterrupt() { return pending_interrupt.load(); }

void OsInterruptHandled() {}

}  // namespace z5
