// The one seam between the station and the machine it runs on.
//
// Everything that touches the operating system or the passage of time goes through an
// `Env`: sleeping, the millisecond tick, calendar time, the console, settings from the
// environment, files and directory listings, TCP sockets (with the network layer's
// start-up and clean-up) and serial ports. Station code never calls the operating
// system itself; it asks `GetEnv()`.
//
// The POSIX and Win32 implementations live in posix/ and win32/ (CMake picks one).
// `FakeEnv` (fake_env.h) has a virtual clock, captured console output, scripted input and
// in-memory files, sockets and serial ports for tests.
//
// Error codes: functions return 0 for success, otherwise the operating system's own code
// (errno on POSIX, GetLastError/WSAGetLastError on Windows) or one of the kEnv* codes below.
// Not thread-safe unless an implementation says so; the station uses it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace z5 {

// Codes of the Env's own, chosen outside the ranges of errno (< 200) and Winsock (10000+).
constexpr int kEnvTimedOut = 9001;      // a bounded wait ran out with nothing received
constexpr int kEnvClosed = 9002;        // the peer closed the connection
constexpr int kEnvRefused = 9003;       // nothing accepts connections at that address
constexpr int kEnvBadAddress = 9004;    // the host text is not a usable address
constexpr int kEnvNotFound = 9005;      // no such file, directory or port
constexpr int kEnvTooLarge = 9006;      // a file is larger than the caller's bound
constexpr int kEnvNotConnected = 9007;  // a socket that was never connected or is closed
constexpr int kEnvUnsupported = 9008;   // this Env cannot do that
constexpr int kEnvInUse = 9009;         // a port that another user holds open
constexpr int kEnvReadFailed = 9012;  // a file or directory opened but could not be read to its end
constexpr int kEnvInterrupted = 9013;  // work stopped at a safe point: the run was interrupted

// What interrupted a run (Env::PendingInterrupt).
enum InterruptKind : int {
  kNoInterrupt = 0,
  kInterruptByOperator = 1,  // Ctrl-C or Ctrl-Break (SIGINT)
  kInterruptToEnd = 2,       // SIGTERM, SIGHUP, the console window closed, log-off, shut-down
};

// One TCP stream, created unconnected (like a Winsock socket) so that creating and
// connecting can fail separately.
class Socket {
 public:
  virtual ~Socket() = default;
  // Connects to host (dotted IPv4 text or a name) and port, waiting at most timeout_ms.
  virtual int Connect(const std::string& host, int port, int timeout_ms) = 0;
  // Sends all n bytes or fails.
  virtual int Send(const void* data, size_t n) = 0;
  // Waits at most timeout_ms for data; on 0, *received is 1..capacity. An orderly close by the
  // peer is kEnvClosed, a wait that ran out kEnvTimedOut (nothing was consumed).
  virtual int Receive(void* buffer, size_t capacity, int timeout_ms, size_t* received) = 0;
  virtual void Close() = 0;
};

// Line settings of a serial port.
struct SerialSettings {
  int baud = 9600;
  int data_bits = 8;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stop_bits = 2;
  bool hardware_handshake = true;  // DTR/RTS handshake (closest equivalent on POSIX)
};

// An open serial port. Reads never wait: they return what has already arrived.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Returns the number of bytes written, or -1.
  virtual int Write(const void* data, size_t n) = 0;
  // Returns 0..capacity bytes already received, or -1 on failure.
  virtual int Read(void* buffer, size_t capacity) = 0;
  // Clears a pending line error and returns the count of received bytes waiting, or -1.
  virtual int BytesWaiting() = 0;
};

struct DirEntry {
  std::string name;  // the entry's own name, no directory part
  bool is_directory = false;
};

class Env {
 public:
  virtual ~Env() = default;

  // Time. TickMs is monotonic and wraps like GetTickCount; CalendarTime is time(NULL).
  virtual void SleepMs(int ms) = 0;
  virtual uint32_t TickMs() = 0;
  virtual int64_t CalendarTime() = 0;
  // The C library's random generator: srand/rand.
  virtual void SeedRandom(unsigned seed) = 0;
  virtual int Random() = 0;

