// tktest_server's --http and --http-password-file as a process: the view is refused on an
// address beyond loopback without a password, asks for the password there (HTTP Basic), and
// never prints it; a second server cannot take a view's port; hostile clients neither fill the
// server's memory nor keep the view from a good client.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "testing/raw_http_client.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;

constexpr const char* kViewPassword = "view-Pa55word-7f3a";

ProcessOptions Server(const ScratchDir& dir, std::vector<std::string> extra) {
  ProcessOptions o;
  o.path = BinPath("tktest_server");
  o.args = {"--listen", "127.0.0.1:0", "--db", dir.File("server.db")};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = {{"TKTEST_SERVER_PASSWORD", "5EC2E7"}};
  return o;
}

TEST(WebViewServerTest, BadViewSettingsAreRefusedBeforeAnythingListens) {
  ScratchDir dir;
  dir.Write("empty", "\n");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--http", "0.0.0.0:0"}, "needs --http-password-file"},
      {{"--http", "10.1.2.3:8080"}, "needs --http-password-file"},
      {{"--http-password-file", dir.File("empty")}, "--http-password-file goes with --http"},
      {{"--http", "0.0.0.0:0", "--http-password-file", dir.File("empty")}, "holds no password"},
      {{"--http", "0.0.0.0:0", "--http-password-file", dir.File("missing")},
       "cannot read the web view's password file"},
      {{"--http", "127.0.0.1:99999"}, "--http needs HOST:PORT or PORT"},
  };
  for (const auto& c : cases) {
    Process p;
    std::string error;
    ASSERT_TRUE(p.Start(Server(dir, c.args), &error)) << error;
    EXPECT_EQ(p.WaitForExit(Millis(20000)), 2) << c.says;
    EXPECT_NE(p.Stderr().find(c.says), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout().find("ready"), std::string::npos) << c.says;
  }
}

TEST(WebViewServerTest, BeyondLoopbackTheViewAsksForItsPasswordAndNeverPrintsIt) {
  ScratchDir dir;
  dir.Write("view_password", std::string(kViewPassword) + "\n");
  Process p;
  std::string error, line;
  ASSERT_TRUE(p.Start(
      Server(dir, {"--http", "0.0.0.0:0", "--http-password-file", dir.File("view_password")}),
      &error))
      << error;
  ASSERT_TRUE(p.WaitForLine("tktest_server view http://0.0.0.0:", Millis(20000), &line))
      << p.Stderr();
  const int port = std::atoi(line.c_str() + std::strlen("tktest_server view http://0.0.0.0:"));
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20);
  httplib::Result res = client.Get("/api/overview");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  client.set_basic_auth("anyone", kViewPassword);
  res = client.Get("/api/overview");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("\"runs_stored\": 0"), std::string::npos) << res->body;
  EXPECT_EQ(p.Terminate(), 0);
  EXPECT_EQ(p.Stdout().find(kViewPassword), std::string::npos);
  EXPECT_EQ(p.Stderr().find(kViewPassword), std::string::npos);
}

// Starts a server with its view on 127.0.0.1 (port: 0 a free one); its view's port, or 0.
int StartWithView(Process* p, const ScratchDir& dir, const std::string& db, int port = 0) {
  ProcessOptions o = Server(dir, {"--http", "127.0.0.1:" + std::to_string(port)});
  o.args[3] = dir.File(db);
  std::string error, line;
  if (!p->Start(o, &error)) {
    ADD_FAILURE() << error;
    return 0;
  }
  constexpr const char* kView = "tktest_server view http://127.0.0.1:";
  if (!p->WaitForLine(kView, Millis(20000), &line)) {
    ADD_FAILURE() << p->Stderr();
    return 0;
  }
  return std::atoi(line.c_str() + std::strlen(kView));
}

