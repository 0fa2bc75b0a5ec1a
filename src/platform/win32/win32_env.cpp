// The Env of a Windows machine: GetTickCount and Sleep, the console window, the C runtime's
// files and environment, FindFirstFileW listings and Winsock 2.2 sockets with bounded waits.

#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, so the old winsock.h is not pulled in.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/env.h"
#include "platform/interrupt_impl.h"
#include "platform/serial_impl.h"
#include "platform/stdio_file.h"

namespace z5 {

namespace {

// How long a send may wait for the peer to make room before it gives up.
constexpr int kSendWaitMs = 10000;

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], n, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(n - 1));
  return narrow;
}

int FileError(int err) { return err == ENOENT ? kEnvNotFound : err; }

// A file operation's system error as the C runtime's errno, as the other file calls give it.
int SystemFileError(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return kEnvNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// Waits until the socket is readable (or writable) or the time-out passes.
// Returns 0 when ready, kEnvTimedOut, or the Winsock error.
int WaitSocket(SOCKET s, bool for_write, int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int n = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &tv);
  if (n == 0) return kEnvTimedOut;
  if (n == SOCKET_ERROR) return WSAGetLastError();
  return 0;
}

int ConnectError(int err) {
  return err == WSAECONNREFUSED ? kEnvRefused : err == WSAETIMEDOUT ? kEnvTimedOut : err;
}

bool ResolveIpv4(const std::string& host, in_addr* out) {
  const unsigned long dotted = inet_addr(host.c_str());
  if (dotted != INADDR_NONE || host == "255.255.255.255") {
    out->s_addr = dotted;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

class Win32Socket final : public Socket {
 public:
  explicit Win32Socket(SOCKET s) : socket_(s) {}
  ~Win32Socket() override { Close(); }
  Win32Socket(const Win32Socket&) = delete;
  Win32Socket& operator=(const Win32Socket&) = delete;

  int Connect(const std::string& host, int port, int timeout_ms) override {
    if (port <= 0 || port > 65535) return kEnvBadAddress;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    if (!ResolveIpv4(host, &address.sin_addr)) return kEnvBadAddress;
    if (socket_ == INVALID_SOCKET || used_) {
      // A socket whose connect failed is in no usable state; start again with a fresh one.
      if (socket_ != INVALID_SOCKET) closesocket(socket_);
      socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (socket_ == INVALID_SOCKET) return WSAGetLastError();
    }
    used_ = true;
    connected_ = false;
    u_long non_blocking = 1;
    if (ioctlsocket(socket_, FIONBIO, &non_blocking) != 0) return WSAGetLastError();
    if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return ConnectError(err);
      if (int rc = WaitSocket(socket_, true, timeout_ms); rc != 0) return rc;
      int so_error = 0;
      int len = sizeof so_error;
      if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
        return WSAGetLastError();
      if (so_error != 0) return ConnectError(so_error);
    }
    BOOL one = TRUE;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    connected_ = true;
    return 0;
  }

  int Send(const void* data, size_t n) override {
    if (!connected_) return kEnvNotConnected;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const int chunk = n > 65536 ? 65536 : static_cast<int>(n);
      const int sent = send(socket_, p, chunk, 0);
      if (sent > 0) {
        p += sent;
        n -= static_cast<size_t>(sent);
        continue;
      }
      const int err = sent == 0 ? 0 : WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        if (int rc = WaitSocket(socket_, true, kSendWaitMs); rc != 0) return rc;
        continue;
      }
      return err != 0 ? err : kEnvClosed;
    }
    return 0;
  }

  int Receive(void* buffer, size_t capacity, int timeout_ms, size_t* received) override {
    *received = 0;
    if (!connected_) return kEnvNotConnected;
    if (capacity == 0) return 0;
    const DWORD start = GetTickCount();
    for (;;) {
      const DWORD spent = GetTickCount() - start;
      const int remaining =
          static_cast<int>(spent) >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent);
      if (int rc = WaitSocket(socket_, false, remaining); rc != 0) return rc;
      const int want = capacity > 65536 ? 65536 : static_cast<int>(capacity);
      const int got = recv(socket_, static_cast<char*>(buffer), want, 0);
      if (got > 0) {
        *received = static_cast<size_t>(got);
        return 0;
      }
      if (got == 0) return kEnvClosed;
      const int err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK || err == WSAEINTR) {
        if (static_cast<int>(GetTickCount() - start) >= timeout_ms) return kEnvTimedOut;
        continue;
      }
      return err;
    }
  }

  void Close() override {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
    connected_ = false;
  }

 private:
  SOCKET socket_;
  bool used_ = false;
  bool connected_ = false;
};

