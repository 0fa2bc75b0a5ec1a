/*
 * Runs descriptor callbacks and timers on one thread around poll(). Each round sleeps until the
 * nearest timer or the wait limit, serves ready descriptors, then runs due timers. Signals join
 * the same path: the handler puts a byte in a pipe whose read end is watched like any other
 * descriptor, so signal callbacks run as ordinary loop code.
 */
#include "sim/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace sim {

namespace {

// A signal handler receives no user pointer, so it finds the pipe's write end here; -1 means there
// is none.
int g_signal_fd = -1;

// Writes the signal's number into the pipe: all a signal handler may do here.
void WriteSignalToPipe(int signal_number) {
  if (g_signal_fd >= 0) {
    const char c = static_cast<char>(signal_number);
    [[maybe_unused]] ssize_t n = write(g_signal_fd, &c, 1);
  }
}

void Catch(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = WriteSignalToPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
  if (signal_pipe_[0] >= 0) {
    // Handlers go back to default before the pipe closes, so no late signal writes to a closed
    // descriptor.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    for (const auto& [number, callback] : signal_callbacks_) signal(number, SIG_DFL);
    g_signal_fd = -1;
    close(signal_pipe_[0]);
    close(signal_pipe_[1]);
  }
}

uint64_t EventLoop::NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void EventLoop::AddFd(int fd, short events, FdCallback callback) {
  fds_[fd] = Watch{events, std::move(callback)};
}

void EventLoop::SetFdEvents(int fd, short events) {
  auto it = fds_.find(fd);
  if (it != fds_.end()) it->second.events = events;
}

// Only stops the watching; the descriptor stays open and remains the caller's to close.
void EventLoop::RemoveFd(int fd) { fds_.erase(fd); }

int EventLoop::AddTimer(uint64_t delay_ms, TimerCallback callback) {
  const int id = next_timer_++;
  timers_[id] = Timer{NowMs() + delay_ms, delay_ms, std::move(callback)};
  return id;
}

int EventLoop::AddTimerAt(uint64_t at_ms, std::function<void()> callback) {
  const int id = next_timer_++;
  // The wrapper returns false, so RunOnce erases the timer after one run and the interval of 0
  // goes unused.
  timers_[id] = Timer{at_ms, 0, [cb = std::move(callback)] {
                        cb();
                        return false;
                      }};
  return id;
}

void EventLoop::CancelTimer(int id) { timers_.erase(id); }

bool EventLoop::OpenSignalPipe() {
  if (signal_pipe_[0] >= 0) return true;
  if (pipe(signal_pipe_) != 0) return false;
  // Non-blocking reads let the drain loop end once the pipe is empty, and a full pipe can't stall
  // the handler.
  for (int fd : signal_pipe_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  g_signal_fd = signal_pipe_[1];
  // Writing to a peer that has closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  AddFd(signal_pipe_[0], POLLIN, [this](short) {
    char buffer[16];
    ssize_t n = 0;
    while ((n = read(signal_pipe_[0], buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        const int number = static_cast<unsigned char>(buffer[i]);
        if (number == SIGTERM || number == SIGINT) {
          Stop();
        } else if (auto it = signal_callbacks_.find(number); it != signal_callbacks_.end()) {
          it->second();
        }
      }
    }
  });
  return true;
}

void EventLoop::StopOnSignals() {
  if (!OpenSignalPipe()) return;
  Catch(SIGTERM);
  Catch(SIGINT);
}

void EventLoop::OnSignal(int signal_number, std::function<void()> callback) {
  if (!OpenSignalPipe()) return;
  signal_callbacks_[signal_number] = std::move(callback);
  Catch(signal_number);
}

// Stop() is seen between rounds, so callbacks already due in the current round still run.
int EventLoop::Run() {
  while (!stopped_) {
    const int rc = RunOnce(1000);
    if (rc != 0) return rc;
  }
  return 0;
}

int EventLoop::RunOnce(int max_wait_ms) {
  uint64_t now = NowMs();
  int wait = max_wait_ms;
  for (const auto& [id, timer] : timers_) {
    // The test avoids unsigned wraparound for overdue timers. At now 1000, due times 1030 and 980
    // give 30 and 0, so poll returns at once.
    const uint64_t left = timer.due_ms > now ? timer.due_ms - now : 0;
    if (left < static_cast<uint64_t>(wait)) wait = static_cast<int>(left);
  }
  std::vector<pollfd> polls;
  polls.reserve(fds_.size());
  for (const auto& [fd, watch] : fds_) polls.push_back(pollfd{fd, watch.events, 0});
  const int n = poll(polls.data(), polls.size(), wait);
  // After EINTR the revents fields are still 0, so no descriptor is served; due timers run and the
  // next poll finds the signal byte.
  if (n < 0 && errno != EINTR) return errno;
  for (const pollfd& p : polls) {
    if (p.revents == 0) continue;
    auto it = fds_.find(p.fd);  // a callback may have removed it
    if (it == fds_.end()) continue;
    // Copied because the callback may remove or replace its own entry, destroying the stored
    // function while it runs.
    FdCallback callback = it->second.callback;
    callback(p.revents);
  }
  now = NowMs();
  // Ids are collected first because callbacks may change timers_. They run in id order, not by due
  // time.
  std::vector<int> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.due_ms <= now) due.push_back(id);
  }
  for (int id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    TimerCallback callback = it->second.callback;
    const bool again = callback();
    // Looked up again, as the callback may have cancelled its own timer; that wins over returning
    // true.
    it = timers_.find(id);
    if (it == timers_.end()) continue;
    if (again) {
      // Counts from the callback's end: a 50 ms timer that starts at 1000 and takes 20 ms is next
      // due at 1070.
      it->second.due_ms = NowMs() + it->second.interval_ms;
    } else {
      timers_.erase(it);
    }
  }
  return 0;
}

}  // namespace sim