TEST(WebViewServerTest, ASecondServerOnAViewsPortRefusesAndSaysWhoHoldsIt) {
  ScratchDir dir;
  Process first;
  const int port = StartWithView(&first, dir, "first.db");
  ASSERT_GT(port, 0);
  Process second;
  std::string error;
  ASSERT_TRUE(second.Start(Server(dir, {"--http", "127.0.0.1:" + std::to_string(port)}), &error))
      << error;
  EXPECT_EQ(second.WaitForExit(Millis(20000)), 1);
  EXPECT_NE(second.Stderr().find("cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": Address already in use (held by tktest_server (pid " +
                                 std::to_string(first.pid()) + "))"),
            std::string::npos)
      << second.Stderr();
  EXPECT_NE(second.Stderr().find("--http HOST:0 picks a free one"), std::string::npos);
  EXPECT_EQ(second.Stdout().find("tktest_server view"), std::string::npos) << second.Stdout();
  // Every page still comes from the first server's database.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20);
  for (int i = 0; i < 4; ++i) {
    httplib::Result res = client.Get("/api/overview");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(first.Terminate(), 0);
}

TEST(WebViewServerTest, ASecondServerOnAStationPortRefusesAndSaysWhoHoldsIt) {
  ScratchDir dir;
  Process first;
  std::string error, line;
  ASSERT_TRUE(first.Start(Server(dir, {}), &error)) << error;
  ASSERT_TRUE(first.WaitForLine("tktest_server ready port=", Millis(20000), &line))
      << first.Stderr();
  const std::string port = line.substr(line.find('=') + 1);
  ProcessOptions o = Server(dir, {});
  o.args[1] = "127.0.0.1:" + port;
  o.args[3] = dir.File("second.db");
  Process second;
  ASSERT_TRUE(second.Start(o, &error)) << error;
  EXPECT_EQ(second.WaitForExit(Millis(20000)), 1);
  EXPECT_NE(second.Stderr().find("cannot listen on 127.0.0.1:" + port +
                                 ": Address already in use\ntktest_server: tktest_server (pid " +
                                 std::to_string(first.pid()) +
                                 ") listens there; stop it, or --listen HOST:0 picks a free port"),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(first.Terminate(), 0);
}

// The most memory the process has held, in kB (VmHWM).
long PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A good client's overview, from its own address.
int Overview(int port, const std::string& source = "127.0.0.1") {
  testing_support::RawHttpClient c;
  if (!c.Connect(port, source) ||
      !c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
    return 0;
  }
  return c.Status(20000);
}

TEST(WebViewServerTest, AHugeBodyOrHeaderFloodIsRefusedWithoutFillingTheServersMemory) {
  ScratchDir dir;
  Process server;
  const int port = StartWithView(&server, dir, "server.db");
  ASSERT_GT(port, 0);
  const long before = PeakKb(server.pid());
  ASSERT_GT(before, 0);
  constexpr long kBoundKb = 64 * 1024;  // far below the gigabyte and the 320 MB sent at it
  const std::string mb(1 << 20, 'b');

  // A GET announcing a gigabyte: refused before the body comes, which then cannot be sent.
  {
    testing_support::RawHttpClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n"));
    EXPECT_EQ(c.Status(), 413) << c.head();
    int sent_mb = 0;
    while (sent_mb < 1024 && c.Send(mb)) ++sent_mb;
    EXPECT_LT(sent_mb, 64) << "the server went on taking the body";
  }
  // 40 000 headers of 8 KB: 431 (or a closed connection) long before the last.
  {
    testing_support::RawHttpClient c;
    ASSERT_TRUE(c.Connect(port));
    const std::string header = "X-Flood: " + std::string(8192 - 11, 'h') + "\r\n";
    int sent = 0;
    bool open = c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    for (; open && sent < 40000; ++sent) open = c.Send(header);
    EXPECT_LT(sent, 40000);
    const int status = c.Status(5000);
    EXPECT_TRUE(status == 431 || status == 0) << c.head();
  }
  EXPECT_LT(PeakKb(server.pid()) - before, kBoundKb);
  EXPECT_EQ(Overview(port), 200);
  EXPECT_EQ(server.Terminate(), 0);
}

TEST(WebViewServerTest, IdleAndSlowConnectionsLeaveAGoodClientServed) {
  ScratchDir dir;
  Process server;
  const int port = StartWithView(&server, dir, "server.db");
  ASSERT_GT(port, 0);
  // 200 that send nothing, from ten addresses; 20 that send a header line each half second,
  // from two more.
  std::vector<std::unique_ptr<testing_support::RawHttpClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<testing_support::RawHttpClient>());
    ASSERT_TRUE(idle.back()->Connect(port, "127.0.1." + std::to_string(i % 10 + 1))) << i;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back([&, i] {
      // Each reconnects when cut, to keep the view under attack the whole time.
      while (!stop) {
        testing_support::RawHttpClient c;
        if (!c.Connect(port, "127.0.2." + std::to_string(i % 2 + 1))) break;
        bool open = c.Send("GET / HTTP/1.1\r\n");
        for (int n = 0; open && !stop && n < 60; ++n) {
          std::this_thread::sleep_for(Millis(500));
          open = c.Send("X-Slow: 1\r\n");
        }
      }
    });
  }
  std::this_thread::sleep_for(Millis(1000));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Overview(port), 200) << i;
    std::this_thread::sleep_for(Millis(300));
  }
  // Many from one address: those beyond its limit are closed at once; the others still wait.
  std::vector<std::unique_ptr<testing_support::RawHttpClient>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(std::make_unique<testing_support::RawHttpClient>());
    ASSERT_TRUE(crowd.back()->Connect(port, "127.0.3.1")) << i;
  }
  int closed = 0;
  for (auto& c : crowd) closed += c->Closed(200) ? 1 : 0;
  EXPECT_GE(closed, 8);
  EXPECT_LT(closed, 40);
  EXPECT_EQ(Overview(port), 200);
  // The idle ones are cut at the request's deadline.
  int still_open = 0;
  for (auto& c : idle) still_open += c->Closed(10000) ? 0 : 1;
  EXPECT_EQ(still_open, 0);
  stop = true;
  for (auto& t : slow) t.join();
  EXPECT_EQ(server.Terminate(), 0);
}

}  // namespace
}  // namespace z5::e2e