class Win32Env final : public Env {
 public:
  // The station's texts carry their own "\r\n"; standard output in binary mode passes them
  // on unchanged, instead of the C runtime's text mode turning each into "\r\r\n" (which a
  // log or a pipe reading the station's output would see).
  Win32Env() { _setmode(_fileno(stdout), _O_BINARY); }

  void SleepMs(int ms) override {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
  }
  uint32_t TickMs() override { return static_cast<uint32_t>(GetTickCount()); }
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

  void PlaceConsoleWindow(int x, int y, int width, int height) override {
    HWND window = GetConsoleWindow();
    if (window != nullptr) MoveWindow(window, x, y, width, height, TRUE);
  }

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
    // Only a file on disk is read: a directory, a pipe or a device (CON, COM1, NUL, ...) is a
    // file that cannot be opened. Directories are seen before opening; the handle's type is
    // looked at before anything is read from it, so no read waits on a pipe or a device.
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
      return kEnvNotFound;
    }
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? kEnvNotFound
                                                                        : static_cast<int>(err);
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      return kEnvNotFound;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {  // the C runtime has no descriptor left: not opened
      const int err = errno != 0 ? errno : EMFILE;
      CloseHandle(handle);
      return err;
    }
    FILE* f = _fdopen(fd, "rb");
    if (f == nullptr) {
      const int err = errno != 0 ? errno : EMFILE;
      _close(fd);  // closes the handle too
      return err;
    }
    return ReadAndCloseFile(f, max_bytes, contents);
  }

  int WriteFile(const std::string& path, const std::string& contents) override {
    return PutFile(path, contents, L"wb");
  }

  int AppendFile(const std::string& path, const std::string& contents) override {
    return PutFile(path, contents, L"ab");
  }

  int RenameFile(const std::string& from, const std::string& to) override {
    // MOVEFILE_WRITE_THROUGH returns once the move (and the file's data) is on the disk.
    if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    return SystemFileError(GetLastError());
  }

  int MakeDirectory(const std::string& path) override {
    if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return 0;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    }
    return SystemFileError(err);
  }

  int UnlinkFile(const std::string& path) override {
    return DeleteFileW(Widen(path).c_str()) ? 0 : SystemFileError(GetLastError());
  }

  std::string WorkingDirectory() override {
    std::wstring path(32768, L'\0');
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), &path[0]);
    return n > 0 && n < path.size() ? Narrow(path.c_str()) : std::string();
  }

  int ListDirectory(const std::string& path, std::vector<DirEntry>* entries) override {
    entries->clear();
    std::string pattern = path.empty() ? std::string(".") : path;
    if (pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Widen(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return 0;  // a directory with nothing in it
      return err == ERROR_PATH_NOT_FOUND ? kEnvNotFound : static_cast<int>(err);
    }
    do {
      const std::string name = Narrow(found.cFileName);
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = name;
      entry.is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entries->push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    const DWORD err = GetLastError();
    FindClose(search);
    if (err != ERROR_NO_MORE_FILES) {
      entries->clear();
      return kEnvReadFailed;
    }
    return 0;
  }

  int NetStartup(int* offered_version) override {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) return rc;
    *offered_version = data.wVersion;
    return 0;
  }

  void NetCleanup() override { WSACleanup(); }

  int CreateTcpSocket(std::unique_ptr<Socket>* socket_out) override {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    *socket_out = std::make_unique<Win32Socket>(s);
    return 0;
  }

  int OpenSerialPort(const std::string& name, const SerialSettings& settings,
                     std::unique_ptr<SerialPort>* port) override {
    return OpenOsSerialPort(name, settings, port);
  }

 private:
  static int PutFile(const std::string& path, const std::string& contents, const wchar_t* mode) {
    FILE* f = _wfopen(Widen(path).c_str(), mode);
    if (f == nullptr) return FileError(errno);
    return WriteAndCloseFile(f, contents);
  }
};

}  // namespace

Env* DefaultEnv() {
  static Env* env = new Win32Env;  // never destroyed: usable until the very end of the process
  return env;
}

}  // namespace z5
