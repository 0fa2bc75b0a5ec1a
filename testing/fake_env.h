// An Env for tests: virtual time, captured console, scripted input, in-memory files,
// in-memory TCP endpoints served by in-process peers, and in-memory serial ports.
//
// Time never really passes: SleepMs advances the virtual clock at once, and a socket
// Receive that finds nothing advances the clock by its whole time-out and reports
// kEnvTimedOut. A whole calibration run therefore takes milliseconds and is exact.
//
// In-process peers (a simulated device, meter or server) see the same clock through
// NowMs(). Not thread-safe: a FakeEnv and everything attached to it are used from one
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace z5 {

class FakeSocket;
class FakeSerialPort;

// The serving side of one in-memory TCP connection.
class StreamPeer {
 public:
  virtual ~StreamPeer() = default;
  // Bytes the client sent. Whatever the peer appends to *reply is delivered to the client
  // at once. Returning false closes the connection (after *reply is delivered).
  virtual bool OnReceive(const uint8_t* data, size_t n, std::string* reply) = 0;
  // The client closed the connection.
  virtual void OnClientClose() {}
  // False once the serving side has dropped the connection on its own (a device that
  // restarted): the client then sees the close before it sends, as it would see a reset.
  virtual bool IsOpen() const { return true; }
};

// Makes the peer for a new connection; returning nullptr refuses it (kEnvRefused).
using PeerFactory = std::function<std::unique_ptr<StreamPeer>()>;

// The device side of one in-memory serial port. The driver's writes arrive in OnWrite;
// the peer queues bytes with a time at which they become readable.
class SerialPeer {
 public:
  virtual ~SerialPeer() = default;
  virtual void OnWrite(const uint8_t* data, size_t n, uint64_t now_ms) = 0;
  // Moves into *out the bytes that have become readable by now_ms, at most capacity.
  virtual size_t Collect(uint64_t now_ms, size_t capacity, std::string* out) = 0;
  // Bytes readable by now_ms without taking them.
  virtual size_t Pending(uint64_t now_ms) = 0;
};

class FakeEnv : public Env {
 public:
  FakeEnv();
  ~FakeEnv() override;
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  // Clock.
  uint64_t NowMs() const { return now_ms_; }
  void AdvanceMs(uint64_t ms) { now_ms_ += ms; }
  void SetCalendarTime(int64_t seconds_at_start) { calendar_base_ = seconds_at_start; }
  // Called after every sleep with the new time; lets a test act at a given moment.
  void SetSleepHook(std::function<void(uint64_t now_ms)> hook) { sleep_hook_ = std::move(hook); }

  // Called before every message sent on a socket (a device exchange, a server request), after
  // the socket hands it on; lets a test act in the middle of a row that never sleeps.
  void SetSendHook(std::function<void()> hook) { send_hook_ = std::move(hook); }

  // Interrupts, as Ctrl-C or SIGTERM would raise them (kind: InterruptKind). While they are
  // watched, PendingInterrupt() gives the first raised since the watch began; one raised while
  // they are not watched is lost (a real signal would then have its usual effect).
  void RaiseInterrupt(int kind);
  bool watching_interrupts() const { return watching_interrupts_; }
  int interrupts_handled() const { return interrupts_handled_; }

  // Console.
  const std::string& ConsoleOutput() const { return console_; }
  void ClearConsole() { console_.clear(); }
  void SetConsoleInput(const std::string& input) {
    input_ = input;
    input_pos_ = 0;
  }
  int window_x() const { return window_[0]; }
  int window_y() const { return window_[1]; }
  int window_width() const { return window_[2]; }
  int window_height() const { return window_[3]; }

  // Settings (the environment a real Env would read).
  void SetSetting(const std::string& name, const std::string& value) { settings_[name] = value; }
  void ClearSetting(const std::string& name) { settings_.erase(name); }

  // Files: a flat map from path to contents; directories are implied by the paths
  // ("a/b.bin" makes directory "a"), or added empty.
  void AddFile(const std::string& path, const std::string& contents) { files_[path] = contents; }
  void AddDirectory(const std::string& path);
  bool GetFile(const std::string& path, std::string* contents) const;
  void RemoveFile(const std::string& path) { files_.erase(path); }
  // Reading path (once it opened) fails with code, as a disk or network share error would.
  void FailFileReads(const std::string& path, int code) { read_failures_[path] = code; }
  // Writing (and renaming to) any path below dir fails with code, as a full or read-only disk
  // would; the write leaves nothing behind.
  void FailFileWrites(const std::string& dir, int code) { write_failures_[dir] = code; }

  // TCP endpoints. Connect to host:port reaches the factory's peer; no factory: refused.
  void Listen(const std::string& host, int port, PeerFactory factory);
  void StopListening(const std::string& host, int port);
  // Counts for tests: connections accepted so far on host:port.
  int ConnectionsAccepted(const std::string& host, int port) const;
  // Network layer faults: NetStartup fails with this code (0: works), or offers this version.
  void SetNetStartupResult(int code, int offered_version = 0x0202) {
    net_startup_code_ = code;
    net_offered_version_ = offered_version;
  }
  int net_cleanups() const { return net_cleanups_; }

  // Serial ports by name. Each open calls the factory; nullptr means the port is absent
  // (kEnvNotFound). A port already open fails a second open with kEnvInUse.
  void AddSerialPort(const std::string& name, std::function<std::unique_ptr<SerialPeer>()> factory);

  // Env.
  void SleepMs(int ms) override;
  uint32_t TickMs() override { return static_cast<uint32_t>(now_ms_); }
  int64_t CalendarTime() override { return calendar_base_ + static_cast<int64_t>(now_ms_ / 1000); }
  void SeedRandom(unsigned seed) override { random_state_ = seed; }
  int Random() override;
  void ConsoleWrite(const char* text, size_t n) override { console_.append(text, n); }
  int ReadConsoleChar() override;
  void PlaceConsoleWindow(int x, int y, int width, int height) override;
  bool GetSetting(const std::string& name, std::string* value) override;
  int ReadFile(const std::string& path, size_t max_bytes, std::string* contents) override;
  int WriteFile(const std::string& path, const std::string& contents) override;
  int AppendFile(const std::string& path, const std::string& contents) override;
  int ListDirectory(const std::string& path, std::vector<DirEntry>* entries) override;
  int RenameFile(const std::string& from, const std::string& to) override;
  int MakeDirectory(const std::string& path) override;
  int UnlinkFile(const std::string& path) override;
  int NetStartup(int* offered_version) override;
  void NetCleanup() override { ++net_cleanups_; }
  int CreateTcpSocket(std::unique_ptr<Socket>* socket) override;
  int OpenSerialPort(const std::string& name, const SerialSettings& settings,
                     std::unique_ptr<SerialPort>* port) override;
  void WatchInterrupts(bool on) override;
  int PendingInterrupt() override { return pending_interrupt_; }
  void InterruptHandled() override { ++interrupts_handled_; }

 private:
  friend class FakeSocket;
  friend class FakeSerialPort;
  struct Endpoint {
    PeerFactory factory;
    int accepted = 0;
  };
  struct SerialEntry {
    std::function<std::unique_ptr<SerialPeer>()> factory;
    bool in_use = false;
  };

  uint64_t now_ms_ = 0;
  int64_t calendar_base_ = 1767225600;  // 2026-01-01 00:00:00 UTC
  std::function<void(uint64_t)> sleep_hook_;
  std::function<void()> send_hook_;
  bool watching_interrupts_ = false;
  int pending_interrupt_ = kNoInterrupt;
  int interrupts_handled_ = 0;
  unsigned random_state_ = 1;
  std::string console_;
  std::string input_;
  size_t input_pos_ = 0;
  int window_[4] = {0, 0, 0, 0};
  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> read_failures_;
  std::map<std::string, int> write_failures_;
  int WriteFailure(const std::string& path) const;
  std::vector<std::string> directories_;
  std::map<std::string, Endpoint> endpoints_;  // key "host:port"
  int net_startup_code_ = 0;
  int net_offered_version_ = 0x0202;
  int net_cleanups_ = 0;
  std::map<std::string, SerialEntry> serial_ports_;
  // Sockets and ports still open; the FakeEnv detaches them when it goes first.
  std::vector<FakeSocket*> live_sockets_;
  std::vector<FakeSerialPort*> live_ports_;
};

}  // namespace z5
