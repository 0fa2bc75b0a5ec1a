// The POSIX interrupt layer with real signals: while watched, SIGINT, SIGTERM and SIGHUP only
// note the first that came (and a sleep goes on); unwatched, the signals have their earlier
// dispositions back.

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/env.h"

namespace z5 {
namespace {

void (*Disposition(int signal_number))(int) {
  struct sigaction now {};
  sigaction(signal_number, nullptr, &now);
  return now.sa_handler;
}

TEST(PosixInterruptsTest, WatchedSignalsAreNotedFirstComeAndUnwatchedOnesGetTheirDispositionBack) {
  Env* env = DefaultEnv();
  struct {
    int first;
    int second;
    int kind;
  } const cases[] = {
      {SIGINT, SIGTERM, kInterruptByOperator},
      {SIGTERM, SIGINT, kInterruptToEnd},
      {SIGHUP, SIGINT, kInterruptToEnd},
  };
  for (const auto& c : cases) {
    // Ignored before the watch, so that a signal after it could not end the test program.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_IGN);
    env->WatchInterrupts(true);
    EXPECT_EQ(env->PendingInterrupt(), kNoInterrupt);
    raise(c.first);
    env->SleepMs(5);  // a sleep the signal lands in still sleeps and returns
    raise(c.second);
    EXPECT_EQ(env->PendingInterrupt(), c.kind) << c.first;
    env->WatchInterrupts(false);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(Disposition(s), SIG_IGN) << s;
    // A new watch starts with nothing noted.
    env->WatchInterrupts(true);
    EXPECT_EQ(env->PendingInterrupt(), kNoInterrupt);
    env->WatchInterrupts(false);
  }
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
}

}  // namespace
}  // namespace z5
