// The z5sim event loop: one thread, poll(), file descriptors with callbacks and timers on the
// monotonic clock (CLOCK_MONOTONIC milliseconds, the clock of sim::MonotonicMs), and a clean
// stop on SIGTERM/SIGINT.
//
//   EventLoop loop;
//   loop.AddFd(fd, POLLIN, [&](short revents) { ... });
//   loop.AddTimer(50, [&] { ...; return true; });   // true: run again after 50 ms
//   loop.StopOnSignals();
//   loop.Run();                                      // until Stop() or a signal
//
// Callbacks may add and remove fds and timers, and call Stop(). POSIX only; not thread-safe.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sim {

class EventLoop {
 public:
  using FdCallback = std::function<void(short revents)>;
  // Returns true to run again after the same interval.
  using TimerCallback = std::function<bool()>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  static uint64_t NowMs();

  // Watches fd for events (POLLIN, POLLOUT); replaces an earlier callback of the same fd.
  void AddFd(int fd, short events, FdCallback callback);
  void SetFdEvents(int fd, short events);
  void RemoveFd(int fd);

  // Runs callback after delay_ms (and again while it returns true). Returns an id.
  int AddTimer(uint64_t delay_ms, TimerCallback callback);
  // Runs callback once at the monotonic time at_ms (now if already past). Returns an id.
  int AddTimerAt(uint64_t at_ms, std::function<void()> callback);
  void CancelTimer(int id);

  // SIGTERM and SIGINT end Run(); the handler only writes to a pipe the loop watches.
  void StopOnSignals();
  // Another signal (SIGUSR1, ...) runs callback in the loop, once per signal that came.
  void OnSignal(int signal_number, std::function<void()> callback);
  void Stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  // Runs until Stop(). Returns 0, or errno when poll fails for good.
  int Run();
  // One round: waits at most max_wait_ms for an event, then runs what is due.
  int RunOnce(int max_wait_ms);

 private:
  struct Timer {
    uint64_t due_ms;
    uint64_t interval_ms;
    TimerCallback callback;
  };
  struct Watch {
    short events;
    FdCallback callback;
  };

  std::map<int, Watch> fds_;
  std::map<int, Timer> timers_;
  int next_timer_ = 1;
  bool stopped_ = false;
  int signal_pipe_[2] = {-1, -1};
  std::map<int, std::function<void()>> signal_callbacks_;
  bool OpenSignalPipe();
};

}  // namespace sim
