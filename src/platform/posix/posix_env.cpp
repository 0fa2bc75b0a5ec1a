// The Env of a POSIX machine: monotonic clock, stdio console, the process environment,
// stdio files, opendir listings and BSD sockets with bounded waits.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/env.h"
#include "platform/interrupt_impl.h"
#include "platform/serial_impl.h"
#include "platform/stdio_file.h"

namespace z5 {

namespace {

// How long a send may wait for the peer to make room before it gives up.
constexpr int kSendWaitMs = 10000;

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int FileError(int err) { return err == ENOENT || err == ENOTDIR ? kEnvNotFound : err; }

// Polls one descriptor until it is ready for `events` or the deadline passes, retrying
// interrupted waits. Returns 0 when ready, kEnvTimedOut, or errno.
int WaitReady(int fd, short events, int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    const uint64_t now = MonotonicMs();
    const int remaining = now >= deadline ? 0 : static_cast<int>(deadline - now);
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, remaining);
    if (n > 0) return 0;  // ready, or an error/hang-up the next call will report
    if (n == 0) return kEnvTimedOut;
    if (errno != EINTR) return errno;
  }
}

bool ResolveIpv4(const std::string& host, in_addr* out) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

int NewSocketFd(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return *fd < 0 ? errno : 0;
}

class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(int fd) : fd_(fd) {}
  ~PosixSocket() override { Close(); }
  PosixSocket(const PosixSocket&) = delete;
  PosixSocket& operator=(const PosixSocket&) = delete;

  int Connect(const std::string& host, int port, int timeout_ms) override {
    if (port <= 0 || port > 65535) return kEnvBadAddress;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (!ResolveIpv4(host, &address.sin_addr)) return kEnvBadAddress;
    if (fd_ < 0 || used_) {
      // A socket whose connect failed is in no usable state; start again with a fresh one.
      if (fd_ >= 0) ::close(fd_);
      if (int rc = NewSocketFd(&fd_); rc != 0) return rc;
    }
    used_ = true;
    connected_ = false;
    const int flags = fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0) {
      if (errno != EINPROGRESS && errno != EINTR) return ConnectError(errno);
      rc = WaitReady(fd_, POLLOUT, timeout_ms);
      if (rc != 0) return rc;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
      if (err != 0) return ConnectError(err);
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small request/reply frames
    // From here on the descriptor blocks: a receive that must wait sleeps in recv itself,
    // bounded by SO_RCVTIMEO, and every other call says MSG_DONTWAIT.
    if (fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) return errno;
    receive_timeout_ms_ = -1;
    connected_ = true;
    return 0;
  }

  int Send(const void* data, size_t n) override {
    if (!connected_) return kEnvNotConnected;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a SIGPIPE that kills the station.
      const ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        p += sent;
        n -= static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (int rc = WaitReady(fd_, POLLOUT, kSendWaitMs); rc != 0) return rc;
        continue;
      }
      return sent < 0 ? errno : kEnvClosed;
    }
    return 0;
  }

  int Receive(void* buffer, size_t capacity, int timeout_ms, size_t* received) override {
    *received = 0;
    if (!connected_) return kEnvNotConnected;
    if (capacity == 0) return 0;
    // A look (timeout 0) is one non-blocking recv. A wait sleeps in recv itself, bounded by
    // SO_RCVTIMEO, so that an answer costs one call; the deadline is checked again after a
    // wake-up that brought nothing (a signal, or the kernel's rounding of the time-out).
    const uint64_t deadline =
        timeout_ms > 0 ? MonotonicMs() + static_cast<uint64_t>(timeout_ms) : 0;
    int remaining = timeout_ms > 0 ? timeout_ms : 0;
    for (;;) {
      int flags = MSG_DONTWAIT;
      if (remaining > 0) {
        if (int rc = SetReceiveTimeout(remaining); rc != 0) return rc;
        flags = 0;
      }
      const ssize_t got = ::recv(fd_, buffer, capacity, flags);
      if (got > 0) {
        *received = static_cast<size_t>(got);
        return 0;
      }
      if (got == 0) return kEnvClosed;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (errno == EINTR && timeout_ms <= 0) continue;  // a look that did not happen
      const uint64_t now = MonotonicMs();
      if (now >= deadline) return kEnvTimedOut;
      remaining = static_cast<int>(deadline - now);
    }
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
  }

 private:
  static int ConnectError(int err) {
    return err == ECONNREFUSED ? kEnvRefused : err == ETIMEDOUT ? kEnvTimedOut : err;
  }

  // SO_RCVTIMEO as last set; it changes only when a caller's wait does.
  int SetReceiveTimeout(int ms) {
    if (ms == receive_timeout_ms_) return 0;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
    receive_timeout_ms_ = ms;
    return 0;
  }

  int fd_;
  int receive_timeout_ms_ = -1;
  bool used_ = false;
  bool connected_ = false;
};