  // Console. ReadConsoleChar returns the character, or -1 at the end of input.
  virtual void ConsoleWrite(const char* text, size_t n) = 0;
  virtual int ReadConsoleChar() = 0;
  virtual void PlaceConsoleWindow(int x, int y, int width, int height) = 0;

  // Interrupts. While they are watched, Ctrl-C and a request to end the program (see
  // InterruptKind) do nothing but note that they came (the handler sets a flag); the station
  // looks at PendingInterrupt() at its safe points and stops there. WatchInterrupts(true)
  // clears what was noted; WatchInterrupts(false) gives them back their usual effect.
  // InterruptHandled says that the station has stopped and its run record is written: a
  // console-close handler that waits for it (Windows ends the process once it returns) may
  // return. The defaults watch nothing: PendingInterrupt() is always kNoInterrupt.
  virtual void WatchInterrupts(bool on);
  virtual int PendingInterrupt();
  virtual void InterruptHandled();

  // Settings: the process environment. False when the name is not set.
  virtual bool GetSetting(const std::string& name, std::string* value) = 0;

  // Files, relative to the working directory unless absolute. ReadFile refuses a file larger
  // than max_bytes with kEnvTooLarge, and reads only regular files: a directory, FIFO, pipe,
  // device or socket is kEnvNotFound, found without waiting. ListDirectory gives the entries
  // other than "." and "..", in the order the system returns them.
  virtual int ReadFile(const std::string& path, size_t max_bytes, std::string* contents) = 0;
  virtual int WriteFile(const std::string& path, const std::string& contents) = 0;
  // Appends to a file, creating it when missing (logs). The default reads and rewrites.
  virtual int AppendFile(const std::string& path, const std::string& contents);
  virtual int ListDirectory(const std::string& path, std::vector<DirEntry>* entries) = 0;
  // Puts the file `from` in the place of `to` in one step, replacing a file there, after its
  // contents are on the disk: a reader finds the old file or the whole new one, also after a
  // power cut. Both lie in one directory. The default is kEnvUnsupported.
  virtual int RenameFile(const std::string& from, const std::string& to);
  // Creates one directory; 0 also when it exists already. The default is kEnvUnsupported.
  virtual int MakeDirectory(const std::string& path);
  // Removes a file (a temporary one left by a failed write). The default is kEnvUnsupported.
  virtual int UnlinkFile(const std::string& path);
  // The working directory's absolute path, for messages; "" when it is not known (the
  // default).
  virtual std::string WorkingDirectory();

  // The network layer. NetStartup asks for version 2.2 and reports what is offered
  // (major in the low byte, minor in the high byte, as Winsock does: 2.2 is 0x0202).
  virtual int NetStartup(int* offered_version) = 0;
  virtual void NetCleanup() = 0;
  virtual int CreateTcpSocket(std::unique_ptr<Socket>* socket) = 0;

  // Opens a serial port by name, exclusively: a second open of a port in use fails.
  virtual int OpenSerialPort(const std::string& name, const SerialSettings& settings,
                             std::unique_ptr<SerialPort>* port) = 0;

  // Convenience: ConsoleWrite of a zero-terminated text.
  void Print(const char* text);
  // printf-style console output, bounded to 1024 characters per call.
  void Printf(const char* format, ...)
#if defined(__MINGW32__)
      __attribute__((format(gnu_printf, 2, 3)))  // the C99 printf that libstdc++ selects
#elif defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
};

// The Env of the machine: PosixEnv or Win32Env. Lives for the whole process.
Env* DefaultEnv();

// The Env the station uses. It is DefaultEnv() unless a test installed another one.
Env* GetEnv();
// Installs env (not owned) as the current Env; nullptr goes back to DefaultEnv().
void SetEnv(Env* env);

// Installs an Env for the life of a scope, then restores the previous one.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace z5
