// Child processes, free ports and scratch directories for the end-to-end tests.

#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Runs child programs with their standard streams on pipes, gathers what they print and makes sure
// they end. Start forks and fills the stream descriptors, Pump moves bytes over them, and
// ReapIfExited collects the exit status once. The waits loop over these two in short slices and
// look at the text gathered so far. No thread reads in the background, so a child whose pipe fills
// up stands still until somebody pumps it. Around this sit one-call runs, a table row matcher, a
// refusing port and self-removing directories.
extern char** environ;

namespace z5::e2e {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef Z5_BIN_DIR
#define Z5_BIN_DIR "."
#endif

// Setting -1 makes a second close harmless; a stale number could by then belong to another
// descriptor.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Never negative, because poll takes a negative timeout as waiting for ever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The child's environment: ours, less the removed names, with the added ones replacing.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  // Compares whole names, cut at the first '='. Names about to be added are dropped too, so the
  // child never sees an old and a new entry for one name.
  auto dropped = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    for (const std::string& n : options.unset_env) {
      if (n == name) return true;
    }
    for (const auto& kv : options.env) {
      if (kv.first == name) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!dropped(*e)) out.emplace_back(*e);
  }
  // Added after the filter, so a name both in unset_env and in env ends up set.
  for (const auto& [name, value] : options.env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::string BinDir() { return Z5_BIN_DIR; }
std::string BinPath(const std::string& name) { return BinDir() + "/" + name; }

Process::~Process() {
  if (running()) {
    // The negative pid signals the whole process group, so helpers the child started and left in
    // it go too.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    ReapIfExited(true);
  }
  CloseStreams();
}

void Process::CloseStreams() {
  CloseFd(&out_.fd);
  CloseFd(&err_.fd);
  CloseFd(&stdin_fd_);
  CloseFd(&held_stdin_fd_);
}

bool Process::Start(const ProcessOptions& options, std::string* error) {
  // pid_ stays set after the child has ended, so an object runs one program; only a failed start
  // resets it and allows another try.
  if (pid_ > 0) {
    *error = "already started";
    return false;
  }
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // end of file. On exec_pipe it is also the signal of success: a working execve closes it with
  // nothing written.
  int out_pipe[2], err_pipe[2], in_pipe[2], exec_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(exec_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }

  // Everything the child needs is built before fork: after it, only exec-safe calls.
  std::vector<std::string> args = {options.path};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here on; the same holds
  // for env and envp.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    for (int* p : {out_pipe, err_pipe, in_pipe, exec_pipe}) {
      close(p[0]);
      close(p[1]);
    }
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that Terminate reaches anything it starts
    // The copies made by dup2 lack the close-on-exec flag, so they survive execve while the
    // originals close.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int code = 0;
    if (dir != nullptr && chdir(dir) != 0) {
      code = errno;
    } else {
      // Runs after the chdir, so a relative program path is looked up from working_dir.
      execve(argv[0], argv.data(), envp.data());
      code = errno;
    }
    // Reached only when chdir or execve failed: the errno goes to the parent, which turns it into
    // the error text.
    ssize_t ignored = write(exec_pipe[1], &code, sizeof(code));
    (void)ignored;
    // Not exit, which would run the test process's exit handlers and flush its copied output
    // buffers a second time.
    _exit(127);
  }

  setpgid(pid, pid);  // also here, so that no signal can reach the child before its own call
  // The parent must give up the child's ends. With its own write ends open, the read of exec_pipe
  // below would never return after a good start, and the outputs would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  close(exec_pipe[1]);
  pid_ = pid;
  exited_ = false;
  out_ = Stream{out_pipe[0]};
  err_ = Stream{err_pipe[0]};
  stdin_fd_ = in_pipe[1];

  int code = 0;
  ssize_t n;
  // Blocks until the child's fate is known: 0 bytes mean the program runs, an int is the errno of
  // the failed step.
  do {
    n = read(exec_pipe[0], &code, sizeof(code));
  } while (n < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (n > 0) {
    *error = (dir != nullptr ? "cannot start " + options.path + " in " + options.working_dir
                             : "cannot start " + options.path) +
             ": " + std::strerror(code);
    ReapIfExited(true);
    CloseStreams();
    pid_ = -1;
    return false;
  }

  // Pump reads until nothing is left, which on a blocking descriptor would hang.
  SetNonBlocking(out_.fd);
  SetNonBlocking(err_.fd);
  SetNonBlocking(stdin_fd_);
  stdin_pending_ = options.stdin_text.value_or("");
  // Given text wins over stdin_open: it is sent and the input then closed. Without text,
  // stdin_open parks the descriptor until CloseStdin; with neither, the child reads end of file at
  // once.
  if (options.stdin_open && !options.stdin_text) {
    held_stdin_fd_ = stdin_fd_;
    stdin_fd_ = -1;
  }
  if (stdin_pending_.empty()) CloseFd(&stdin_fd_);
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  return true;
}

