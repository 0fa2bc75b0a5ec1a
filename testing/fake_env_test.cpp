/*
 * Pins down how the in-memory environment behaves: clock, random numbers, console, files, sockets,
 * network start-up, serial ports and the installed-environment pointer. Two small peers play the
 * remote side: one answers a socket inside the send call, the other queues serial bytes that
 * become readable only when the virtual clock reaches their due time. Each test builds its own
 * FakeEnv, so its clock starts at zero and the exact times checked depend only on the calls made
 * in that test.
 */
#include "testing/fake_env.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace z5 {
namespace {

// Answers every request with its bytes reversed; closes after `close_after` requests.
class ReversingPeer : public StreamPeer {
 public:
  // The flag is borrowed and written through when the client closes, so it has to live at least
  // until then.
  ReversingPeer(int close_after, bool* client_closed)
      : close_after_(close_after), client_closed_(client_closed) {}
  bool OnReceive(const uint8_t* data, size_t n, std::string* reply) override {
    reply->assign(reinterpret_cast<const char*>(data), n);
    std::reverse(reply->begin(), reply->end());
    // The count includes the current call: with a limit of 2 the first gives 1 < 2 and stays open,
    // the second gives 2 < 2 and closes, after its reply is filled in. Each call counts as one
    // request, however many bytes it carries.
    return ++requests_ < close_after_;
  }
  void OnClientClose() override { *client_closed_ = true; }

