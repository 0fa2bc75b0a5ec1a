// tktest_server as a real process: readiness, a kill -9 in the middle of an allocation storm
// followed by a restart, "show", and refusing to start without a password.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "testserver/protocol/client.h"
#include "testserver/store/database.h"

namespace {

// Runs the server as a separate process and checks it from outside, through its protocol, output,
// exit status and database file. The fixture builds the command line, starts the server on a port
// chosen by the system and learns that port from the readiness line. Every process a test starts
// uses the same database path, so stored values carry over from a killed server to its successor
// and to the "show" command. Clients must log in before they make requests.
constexpr uint32_t kServerPassword = 0x5EC2E7;

using z5::e2e::BinPath;
using z5::e2e::Process;
using z5::e2e::ProcessOptions;
using Millis = std::chrono::milliseconds;

class ServerProcessTest : public ::testing::Test {
 protected:
  // Removes any password inherited from the environment, so a server started with these options
  // has only what the caller adds through extra or env.
  ProcessOptions ServerOptions(std::vector<std::string> extra = {}) {
    ProcessOptions o;
    o.path = BinPath("tktest_server");
    o.args = {"--listen", "127.0.0.1:0", "--db", db_path_};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.unset_env = {"TKTEST_SERVER_PASSWORD"};
    return o;
  }
  // Starts the server and waits for its readiness line; its port goes to *port.
  std::unique_ptr<Process> StartServer(int* port, ProcessOptions options) {
    auto p = std::make_unique<Process>();
    std::string error;
    EXPECT_TRUE(p->Start(options, &error)) << error;
    std::string line;
    EXPECT_TRUE(p->WaitForLine("tktest_server ready port=", Millis(10000), &line)) << p->Stderr();
    *port = std::atoi(line.c_str() + std::strlen("tktest_server ready port="));
    // atoi yields 0 when no digits follow the prefix, so a missing or unreadable port fails here.
    EXPECT_GT(*port, 0);
    return p;
  }
  std::unique_ptr<Process> StartServer(int* port) {
    ProcessOptions o = ServerOptions();
    char password[16];
    // A 32-bit value needs at most 8 hex digits, so 16 bytes leave ample room for the terminator.
    std::snprintf(password, sizeof(password), "%X", kServerPassword);
    o.env = {{"TKTEST_SERVER_PASSWORD", password}};
    return StartServer(port, o);
  }
  // Runs "show" as its own process on the fixture's database, which a server may have open at the
  // same time. A status of -1 means it did not exit within ten seconds.
  std::string Show(const std::string& serial, int* status) {
    Process p;
    std::string error;
    ProcessOptions o;
    o.path = BinPath("tktest_server");
    o.args = {"show", serial, "--db", db_path_};
    EXPECT_TRUE(p.Start(o, &error)) << error;
    *status = p.WaitForExit(Millis(10000)).value_or(-1);
    return p.Stdout();
  }

  z5::e2e::ScratchDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string db_path_ = dir_.File("server.db");
};

TEST_F(ServerProcessTest, NoValueIsHandedOutTwiceAcrossAKillAndARestart) {
  int port = 0;
  auto server = StartServer(&port);
  std::mutex mu;
  std::vector<uint64_t> received;
  std::atomic<bool> stop{false};
  std::vector<std::thread> stations;
  for (int s = 0; s < 8; ++s) {
    stations.emplace_back([&] {
      tktest::StationClient c;
      if (!c.Connect("127.0.0.1", port) ||
          c.Request(tktest::StationClient::LoginLine(kServerPassword)) != "200") {
        return;
      }
      while (!stop) {
        std::string reply = c.Request("serial");
        // rfind at position 0 is a prefix test. The six characters "200 0x" are then cut off, so
        // "200 0x1c03c892" is parsed as 470010002.
        if (reply.rfind("200 0x", 0) != 0) return;  // the server is gone
        // The lock is taken only after the reply has arrived, so the stations' requests can
        // overlap on the server.
        std::lock_guard<std::mutex> lock(mu);
        received.push_back(std::stoull(reply.substr(6), nullptr, 16));
      }
    });
  }
  // Kill it in the middle of the storm.
  for (int waited = 0; waited < 20000; waited += 5) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Ends the wait at 300 serials; otherwise it gives up after 4000 sleeps of 5 ms, about 20
      // seconds.
      if (received.size() >= 300) break;
    }
    usleep(5000);
  }
  kill(server->pid(), SIGKILL);
  EXPECT_EQ(server->WaitForExit(Millis(10000)), 128 + SIGKILL);
  stop = true;
  // The threads hold port and received by reference. They must all have ended before received is
  // copied without the lock and before the restart writes a new port.
  for (auto& t : stations) t.join();
  const std::vector<uint64_t> before = received;
  ASSERT_GE(before.size(), 300u);

  server = StartServer(&port);
  tktest::StationClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  ASSERT_EQ(c.Request(tktest::StationClient::LoginLine(kServerPassword)), "200");
  std::vector<uint64_t> after;
  for (int i = 0; i < 20; ++i) {
    std::string reply = c.Request("serial");
    ASSERT_EQ(reply.rfind("200 0x", 0), 0u) << reply;
    after.push_back(std::stoull(reply.substr(6), nullptr, 16));
  }
  EXPECT_EQ(server->Terminate(), 0);

  std::set<uint64_t> all(before.begin(), before.end());
  // The set drops duplicates, so a smaller size than the list means some serial was received
  // twice.
  EXPECT_EQ(all.size(), before.size()) << "a serial was handed out twice before the kill";
  const uint64_t highest_before = *all.rbegin();
  for (uint64_t v : after) {
    EXPECT_TRUE(all.insert(v).second) << v << " handed out again after the restart";
    // The restarted server must continue above the highest serial received, not merely avoid the
    // used ones.
    EXPECT_GT(v, highest_before);
  }
  // Every value a station received was committed.
  std::string error;
  auto db = tktest::Database::Open(db_path_, &error);
  ASSERT_NE(db, nullptr) << error;
  std::vector<uint64_t> stored = db->AllocatedValues("serials");
  std::set<uint64_t> stored_set(stored.begin(), stored.end());
  // Checked in one direction only: the kill can strike after a serial is committed but before its
  // reply arrives, so the database may hold more than the stations saw.
  for (uint64_t v : all) EXPECT_EQ(stored_set.count(v), 1u) << v;
  EXPECT_GE(*all.begin(), 470010002u);
}

