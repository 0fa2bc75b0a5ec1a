// tktest_server's --http and --http-password-file as a process: the view is refused on an
// address beyond loopback without a password, asks for the password there (HTTP Basic), and
// never prints it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/process.h"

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

}  // namespace
}  // namespace z5::e2e
