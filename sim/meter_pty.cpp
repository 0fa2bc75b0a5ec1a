// The simulated meter's pseudo-terminal.

#include "sim/meter_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "sim/event_loop.h"

namespace sim {
namespace {

// Carries bytes between a MeterModel and a raw pseudo-terminal that the station opens by path.
// OnReadable passes the station's bytes to the model; Pump moves the model's output through out_
// to the terminal, and NextWakeMs says when to pump again. Either Serve, with its own poll loop,
// or AttachTo, with callbacks on an EventLoop, drives these steps. The MeterPty owns both
// descriptors and the link, and releases them when destroyed.
constexpr size_t kMaxUnsent = 1 << 16;  // bound on output the terminal has not taken

// Reads errno, so call it before any cleanup: close() may overwrite the value.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::unique_ptr<MeterPty> MeterPty::Create(MeterModel* model, const std::string& link_path,
                                           std::string* error) {
  // Non-blocking, so that OnReadable can read until nothing is left and Pump can stop when the
  // terminal is full.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) {
    *error = SystemError("posix_openpt");
    return nullptr;
  }
  const char* name = nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
    *error = SystemError("pseudo-terminal setup");
    close(master);
    return nullptr;
  }
  // ptsname returns a static buffer that a later call may overwrite, hence the copy.
  std::string path = name;
  int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    *error = SystemError("open " + path);
    if (slave >= 0) close(slave);
    close(master);
    return nullptr;
  }
  // Raw from the start: no echo of the meter's replies back to it, no CR/LF translation.
  cfmakeraw(&t);
  // With both at zero a read on the station's side returns at once, with 0 bytes if none wait.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(slave, TCSANOW, &t);

  // From here the object owns both descriptors, so the early returns below close them through its
  // destructor.
  std::unique_ptr<MeterPty> pty(new MeterPty(model, master, slave, path));
  if (!link_path.empty()) {
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone is still found and replaced.
    if (lstat(link_path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        *error = link_path + " exists and is not a symbolic link";
        return nullptr;
      }
      unlink(link_path.c_str());
    }
    if (symlink(path.c_str(), link_path.c_str()) != 0) {
      *error = SystemError("symlink " + link_path);
      return nullptr;
    }
    // Set only once the link exists; the destructor would otherwise remove a file this object did
    // not make.
    pty->link_ = link_path;
  }
  return pty;
}

MeterPty::MeterPty(MeterModel* model, int master, int slave, std::string path)
    : model_(model), master_(master), slave_(slave), path_(std::move(path)) {}

MeterPty::~MeterPty() {
  if (loop_ != nullptr) {
    // The loop's callbacks hold this object's pointer, so they are withdrawn before the
    // descriptors close.
    loop_->RemoveFd(master_);
    if (timer_ != 0) loop_->CancelTimer(timer_);
  }
  if (!link_.empty()) unlink(link_.c_str());
  close(slave_);
  close(master_);
}

void MeterPty::OnReadable(uint64_t now_ms) {
  uint8_t buffer[4096];
  for (;;) {
    ssize_t r = read(master_, buffer, sizeof(buffer));
    if (r > 0) {
      model_->Receive(buffer, static_cast<size_t>(r), now_ms);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return;  // nothing more now (EAGAIN), or the line is down
  }
}

void MeterPty::Pump(uint64_t now_ms) {
  std::string fresh;
  model_->Collect(now_ms, kMaxUnsent, &fresh);
  out_ += fresh;
  // Drops the oldest bytes: with 60000 held and 10000 fresh, the first 4464 go and 65536 stay.
  if (out_.size() > kMaxUnsent) out_.erase(0, out_.size() - kMaxUnsent);
  while (!out_.empty()) {
    ssize_t w = write(master_, out_.data(), out_.size());
    if (w > 0) {
      out_.erase(0, static_cast<size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the terminal's queue is full: try again shortly
    }
  }
}

uint64_t MeterPty::NextWakeMs(uint64_t now_ms) {
  // Both loops watch for input alone, so room in the terminal is found by retrying every 5 ms.
  if (!out_.empty()) return now_ms + 5;
  return model_->NextEventMs(now_ms);
}

void MeterPty::Serve(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const uint64_t now = MonotonicMs();
    Pump(now);
    const uint64_t wake = NextWakeMs(now);
    // The comparison keeps the unsigned subtraction from wrapping when the wake time has passed.
    // UINT64_MAX becomes 50 ms, which bounds how long a stop goes unnoticed.
    const uint64_t wait = std::min<uint64_t>(wake > now ? wake - now : 0, 50);
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait)) > 0 && (p.revents & POLLIN)) {
      OnReadable(MonotonicMs());
    }
  }
}

void MeterPty::AttachTo(EventLoop* loop) {
  loop_ = loop;
  loop->AddFd(master_, POLLIN, [this](short) {
    const uint64_t now = EventLoop::NowMs();
    OnReadable(now);
    Pump(now);
    // A command can start a reading or a reply, so the next event may now be earlier than the
    // timer set before.
    Reschedule(now);
  });
  Reschedule(EventLoop::NowMs());
}

void MeterPty::Reschedule(uint64_t now_ms) {
  const uint64_t wake = NextWakeMs(now_ms);
  if (timer_ != 0 && wake == timer_at_) return;
  if (timer_ != 0) loop_->CancelTimer(timer_);
  timer_ = 0;
  if (wake == std::numeric_limits<uint64_t>::max()) return;
  timer_at_ = wake;
  timer_ = loop_->AddTimerAt(wake, [this] {
    // Cleared first: Reschedule would otherwise take the spent timer for a pending one and, for an
    // equal wake time, set no new one.
    timer_ = 0;
    const uint64_t now = EventLoop::NowMs();
    Pump(now);
    Reschedule(now);
  });
}

}  // namespace sim