// Polls once for at most timeout, then takes all output that is ready and feeds pending input.
// False means both outputs have ended, not that the child has exited.
bool Process::Pump(Millis timeout) {
  pollfd fds[3];
  Stream* streams[2] = {nullptr, nullptr};
  int n = 0;
  for (Stream* s : {&out_, &err_}) {
    if (s->fd >= 0 && !s->ended) {
      fds[n] = {s->fd, POLLIN, 0};
      streams[n++] = s;
    }
  }
  int stream_count = n;
  if (stdin_fd_ >= 0) fds[n++] = {stdin_fd_, POLLOUT, 0};
  if (stream_count == 0 && stdin_fd_ < 0) {
    // A child may close its outputs and run on; sleeping here keeps the loop in WaitForExit from
    // spinning.
    if (timeout.count() > 0) poll(nullptr, 0, static_cast<int>(timeout.count()));
    return false;
  }
  int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
  if (ready <= 0) return stream_count > 0;

  for (int i = 0; i < stream_count; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    for (;;) {
      ssize_t got = read(streams[i]->fd, buffer, sizeof(buffer));
      if (got > 0) {
        streams[i]->text.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // Zero bytes come only when every holder of the write end has closed it, descendants
      // included. Running out of data for now (EAGAIN) leaves the stream open.
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) streams[i]->ended = true;
      break;
    }
  }
  // The input's entry, if there is one, was added last, hence n - 1.
  if (stdin_fd_ >= 0 && (fds[n - 1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    ssize_t put = write(stdin_fd_, stdin_pending_.data(), stdin_pending_.size());
    if (put > 0) stdin_pending_.erase(0, static_cast<size_t>(put));
    // Closes when all is sent, which gives the child its end of file, and also on an error such as
    // a reader that has gone; the rest is then dropped.
    if ((put < 0 && errno != EAGAIN && errno != EINTR) || stdin_pending_.empty()) {
      CloseFd(&stdin_fd_);
    }
  }
  return !(out_.ended && err_.ended);
}

bool Process::ReapIfExited(bool block) {
  if (pid_ <= 0) return false;
  // waitpid hands out a status once, so later calls answer from the stored one.
  if (exited_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    // As a shell reports it: exit code 2 gives 2, death by SIGTERM (15) gives 128 + 15 = 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status)
                                : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : status);
  }
  return exited_;
}

// Each line examined is used up, matching or not: line_start moves past it, and the next wait goes
// on from there. Waiting for lines out of their printed order therefore fails.
bool Process::WaitForLineMatching(const std::function<bool(const std::string&)>& match,
                                  Millis timeout, std::string* line) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    for (;;) {
      size_t end = out_.text.find('\n', out_.line_start);
      // An unfinished line counts only once the output has ended; before that its remainder may
      // still arrive.
      bool last = end == std::string::npos && out_.ended && out_.line_start < out_.text.size();
      if (end == std::string::npos && !last) break;
      if (last) end = out_.text.size();
      std::string text = out_.text.substr(out_.line_start, end - out_.line_start);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      out_.line_start = last ? end : end + 1;
      if (match(text)) {
        if (line != nullptr) *line = text;
        return true;
      }
    }
    if (out_.ended || Clock::now() >= deadline) return false;
    Pump(Millis(std::min(RemainingMs(deadline), 50)));
  }
}

