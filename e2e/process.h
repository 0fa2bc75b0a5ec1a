// Test support for end-to-end tests: real programs started as child processes, their output
// read as it comes, every wait bounded by a deadline, and everything cleaned up.
//
// POSIX only (the e2e tests run on the build machine). Not thread-safe: one Process is driven
// from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace z5::e2e {

// The directory of the built programs (the build tree).
std::string BinDir();
// BinDir() + "/" + name.
std::string BinPath(const std::string& name);

struct ProcessOptions {
  std::string path;               // the program; run as given (no PATH search)
  std::vector<std::string> args;  // after argv[0]
  // Added to (or replacing in) the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the environment the child inherits.
  std::vector<std::string> unset_env;
  std::string working_dir;  // empty: the test's own
  // Text written to the child's standard input, which is then closed. nullopt: standard input
  // is closed from the start (the child reads end of input at once).
  std::optional<std::string> stdin_text;
  // With no stdin_text: standard input stays open and empty (a program waiting at a prompt
  // keeps waiting) until CloseStdin().
  bool stdin_open = false;
};

class Process {
 public:
  using Millis = std::chrono::milliseconds;

  Process() = default;
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the program. False (with *error set) when it could not be started, including a
  // program that does not exist or cannot be executed.
  bool Start(const ProcessOptions& options, std::string* error);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exited_; }

  // Everything read so far (call Pump or a Wait* to read more).
  const std::string& Stdout() const { return out_.text; }
  const std::string& Stderr() const { return err_.text; }

  // Reads what has arrived, waiting at most timeout for the first byte. False at the end of
  // both streams.
  bool Pump(Millis timeout = Millis(0));

  // Waits for the next complete line of standard output (after the lines earlier waits
  // consumed) that contains text / matches re. A last line without a newline counts once the
  // stream has ended. On success the line (without its line ending) goes to *line. False when
  // the deadline passes or the output ends first.
  bool WaitForLine(const std::string& text, Millis timeout, std::string* line = nullptr);
  bool WaitForLine(const std::regex& re, Millis timeout, std::string* line = nullptr);
  // Waits until standard output contains text anywhere (a prompt need not end its line).
  bool WaitForText(const std::string& text, Millis timeout);

  // Waits for the child to end; its exit status, or 128 + the signal that ended it. nullopt
  // when it is still running at the deadline. Output is read until the streams end.
  std::optional<int> WaitForExit(Millis timeout);

  // SIGTERM, then SIGKILL after grace; returns the exit status as WaitForExit does.
  int Terminate(Millis grace = Millis(2000));

  // Ends the standard input that ProcessOptions::stdin_open kept open.
  void CloseStdin();

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    size_t line_start = 0;  // first byte of the first unconsumed line
    bool ended = false;
  };

  void CloseStreams();
  bool ReapIfExited(bool block);
  bool WaitForLineMatching(const std::function<bool(const std::string&)>& match, Millis timeout,
                           std::string* line);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  Stream out_;
  Stream err_;
  int stdin_fd_ = -1;
  int held_stdin_fd_ = -1;  // stdin_open: the write end, never written
  std::string stdin_pending_;
};

// What a program run to its end left: its exit status and everything it printed.
struct FinishedRun {
  int status = -1;  // -1 when it could not be started or did not end in time
  std::string out;
  std::string err;
};

// Starts the program and waits at most `limit` for it to end. A program that cannot be started,
// or is still running at the limit (then stopped), fails the calling test, naming the program
// and what it printed so far.
FinishedRun RunToEnd(const ProcessOptions& options, Process::Millis limit);

// Runs tools/bench with args followed by "--build build", to its end (at most limit). None of
// the settings the script sets for the programs leaks in from the test's own environment; env
// is added. It runs in working_dir, or in a fresh directory removed afterwards (with the
// bench-runs/ the script keeps there): a test that reads what the bench kept gives --keep DIR.
FinishedRun RunBenchScript(const std::vector<std::string>& args, const std::string& build,
                           Process::Millis limit,
                           const std::vector<std::pair<std::string, std::string>>& env = {},
                           const std::string& working_dir = "");

// True when out holds a results-table row for the test with that result and details, each in
// its column.
bool HasRow(const std::string& out, const std::string& test, const std::string& result,
            const std::string& details);

// A TCP port on 127.0.0.1 where nothing answers: it stays bound (and not listening) for the
// object's life, so a connection there is refused and no other test can take the port.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
  int port() const { return port_; }  // -1 when no port could be had

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A fresh directory under the system's temporary directory, removed with its contents when
// the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory; false on failure.
  bool Write(const std::string& name, const std::string& contents) const;
  // Reads a file below the directory; nullopt when it cannot be read.
  std::optional<std::string> Read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace z5::e2e
