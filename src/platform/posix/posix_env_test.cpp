// The POSIX Env against the real machine: loopback sockets, files and directories.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/env.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

// A loopback server on a free port for `connections` connections, one after the other. The
// session function runs on the server's thread with each accepted descriptor and its number;
// every wait in it is bounded.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> session)
      : LoopbackServer([session](int fd, int) { session(fd); }, 1) {}
  LoopbackServer(std::function<void(int fd, int number)> session, int connections) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(listen(listener_, 1), 0);
    thread_ = std::thread([this, connections, session = std::move(session)] {
      for (int number = 0; number < connections; ++number) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        session(fd, number);
        close(fd);
      }
    });
  }
  ~LoopbackServer() {
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads exactly n bytes within a few seconds; false on close, error or time-out.
bool ReadAll(int fd, char* out, size_t n) {
  size_t have = 0;
  while (have < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    const ssize_t got = recv(fd, out + have, n - have, 0);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

// Waits (bounded) for the client to close its end.
void AwaitClientClose(int fd) {
  char byte;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) == 1) (void)recv(fd, &byte, 1, 0);
}

TEST(PosixEnvSocketTest, ConnectSendReceiveAndOrderlyClose) {
  LoopbackServer server([](int fd) {
    char request[5];
    if (!ReadAll(fd, request, 5)) return;
    std::reverse(request, request + 5);
    send(fd, request, 2, MSG_NOSIGNAL);  // in two pieces
    usleep(20000);
    send(fd, request + 2, 3, MSG_NOSIGNAL);
  });
  Env* env = DefaultEnv();
  std::unique_ptr<Socket> s;
  ASSERT_EQ(env->CreateTcpSocket(&s), 0);
  ASSERT_EQ(s->Connect("127.0.0.1", server.port(), 2000), 0);
  ASSERT_EQ(s->Send("hello", 5), 0);
  std::string got;
  char buffer[16];
  while (got.size() < 5) {
    size_t n = 0;
    ASSERT_EQ(s->Receive(buffer, sizeof buffer, 2000, &n), 0);
    ASSERT_GT(n, 0u);
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "olleh");
  size_t n = 0;
  EXPECT_EQ(s->Receive(buffer, sizeof buffer, 2000, &n), kEnvClosed);
  EXPECT_EQ(n, 0u);

  // Writing into a connection the peer has closed fails with a code; it must not raise SIGPIPE.
  int rc = 0;
  for (int i = 0; i < 50 && rc == 0; ++i) {
    rc = s->Send("more", 4);
    if (rc == 0) usleep(2000);
  }
  EXPECT_NE(rc, 0);
}

TEST(PosixEnvSocketTest, ReceiveTimesOutWhenNothingArrives) {
  LoopbackServer server([&](int fd) { AwaitClientClose(fd); });
  Env* env = DefaultEnv();
  std::unique_ptr<Socket> s;
  ASSERT_EQ(env->CreateTcpSocket(&s), 0);
  ASSERT_EQ(s->Connect("127.0.0.1", server.port(), 2000), 0);
  const uint32_t start = env->TickMs();
  char buffer[4];
  size_t n = 99;
  EXPECT_EQ(s->Receive(buffer, sizeof buffer, 100, &n), kEnvTimedOut);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(env->TickMs() - start, 95u);  // the wait is the time-out, not a spin
  s->Close();
  EXPECT_EQ(s->Receive(buffer, sizeof buffer, 100, &n), kEnvNotConnected);
}

// A wait of 0 is a look: what has arrived, a close, or kEnvTimedOut at once.
TEST(PosixEnvSocketTest, ReceiveWithoutWaitingOnlyLooks) {
  LoopbackServer server([](int fd) {
    char go;
    if (!ReadAll(fd, &go, 1)) return;
    send(fd, "ab", 2, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    AwaitClientClose(fd);
  });
  Env* env = DefaultEnv();
  std::unique_ptr<Socket> s;
  ASSERT_EQ(env->CreateTcpSocket(&s), 0);
  ASSERT_EQ(s->Connect("127.0.0.1", server.port(), 2000), 0);
  char buffer[8];
  size_t n = 99;
  const uint32_t start = env->TickMs();
  EXPECT_EQ(s->Receive(buffer, sizeof buffer, 0, &n), kEnvTimedOut);
  EXPECT_EQ(n, 0u);
  EXPECT_LT(env->TickMs() - start, 1000u);  // no wait at all; the bound allows a loaded machine

  // Looks until something changes, a few seconds at most.
  auto look = [&](size_t* got) {
    int rc = kEnvTimedOut;
    for (int i = 0; i < 5000 && rc == kEnvTimedOut; ++i) {
      rc = s->Receive(buffer, sizeof buffer, 0, got);
      if (rc == kEnvTimedOut) usleep(1000);
    }
    return rc;
  };
  ASSERT_EQ(s->Send("g", 1), 0);
  std::string got;
  while (got.size() < 2) {
    ASSERT_EQ(look(&n), 0);
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(look(&n), kEnvClosed);
  EXPECT_EQ(n, 0u);
  s->Close();
}

TEST(PosixEnvSocketTest, RefusedAndBadAddresses) {
  // A bound socket that does not listen: connections to its port are refused.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  Env* env = DefaultEnv();
  std::unique_ptr<Socket> s;
  ASSERT_EQ(env->CreateTcpSocket(&s), 0);
  EXPECT_EQ(s->Connect("127.0.0.1", ntohs(address.sin_port), 2000), kEnvRefused);
  EXPECT_EQ(s->Send("x", 1), kEnvNotConnected);
  EXPECT_EQ(s->Connect("not an address", 80, 100), kEnvBadAddress);
  EXPECT_EQ(s->Connect("127.0.0.1", 0, 100), kEnvBadAddress);
  close(holder);

  // The same socket object can still connect after a failed attempt.
  LoopbackServer server([](int fd) { AwaitClientClose(fd); });
  EXPECT_EQ(s->Connect("127.0.0.1", server.port(), 2000), 0);
  s->Close();
}

TEST(PosixEnvTest, NetStartupOffersVersionTwoTwo) {
  int offered = 0;
  EXPECT_EQ(DefaultEnv()->NetStartup(&offered), 0);
  EXPECT_EQ(offered, 0x0202);
}

class PosixEnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/z5envXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(PosixEnvFileTest, WriteAppendReadAndList) {
  Env* env = DefaultEnv();
  const std::string file = dir_ + "/a.bin";
  ASSERT_EQ(env->WriteFile(file, std::string("x\0y", 3)), 0);
  ASSERT_EQ(env->AppendFile(file, "z"), 0);
  std::string contents;
  ASSERT_EQ(env->ReadFile(file, 4, &contents), 0);
  EXPECT_EQ(contents, std::string("x\0yz", 4));
  EXPECT_EQ(env->ReadFile(file, 3, &contents), kEnvTooLarge);
  EXPECT_TRUE(contents.empty());
  EXPECT_EQ(env->ReadFile(dir_ + "/missing", 10, &contents), kEnvNotFound);
  EXPECT_EQ(env->ReadFile(dir_, 10, &contents), kEnvNotFound);
  EXPECT_EQ(env->AppendFile(dir_ + "/new.txt", "first"), 0);

  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  std::vector<DirEntry> entries;
  ASSERT_EQ(env->ListDirectory(dir_, &entries), 0);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& l, const DirEntry& r) { return l.name < r.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.bin");
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(entries[1].name, "new.txt");
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_TRUE(entries[2].is_directory);
  EXPECT_EQ(env->ListDirectory(dir_ + "/nowhere", &entries), kEnvNotFound);
}

// What stands where a station file is expected but is no regular file (a FIFO, a device, a
// socket, a link to one of them) cannot be opened, and finding that out never waits: a FIFO
// would otherwise hold the open until a writer came.
TEST_F(PosixEnvFileTest, PathsThatAreNoRegularFilesCannotBeOpenedAndNeverBlock) {
  Env* env = DefaultEnv();
  ASSERT_EQ(mkfifo((dir_ + "/TKTestZ5.cfg").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir_ + "/Z5recovery_10100.bin").c_str(), 0600), 0);
  ASSERT_EQ(symlink("Z5recovery_10100.bin", (dir_ + "/PackedWebPages.bin").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (dir_ + "/PackedWebPages_null.bin").c_str()), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir_ + "/Z5recovery_socket.bin";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(env->WriteFile(dir_ + "/real.bin", "pages"), 0);
  ASSERT_EQ(symlink("real.bin", (dir_ + "/link.bin").c_str()), 0);

  for (const char* name : {"TKTestZ5.cfg", "Z5recovery_10100.bin", "PackedWebPages.bin",
                           "PackedWebPages_null.bin", "Z5recovery_socket.bin"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/" + name;
    std::string contents = "stale";
    auto read = std::async(std::launch::async, [&] { return env->ReadFile(path, 100, &contents); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Blocked in the open of a FIFO: a writer that comes and goes lets it return.
      const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      read.wait();
      ADD_FAILURE() << "reading waited";
      continue;
    }
    EXPECT_EQ(read.get(), kEnvNotFound);
    EXPECT_EQ(contents, "");
  }
  close(listener);
  std::string contents;
  EXPECT_EQ(env->ReadFile(dir_ + "/link.bin", 100, &contents), 0);  // a link to a file is fine
  EXPECT_EQ(contents, "pages");
}

// The device library over real sockets: a response that arrives in pieces is put together.
TEST(PosixEnvSocketTest, DeviceLibraryExchangesOverLoopback) {
  std::atomic<bool> first_closed{false};
  LoopbackServer server(
      [&first_closed](int fd, int number) {
        char header[7];
        if (!ReadAll(fd, header, 7)) return;
        const size_t rest =
            (static_cast<uint8_t>(header[4]) << 8 | static_cast<uint8_t>(header[5])) - 1;
        char body[1600];
        if (!ReadAll(fd, body, rest)) return;
        const char reply[] = {header[0], header[1], 0,  0,    0,
                              4,         0,         76, 0x0B, static_cast<char>(0x86 + number)};
        for (char c : reply) {  // one byte at a time
          send(fd, &c, 1, MSG_NOSIGNAL);
          usleep(1000);
        }
        if (number == 0) {  // the device restarts: its end of the first connection goes away
          shutdown(fd, SHUT_RDWR);
          first_closed = true;
        } else {
          AwaitClientClose(fd);
        }
      },
      2);
  tkm::ResetLibraryForTesting();
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(setenv("TKM_USB_ENDPOINT", endpoint.c_str(), 1), 0);
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);
  uint8_t frame[TKM_FRAME_BUFFER_SIZE] = {0, 0, 0, 0, 0, 6, 0, 76, 0, 0x03, 0xE8, 1};
  EXPECT_EQ(TKM_MBFBComm(handle, 0, frame, nullptr), 0);
  EXPECT_EQ(frame[5], 4);
  EXPECT_EQ(frame[8] << 8 | frame[9], 2950);

  for (int i = 0; i < 5000 && !first_closed; ++i) usleep(1000);
  ASSERT_TRUE(first_closed);
  usleep(10000);  // loopback delivers the close at once; a margin for a loaded machine
  uint8_t again[TKM_FRAME_BUFFER_SIZE] = {0, 0, 0, 0, 0, 6, 0, 76, 0, 0x03, 0xE8, 1};
  EXPECT_EQ(TKM_MBFBComm(handle, 0, again, nullptr), 0);
  EXPECT_EQ(again[8] << 8 | again[9], 2951);
  EXPECT_EQ(TKM_Close(handle), 0);
  unsetenv("TKM_USB_ENDPOINT");
  tkm::ResetLibraryForTesting();
}

// Reads one request frame; false on close, error or time-out. tid gets its transaction number.
bool ReadRequest(int fd, uint16_t* tid) {
  char header[7];
  if (!ReadAll(fd, header, 7)) return false;
  const size_t rest = (static_cast<uint8_t>(header[4]) << 8 | static_cast<uint8_t>(header[5])) - 1u;
  char body[1600];
  if (rest > sizeof body || !ReadAll(fd, body, rest)) return false;
  *tid =
      static_cast<uint16_t>(static_cast<uint8_t>(header[0]) << 8 | static_cast<uint8_t>(header[1]));
  return true;
}

// The answer to a read of one register, with transaction number tid and value v.
void SendAnswer(int fd, uint16_t tid, uint8_t v) {
  const char reply[] = {
      static_cast<char>(tid >> 8), static_cast<char>(tid & 0xFF), 0, 0, 0, 4, 0, 76,
      static_cast<char>(v),        static_cast<char>(v)};
  send(fd, reply, sizeof reply, MSG_NOSIGNAL);
}

// Bytes that arrive between two exchanges are noticed before the next request goes out, even
// when they look exactly like the answer to it; that request goes out once, on a new stream.
TEST(PosixEnvSocketTest, DeviceLibraryDoesNotTakeStrayBytesForAnAnswer) {
  std::atomic<bool> stray_sent{false};
  std::atomic<int> requests{0};
  LoopbackServer server(
      [&](int fd, int number) {
        uint16_t tid = 0;
        if (!ReadRequest(fd, &tid)) return;
        ++requests;
        SendAnswer(fd, tid, static_cast<uint8_t>(1 + number));
        if (number == 0) {
          usleep(5000);
          SendAnswer(fd, static_cast<uint16_t>(tid + 1), 0x66);
          stray_sent = true;
        }
        AwaitClientClose(fd);
      },
      2);
  tkm::ResetLibraryForTesting();
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(setenv("TKM_USB_ENDPOINT", endpoint.c_str(), 1), 0);
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);
  uint8_t frame[TKM_FRAME_BUFFER_SIZE] = {0, 0, 0, 0, 0, 6, 0, 76, 0, 0x03, 0xE8, 1};
  ASSERT_EQ(TKM_MBFBComm(handle, 0, frame, nullptr), 0);
  EXPECT_EQ(frame[8], 1);

  for (int i = 0; i < 5000 && !stray_sent; ++i) usleep(1000);
  ASSERT_TRUE(stray_sent);
  usleep(10000);  // loopback delivers at once; a margin for a loaded machine
  uint8_t again[TKM_FRAME_BUFFER_SIZE] = {0, 0, 0, 0, 0, 6, 0, 76, 0, 0x03, 0xE8, 1};
  EXPECT_EQ(TKM_MBFBComm(handle, 0, again, nullptr), 0);
  EXPECT_EQ(again[8], 2);  // the second connection's answer
  EXPECT_EQ(TKM_Close(handle), 0);
  unsetenv("TKM_USB_ENDPOINT");
  tkm::ResetLibraryForTesting();
  EXPECT_EQ(requests, 2);
}

}  // namespace
}  // namespace z5