bool Process::WaitForLine(const std::string& text, Millis timeout, std::string* line) {
  return WaitForLineMatching(
      [&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout, line);
}

bool Process::WaitForLine(const std::regex& re, Millis timeout, std::string* line) {
  return WaitForLineMatching([&](const std::string& l) { return std::regex_search(l, re); },
                             timeout, line);
}

// Searches all output from the beginning and leaves line_start alone, so it finds a prompt without
// a newline, and also text printed long ago.
bool Process::WaitForText(const std::string& text, Millis timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (out_.text.find(text) != std::string::npos) return true;
    if (out_.ended || Clock::now() >= deadline) return false;
    Pump(Millis(std::min(RemainingMs(deadline), 50)));
  }
}

// Pumps while waiting, since a child blocked on a full pipe would never exit. On a timeout the
// child is left running and the result is empty.
std::optional<int> Process::WaitForExit(Millis timeout) {
  if (pid_ <= 0) return std::nullopt;
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (ReapIfExited(false)) {
      // Collect what is still in the pipes; a descendant holding them open must not stall us.
      Clock::time_point drain_until = std::min(deadline, Clock::now() + Millis(500));
      while (!(out_.ended && err_.ended) && Clock::now() < drain_until) {
        Pump(Millis(std::min(RemainingMs(drain_until), 20)));
      }
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    Pump(Millis(std::min(RemainingMs(deadline), 20)));
  }
}

void Process::CloseStdin() { CloseFd(&held_stdin_fd_); }

int Process::Terminate(Millis grace) {
  if (pid_ <= 0) return -1;
  // Once reaped, the pid may belong to another process, so an ended child gets no signal.
  if (!exited_) {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    if (std::optional<int> status = WaitForExit(grace)) return *status;
    // SIGKILL also ends a child that ignores SIGTERM or is stopped, where SIGTERM stays pending.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    ReapIfExited(true);
  }
  return status_;
}

FinishedRun RunToEnd(const ProcessOptions& options, Process::Millis limit) {
  Process process;
  std::string error;
  FinishedRun run;
  if (!process.Start(options, &error)) {
    ADD_FAILURE() << options.path << ": " << error;
    return run;
  }
  const std::optional<int> status = process.WaitForExit(limit);
  if (!status) {
    ADD_FAILURE() << options.path << " still running; output so far:\n" << process.Stdout();
    process.Terminate();
    return run;
  }
  run.status = *status;
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

FinishedRun RunBenchScript(const std::vector<std::string>& args, const std::string& build,
                           Process::Millis limit,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& working_dir) {
  // Lives until the return, so the script's working directory exists for the whole run.
  std::optional<ScratchDir> own_dir;
  if (working_dir.empty()) own_dir.emplace();
  ProcessOptions options;
  options.working_dir = working_dir.empty() ? own_dir->path() : working_dir;
  options.path = std::string(Z5_SOURCE_DIR) + "/tools/bench";
  options.args = args;
  options.args.push_back("--build");
  options.args.push_back(build);
  options.env = env;
  options.unset_env = {
      "Z5_BUILD_DIR",     "TKTEST_SERVER", "TKTEST_SERVER_PASSWORD",   "TKTEST_METER_PORT",
      "TKM_USB_ENDPOINT", "TKM_TCP_PORT",  "TKTEST_SERVER_TIMEOUT_MS", "TKTEST_EXIT_STATUS",
      "TKTEST_RECORD_DIR"};
  return RunToEnd(options, limit);
}

bool HasRow(const std::string& out, const std::string& test, const std::string& result,
            const std::string& details) {
  // Result starts at column 29 and details at column 41, counted from 0: " DAC" gets 25 spaces,
  // then "Passed" gets 6. resize also cuts, so a name longer than 28 characters is matched by its
  // first 28.
  std::string row = " " + test;
  row.resize(29, ' ');
  row += result;
  row.resize(41, ' ');
  row += details;
  return out.find(row + "\r\n") != std::string::npos || out.find(row + "\n") != std::string::npos;
}

// Bound but never listening: connections are refused, while the port stays taken for as long as
// the object lives. Port 0 lets the kernel choose, and getsockname tells which it chose.
ClosedTcpPort::ClosedTcpPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

ClosedTcpPort::~ClosedTcpPort() {
  if (fd_ >= 0) close(fd_);
}

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = base + "/z5e2e.XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool ScratchDir::Write(const std::string& name, const std::string& contents) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

std::optional<std::string> ScratchDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  // Empty result for a file that cannot be opened; an existing empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace z5::e2e
