// The station's server link against the real test server over loopback: the two sides have
// their own parsers, so this is where a disagreement between them shows.

#include "server/server_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/test_status.h"
#include "e2e/loopback_relay.h"
#include "sim/firmware_image_writer.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "testserver/protocol/server.h"
#include "testserver/store/database.h"

namespace {

// Runs the station's link functions and its test sequencer against a server listening on loopback,
// then checks the replies and what the database holds. SetUp opens a fresh database, starts the
// server on it and publishes the server's address through the environment, so each test begins
// with nothing stored. The link tests share one link, which has to log in before it can request
// serials or send reports. The last test uses a bench instead, whose simulated connection is
// relayed to the same server, and compares the stored rows with the sequencer's summary.
class StationAgainstServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tktest_link_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    db_ = tktest::Database::Open(dir_ + "/server.db", &error);
    ASSERT_NE(db_, nullptr) << error;
    tktest::ServerConfig config;
    config.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so the real number is known only after Start and
    // has to be read from port().
    config.port = 0;
    config.password = 0xC0DE;
    config.log = [](const std::string&) {};
    server_ = std::make_unique<tktest::Server>(config, db_.get());
    ASSERT_TRUE(server_->Start(&error)) << error;
    setenv("TKTEST_SERVER", ("127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    setenv("TKTEST_SERVER_TIMEOUT_MS", "5000", 1);
  }
  void TearDown() override {
    unsetenv("TKTEST_SERVER");
    unsetenv("TKTEST_SERVER_TIMEOUT_MS");
    link_.DropSocket();
    // TearDown also runs when an assertion in SetUp failed, so the server may not exist yet.
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  // The server keeps a raw pointer to this database. Members are destroyed in reverse order, so
  // declaring the database first makes it outlive the server.
  std::unique_ptr<tktest::Database> db_;
  std::unique_ptr<tktest::Server> server_;
  z5::ServerLink link_;
};

TEST_F(StationAgainstServerTest, AWholeSessionIsUnderstoodAndStored) {
  ASSERT_EQ(z5::ServerLogin(&link_, "TKTestZ5", 0.64, 0x1702, 0xC0DE), 0);
  uint64_t serial = 0;
  ASSERT_EQ(z5::RequestSerial(&link_, &serial), 0);
  EXPECT_EQ(serial, 470010002u);
  uint64_t mac = 0;
  ASSERT_EQ(z5::RequestMac(&link_, &mac), 0);
  EXPECT_EQ(mac, 0x025A35002001u);
  const char* lines[] = {"Open Tarvik : Passed : ",
                         "Serial Number : Passed : New Serial: 470010002"};
  EXPECT_EQ(z5::ReportResults(lines, 2, &link_, serial), 0);
  // A report with no lines is still accepted and stored, which is why two reports are counted
  // below.
  EXPECT_EQ(z5::ReportQuickResults(nullptr, 0, &link_, serial), 0);
  std::vector<std::string> names;
  z5::CalPointItem points[z5::kCalPointCount];
  for (int i = 0; i < z5::kCalPointCount; ++i) names.push_back("Cal" + std::to_string(i));
  // Sevenths have no exact binary or decimal form, so the stored text shows how many digits
  // survive: point 40 is -40 / 7, expected as -5.714285714.
  for (int i = 0; i < z5::kCalPointCount; ++i) points[i] = {names[i].c_str(), -i / 7.0};
  EXPECT_EQ(z5::ReportCalPoints(points, &link_, serial), 0);

  std::string text;
  ASSERT_TRUE(db_->Describe(470010002, &text));
  EXPECT_NE(text.find("Serial Number               Passed      New Serial: 470010002\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    40  Cal40               -5.714285714\n"), std::string::npos) << text;
  EXPECT_EQ(db_->CountRows("reports"), 2);
}

TEST_F(StationAgainstServerTest, RefusalsReachTheStationAsTheirCodes) {
  EXPECT_EQ(z5::ServerLogin(&link_, "TKTestZ5", 0.64, 0x1702, 0xBAD), 403);
  // The 7 is a marker: a failed request must leave the caller's value untouched.
  uint64_t serial = 7;
  // The server closed the connection after the wrong password.
  EXPECT_NE(z5::RequestSerial(&link_, &serial), 0);
  EXPECT_EQ(serial, 7u);
  // The failed request above made the link give up its socket, so this one reports that there is
  // none.
  EXPECT_EQ(z5::RequestSerial(&link_, &serial), z5::kServerNoSocket);
  EXPECT_EQ(db_->CountRows("serials"), 0);
}

TEST_F(StationAgainstServerTest, NoListenerIsAConnectFailure) {
  // Replaces the address set by SetUp before the login reads it; the fixture's own server keeps
  // running but is not contacted.
  setenv("TKTEST_SERVER", "127.0.0.1:1", 1);
  EXPECT_EQ(z5::ServerLogin(&link_, "TKTestZ5", 0.64, 0x1702, 0xC0DE), z5::kServerNoSocket);
}

// A device name is text the device supplies: one holding ";" and "}" must not add a row to
// what the server stores, nor split or end one. The final bench reads the name into the row
// "Device Name" and sends every summary line but its own.
TEST_F(StationAgainstServerTest, ADeviceNameCannotAddOrSplitAStoredRow) {
  sim::Scenario scenario = z5test::Bench::ScenarioFile("provisioned_standard");
  // Unescaped, the ";" would begin a second row and the "}" would end the report body early.
  scenario.name = "My_Z5_2346;Forged Row : Passed : ok}";
  z5test::Bench bench(scenario);
  const int port = server_->port();
  // The bench's connection to port 5001 is handed to a relay that leads to the port the real
  // server was given.
  bench.env().Listen("127.0.0.1", 5001,
                     [port] { return std::make_unique<z5::e2e::LoopbackRelay>(port); });
  bench.env().SetSetting("TKTEST_SERVER_PASSWORD", "C0DE");
  bench.env().AddFile(
      "TKTestZ5.cfg",
      "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:127.0.0.3\nWireless_SubNet:255.0.0.0\n"
      "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\nEthernet_DHCP:0\n");
  sim::ImageSpec recovery;
  recovery.version = 1.01f;
  recovery.second_version = 1.01f;
  bench.env().AddFile("Z5recovery_10100.bin", sim::BuildImageFile(recovery));
  bench.env().AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(1000));

  z5::TestSequencer s(z5::kFinalProfile);
  s.RunTests();
  const z5::TestContext& ctx = s.context();
  const z5::TestEntry& report = s.entry(ctx.TestCount - 1);
  ASSERT_STREQ(report.name, "Report Test Results");
  ASSERT_EQ(report.status, z5::kPassed) << report.details;
  // What the server must hold: one row per summary line, with ";" as "," and "}" as ")" (a
  // message of the station's own holds a ";" too: "RTC not present; Pro only").
  std::vector<std::string> sent;
  // Stops before the last entry, the report itself, because its own line is not among those sent.
  for (int i = 0; i < ctx.TestCount - 1 && ctx.SummaryLine[i] != nullptr; ++i) {
    std::string line = ctx.SummaryLine[i];
    for (char& c : line) c = c == ';' ? ',' : c == '}' ? ')' : c;
    sent.push_back(line);
  }
  ASSERT_EQ(std::count(sent.begin(), sent.end(),
                       "Device Name : Passed : Name: My_Z5_2346,Forged Row : Passed : ok)"),
            1)
      << "the device's name is not in its row";
  EXPECT_EQ(std::string(report.details), "Sent " + std::to_string(sent.size()) + " results. ");

  bool ok = false;
  // The limit of 10 leaves room for a second report to show up, so the size check below can catch
  // a duplicate.
  const std::vector<tktest::StoredReport> stored = db_->ReportsOfDevice(470012346, 10, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "qtest");
  EXPECT_EQ(stored[0].lines, sent);
  EXPECT_EQ(std::count(stored[0].lines.begin(), stored[0].lines.end(), "Forged Row : Passed : ok"),
            0);
  // Counts the whole table, so a stray row stored under another device would also be noticed.
  EXPECT_EQ(db_->CountRows("report_lines"), static_cast<int64_t>(sent.size()));
}

}  // namespace