class PosixEnv final : public Env {
 public:
  void SleepMs(int ms) override {
    if (ms <= 0) return;
    timespec request{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
  }

  uint32_t TickMs() override { return static_cast<uint32_t>(MonotonicMs()); }
  int64_t CalendarTime() override { return static_cast<int64_t>(std::time(nullptr)); }
  void SeedRandom(unsigned seed) override { std::srand(seed); }
  int Random() override { return std::rand(); }

  void ConsoleWrite(const char* text, size_t n) override {
    std::fwrite(text, 1, n, stdout);
    std::fflush(stdout);
  }

  int ReadConsoleChar() override {
    const int c = std::getchar();
    return c == EOF ? -1 : c;
  }

  void PlaceConsoleWindow(int, int, int, int) override {}  // a terminal has no window to move

  void WatchInterrupts(bool on) override { WatchOsInterrupts(on); }
  int PendingInterrupt() override { return OsPendingInterrupt(); }
  void InterruptHandled() override { OsInterruptHandled(); }

  bool GetSetting(const std::string& name, std::string* value) override {
    const char* found = std::getenv(name.c_str());
    if (found == nullptr) return false;
    *value = found;
    return true;
  }

  int ReadFile(const std::string& path, size_t max_bytes, std::string* contents) override {
    contents->clear();
    // Only a regular file is read. A FIFO would block the open until a writer came, and a
    // device or socket is no file either: each is a file that cannot be opened, as a
    // directory is. Looking before opening keeps devices from being opened at all; the open
    // never waits, and what was opened is looked at again in case the path changed meanwhile.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return FileError(errno);
    if (!S_ISREG(info.st_mode)) return kEnvNotFound;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FileError(errno);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return kEnvNotFound;
    }
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    return ReadAndCloseFile(f, max_bytes, contents);
  }

  int WriteFile(const std::string& path, const std::string& contents) override {
    return PutFile(path, contents, "wb");
  }

  int AppendFile(const std::string& path, const std::string& contents) override {
    return PutFile(path, contents, "ab");
  }

  int RenameFile(const std::string& from, const std::string& to) override {
    // The contents first, then the name, then the directory that holds the name.
    const int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileError(errno);
    const int synced = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    if (synced != 0) return synced;
    if (std::rename(from.c_str(), to.c_str()) != 0) return FileError(errno);
    const size_t slash = to.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      fsync(dir_fd);
      close(dir_fd);
    }
    return 0;
  }

  int MakeDirectory(const std::string& path) override {
    if (mkdir(path.c_str(), 0777) == 0) return 0;
    const int err = errno;
    struct stat info {};
    if (err == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    return FileError(err);
  }

  int UnlinkFile(const std::string& path) override {
    return unlink(path.c_str()) == 0 ? 0 : FileError(errno);
  }

  std::string WorkingDirectory() override {
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
  }

  int ListDirectory(const std::string& path, std::vector<DirEntry>* entries) override {
    entries->clear();
    DIR* dir = opendir(path.empty() ? "." : path.c_str());
    if (dir == nullptr) return FileError(errno);
    for (;;) {
      errno = 0;
      dirent* e = readdir(dir);
      if (e == nullptr) {
        const bool failed = errno != 0;
        closedir(dir);
        if (failed) entries->clear();
        return failed ? kEnvReadFailed : 0;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = name;
      if (e->d_type == DT_DIR) {
        entry.is_directory = true;
      } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat info {};
        const std::string full = (path.empty() ? std::string(".") : path) + "/" + name;
        entry.is_directory = stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      }
      entries->push_back(std::move(entry));
    }
  }

  int NetStartup(int* offered_version) override {
    *offered_version = 0x0202;  // BSD sockets need no start-up; report what Winsock 2.2 would
    return 0;
  }
  void NetCleanup() override {}

  int CreateTcpSocket(std::unique_ptr<Socket>* socket) override {
    int fd = -1;
    if (int rc = NewSocketFd(&fd); rc != 0) return rc;
    *socket = std::make_unique<PosixSocket>(fd);
    return 0;
  }

  int OpenSerialPort(const std::string& name, const SerialSettings& settings,
                     std::unique_ptr<SerialPort>* port) override {
    return OpenOsSerialPort(name, settings, port);
  }

 private:
  static int PutFile(const std::string& path, const std::string& contents, const char* mode) {
    FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr) return FileError(errno);
    return WriteAndCloseFile(f, contents);
  }
};

}  // namespace

Env* DefaultEnv() {
  static Env* env = new PosixEnv;  // never destroyed: usable until the very end of the process
  return env;
}

}  // namespace z5