 private:
  int close_after_;
  bool* client_closed_;
  int requests_ = 0;
};

TEST(FakeEnvTest, SleepAdvancesTheVirtualClockAndCallsTheHook) {
  FakeEnv env;
  uint64_t seen = 0;
  env.SetSleepHook([&](uint64_t now) { seen = now; });
  env.SleepMs(1500);
  // A negative sleep must leave the clock where it is; it is unsigned, so adding -5 blindly would
  // move it.
  env.SleepMs(-5);
  EXPECT_EQ(env.NowMs(), 1500u);
  EXPECT_EQ(env.TickMs(), 1500u);
  EXPECT_EQ(seen, 1500u);
  // Calendar time counts whole seconds, so 1500 ms adds 1500 / 1000 = 1.
  EXPECT_EQ(env.CalendarTime(), 1767225600 + 1);
}

TEST(FakeEnvTest, RandomIsTheClassicLinearCongruentialSequence) {
  FakeEnv env;
  // From seed 1 the first state is 1103515245 + 12345 = 1103527590; divided by 65536 that is
  // 16838, already below 32768.
  env.SeedRandom(1);
  // state = state * 1103515245 + 12345; value = (state / 65536) % 32768
  EXPECT_EQ(env.Random(), 16838);
  EXPECT_EQ(env.Random(), 5758);
  EXPECT_EQ(env.Random(), 10113);
  env.SeedRandom(1);
  EXPECT_EQ(env.Random(), 16838);
}

TEST(FakeEnvTest, ConsoleCapturesOutputAndScriptsInput) {
  FakeEnv env;
  env.Printf("%s=%03d", "x", 7);
  env.Print(" done");
  EXPECT_EQ(env.ConsoleOutput(), "x=007 done");
  env.SetConsoleInput("a\n");
  EXPECT_EQ(env.ReadConsoleChar(), 'a');
  EXPECT_EQ(env.ReadConsoleChar(), '\n');
  // Exhausted input reports -1 rather than waiting for more.
  EXPECT_EQ(env.ReadConsoleChar(), -1);
  env.PlaceConsoleWindow(1, 2, 3, 4);
  // Each value gets its own decimal digit, 1 + 20 + 300 + 4000, so any two swapped would change
  // the sum.
  EXPECT_EQ(
      env.window_x() + env.window_y() * 10 + env.window_width() * 100 + env.window_height() * 1000,
      4321);
}

TEST(FakeEnvTest, PrintfIsBoundedTo1024Characters) {
  FakeEnv env;
  const std::string longer(3000, 'z');
  env.Printf("%s", longer.c_str());
  EXPECT_EQ(env.ConsoleOutput(), std::string(1024, 'z'));
}

TEST(FakeEnvTest, FilesAndDirectories) {
  FakeEnv env;
  env.AddFile("Z5recovery_1.bin", "abc");
  env.AddFile("images/web.bin", "0123456789");
  env.AddDirectory("empty");
  std::string contents;
  // A leading "./" is ignored, so both spellings reach the same file.
  EXPECT_EQ(env.ReadFile("./images/web.bin", 100, &contents), 0);
  EXPECT_EQ(contents, "0123456789");
  // The file holds 10 bytes; one over the limit is an error, not a shortened read.
  EXPECT_EQ(env.ReadFile("images/web.bin", 9, &contents), kEnvTooLarge);
  EXPECT_EQ(env.ReadFile("missing.bin", 9, &contents), kEnvNotFound);
  EXPECT_EQ(env.WriteFile("log.txt", "one\n"), 0);
  EXPECT_EQ(env.AppendFile("log.txt", "two\n"), 0);
  ASSERT_TRUE(env.GetFile("log.txt", &contents));
  EXPECT_EQ(contents, "one\ntwo\n");

  std::vector<DirEntry> entries;
  ASSERT_EQ(env.ListDirectory(".", &entries), 0);
  std::string listing;
  for (const DirEntry& e : entries) listing += e.name + (e.is_directory ? "/ " : " ");
  // Names come in byte order, capitals first, with files and directories mixed. The nested file
  // shows up only as its implied directory.
  EXPECT_EQ(listing, "Z5recovery_1.bin empty/ images/ log.txt ");
  ASSERT_EQ(env.ListDirectory("images", &entries), 0);
  // The vector still held the four root entries, so a size of 1 shows that listing replaces its
  // contents.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "web.bin");
  EXPECT_EQ(env.ListDirectory("empty", &entries), 0);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(env.ListDirectory("nowhere", &entries), kEnvNotFound);
}

TEST(FakeEnvTest, SocketsReachListeningPeers) {
  FakeEnv env;
  bool client_closed = false;
  env.Listen("127.0.0.1", 502, [&] { return std::make_unique<ReversingPeer>(2, &client_closed); });
  std::unique_ptr<Socket> s;
  ASSERT_EQ(env.CreateTcpSocket(&s), 0);
  EXPECT_EQ(s->Send("x", 1), kEnvNotConnected);
  EXPECT_EQ(s->Connect("127.0.0.2", 502, 100), kEnvRefused);
  ASSERT_EQ(s->Connect("127.0.0.1", 502, 100), 0);
  // The refused attempt on the other host is not counted here.
  EXPECT_EQ(env.ConnectionsAccepted("127.0.0.1", 502), 1);

  ASSERT_EQ(s->Send("abc", 3), 0);
  char buffer[8];
  size_t got = 0;
  ASSERT_EQ(s->Receive(buffer, 2, 1000, &got), 0);  // partial reads keep the rest
  EXPECT_EQ(std::string(buffer, got), "cb");
  ASSERT_EQ(s->Receive(buffer, 8, 1000, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "a");
  // Receives that find data cost no virtual time.
  EXPECT_EQ(env.NowMs(), 0u);

  // Nothing pending: the whole time-out passes on the virtual clock.
  EXPECT_EQ(s->Receive(buffer, 8, 1000, &got), kEnvTimedOut);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(env.NowMs(), 1000u);

  // The second request is the peer's last: its reply still arrives, then the close.
  ASSERT_EQ(s->Send("de", 2), 0);
  ASSERT_EQ(s->Receive(buffer, 8, 1000, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "ed");
  EXPECT_EQ(s->Receive(buffer, 8, 1000, &got), kEnvClosed);
  EXPECT_EQ(s->Send("f", 1), kEnvClosed);
  // A close by the serving side does not call OnClientClose; that is kept for the client's own
  // close.
  EXPECT_FALSE(client_closed);

  // The same socket can connect again, and the factory gives it a new peer whose request count
  // starts at zero.
  ASSERT_EQ(s->Connect("127.0.0.1", 502, 100), 0);
  s->Close();
  EXPECT_TRUE(client_closed);
  EXPECT_EQ(s->Receive(buffer, 8, 1000, &got), kEnvNotConnected);
}

TEST(FakeEnvTest, FactoryReturningNothingOrStoppedListenerRefuses) {
  FakeEnv env;
  bool closed = false;  // outlives the socket, whose closing sets it
  env.Listen("10.0.0.1", 5001, [] { return std::unique_ptr<StreamPeer>(); });
  std::unique_ptr<Socket> s;
  ASSERT_EQ(env.CreateTcpSocket(&s), 0);
  EXPECT_EQ(s->Connect("10.0.0.1", 5001, 100), kEnvRefused);
  // Listening again on the same address replaces the earlier factory.
  env.Listen("10.0.0.1", 5001, [&] { return std::make_unique<ReversingPeer>(9, &closed); });
  EXPECT_EQ(s->Connect("10.0.0.1", 5001, 100), 0);
  env.StopListening("10.0.0.1", 5001);
  std::unique_ptr<Socket> second;
  ASSERT_EQ(env.CreateTcpSocket(&second), 0);
  EXPECT_EQ(second->Connect("10.0.0.1", 5001, 100), kEnvRefused);
  EXPECT_EQ(s->Send("ok", 2), 0);  // the connection made before still works
  // The count survives StopListening, and neither refusal, by empty factory or by stopped
  // listener, adds to it.
  EXPECT_EQ(env.ConnectionsAccepted("10.0.0.1", 5001), 1);
}

TEST(FakeEnvTest, NetStartupFaults) {
  FakeEnv env;
  int offered = 0;
  EXPECT_EQ(env.NetStartup(&offered), 0);
  EXPECT_EQ(offered, 0x0202);
  // An older offered version still counts as success, so callers have to check the version
  // themselves.
  env.SetNetStartupResult(0, 0x0101);
  EXPECT_EQ(env.NetStartup(&offered), 0);
  EXPECT_EQ(offered, 0x0101);
  env.SetNetStartupResult(10091);
  EXPECT_EQ(env.NetStartup(&offered), 10091);
  env.NetCleanup();
  EXPECT_EQ(env.net_cleanups(), 1);
}

// Bytes written come back one second later.
class EchoLaterPeer : public SerialPeer {
 public:
  void OnWrite(const uint8_t* data, size_t n, uint64_t now_ms) override {
    for (size_t i = 0; i < n; ++i) queue_.push_back({now_ms + 1000, static_cast<char>(data[i])});
  }
  size_t Collect(uint64_t now_ms, size_t capacity, std::string* out) override {
    size_t n = 0;
    // The delay is constant and the clock never runs backwards, so the queue is in due order and
    // the loop can stop at the first byte not yet due.
    while (n < capacity && !queue_.empty() && queue_.front().first <= now_ms) {
      out->push_back(queue_.front().second);
      queue_.erase(queue_.begin());
      ++n;
    }
    return n;
  }
  size_t Pending(uint64_t now_ms) override {
    size_t n = 0;
    for (const auto& q : queue_) n += q.first <= now_ms ? 1 : 0;
    return n;
  }

 private:
  std::vector<std::pair<uint64_t, char>> queue_;
};

TEST(FakeEnvTest, SerialPortsAreExclusiveAndReadWithoutWaiting) {
  FakeEnv env;
  env.AddSerialPort("COM1:", [] { return std::make_unique<EchoLaterPeer>(); });
  std::unique_ptr<SerialPort> port;
  EXPECT_EQ(env.OpenSerialPort("COM2:", SerialSettings{}, &port), kEnvNotFound);
  ASSERT_EQ(env.OpenSerialPort("COM1:", SerialSettings{}, &port), 0);
  std::unique_ptr<SerialPort> second;
  EXPECT_EQ(env.OpenSerialPort("COM1:", SerialSettings{}, &second), kEnvInUse);

  EXPECT_EQ(port->Write("READ?\n", 6), 6);
  char buffer[16];
  // Unlike a socket receive, an empty serial read returns 0 at once and leaves the clock alone.
  EXPECT_EQ(port->Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(env.NowMs(), 0u);
  // The bytes were written at 0 and fall due at exactly 1000, which the peer's <= comparison
  // includes.
  env.SleepMs(1000);
  EXPECT_EQ(port->BytesWaiting(), 6);
  // A capacity of 4 takes "READ" and leaves the last two bytes queued.
  EXPECT_EQ(port->Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "READ");

  // Destroying the port object releases the name for the next open.
  port.reset();
  EXPECT_EQ(env.OpenSerialPort("COM1:", SerialSettings{}, &second), 0);
}

TEST(FakeEnvTest, ObjectsOutlivingTheEnvAreDetached) {
  // Declared outside the block so that both handles are still alive after the environment is
  // destroyed.
  std::unique_ptr<Socket> s;
  std::unique_ptr<SerialPort> port;
  {
    FakeEnv env;
    bool closed = false;
    env.Listen("h", 1, [&] { return std::make_unique<ReversingPeer>(9, &closed); });
    env.AddSerialPort("p", [] { return std::make_unique<EchoLaterPeer>(); });
    ASSERT_EQ(env.CreateTcpSocket(&s), 0);
    ASSERT_EQ(s->Connect("h", 1, 10), 0);
    ASSERT_EQ(env.OpenSerialPort("p", SerialSettings{}, &port), 0);
  }
  EXPECT_EQ(s->Send("x", 1), kEnvNotConnected);
  EXPECT_EQ(port->Write("x", 1), -1);
}

TEST(ScopedEnvTest, InstallsAndRestores) {
  Env* machine = GetEnv();
  EXPECT_EQ(machine, DefaultEnv());
  FakeEnv outer;
  {
    ScopedEnv a(&outer);
    EXPECT_EQ(GetEnv(), &outer);
    FakeEnv inner;
    {
      ScopedEnv b(&inner);
      EXPECT_EQ(GetEnv(), &inner);
    }
    // Leaving the inner scope brings back the environment installed before it, not the default, so
    // scopes can nest.
    EXPECT_EQ(GetEnv(), &outer);
  }
  EXPECT_EQ(GetEnv(), DefaultEnv());
}

}  // namespace
}  // namespace z5