TEST_F(ServerProcessTest, ShowPrintsWhatTheServerHoldsForADevice) {
  int port = 0;
  auto server = StartServer(&port);
  {
    tktest::StationClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_EQ(c.Request(tktest::StationClient::LoginLine(kServerPassword)), "200");
    ASSERT_EQ(c.Request("serial"), "200 0x1c03c892");
    ASSERT_EQ(c.Request("mac"), "200 0x025a35002001");
    // The ";" separates the rows, so the MAC line becomes row 2 in the text checked below.
    ASSERT_EQ(c.Request("test 0x000000001c03c892 {Serial Number : Passed : New Serial: "
                        "470010002;Ethernet MAC : Passed : MAC Written: 02.5A.35.00.20.01}"),
              "200");
  }
  int status = -1;
  const std::string text = Show("470010002", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("Device 470010002 (0x000000001c03c892)"), std::string::npos) << text;
  EXPECT_NE(text.find("handed out"), std::string::npos) << text;
  EXPECT_NE(text.find("02:5A:35:00:20:01"), std::string::npos) << text;
  EXPECT_NE(
      text.find("     2  Ethernet MAC                Passed      MAC Written: 02.5A.35.00.20.01"),
      std::string::npos)
      << text;
  // The serial can also be given in hex: 0x1c03c8ff is 470010111, 109 above the one handed out.
  // Holding nothing for it is still status 0.
  const std::string nothing = Show("0x1c03c8ff", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(nothing.find("holds nothing for device 470010111"), std::string::npos) << nothing;
  // A database that holds nothing for the serial may be the wrong one: it is named.
  EXPECT_NE(nothing.find("(Is the SQLite database " + db_path_ + " the server's database?"),
            std::string::npos)
      << nothing;
}

TEST_F(ServerProcessTest, ShowWithoutADatabaseSaysSoAndCreatesNone) {
  int status = -1;
  EXPECT_EQ(Show("470010002", &status), "");
  EXPECT_EQ(status, 1);
  // SQLite by default creates a missing file when opening it, so a lookup could otherwise leave an
  // empty database behind.
  EXPECT_FALSE(std::filesystem::exists(db_path_));
}

TEST_F(ServerProcessTest, RefusesToStartWithoutAPassword) {
  Process server;
  std::string error;
  ASSERT_TRUE(server.Start(ServerOptions(), &error)) << error;
  EXPECT_EQ(server.WaitForExit(Millis(10000)), 2);
  EXPECT_EQ(server.Stdout().find("ready"), std::string::npos);
  EXPECT_NE(server.Stderr().find("no password"), std::string::npos) << server.Stderr();
}

TEST_F(ServerProcessTest, ReadsThePasswordFromAFile) {
  // The prefix, leading zeros and newline must not matter: the login below uses the same number
  // without them.
  ASSERT_TRUE(dir_.Write("password", "0x00ABCDEF\n"));
  int port = 0;
  auto server = StartServer(&port, ServerOptions({"--password-file", dir_.File("password")}));
  tktest::StationClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  EXPECT_EQ(c.Request(tktest::StationClient::LoginLine(0xABCDEF)), "200");
  EXPECT_EQ(server->Terminate(), 0);
  // Checked after the server has exited, so its log from startup through login to shutdown is
  // covered.
  EXPECT_EQ(server->Stderr().find("ABCDEF"), std::string::npos);
}

}  // namespace
