// The station's server link against the real test server over loopback: the two sides have
// their own parsers, so this is where a disagreement between them shows.

#include "server/server_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testserver/protocol/server.h"
#include "testserver/store/database.h"

namespace {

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
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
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
  EXPECT_EQ(z5::ReportQuickResults(nullptr, 0, &link_, serial), 0);
  std::vector<std::string> names;
  z5::CalPointItem points[z5::kCalPointCount];
  for (int i = 0; i < z5::kCalPointCount; ++i) names.push_back("Cal" + std::to_string(i));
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
  uint64_t serial = 7;
  // The server closed the connection after the wrong password.
  EXPECT_NE(z5::RequestSerial(&link_, &serial), 0);
  EXPECT_EQ(serial, 7u);
  EXPECT_EQ(z5::RequestSerial(&link_, &serial), z5::kServerNoSocket);
  EXPECT_EQ(db_->CountRows("serials"), 0);
}

TEST_F(StationAgainstServerTest, NoListenerIsAConnectFailure) {
  setenv("TKTEST_SERVER", "127.0.0.1:1", 1);
  EXPECT_EQ(z5::ServerLogin(&link_, "TKTestZ5", 0.64, 0x1702, 0xC0DE), z5::kServerNoSocket);
}

}  // namespace
