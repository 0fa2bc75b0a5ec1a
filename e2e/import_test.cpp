// tktest_server import as a user runs it: the record a real station run left is stored in the
// server's database as the station's report, once however often it is imported, and a file
// that is not a record is named with the reason.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "testserver/store/database.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;

using ServerRun = FinishedRun;

ServerRun Server(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.path = BinPath("tktest_server");
  options.args = args;
  return RunToEnd(options, Millis(30000));
}

// One quick-check run against a provisioned simulated device, with no server: the record is
// what import is for.
std::string RecordOfAQuickRun(const ScratchDir& dir) {
  Process sim;
  ProcessOptions sim_options;
  sim_options.path = BinPath("z5sim");
  sim_options.args = {
      "--scenario", std::string(Z5_SOURCE_DIR) + "/sim/scenarios/provisioned_standard.json",
      "--usb",      "127.0.0.1:0",
      "--net-port", "0",
      "--timing",   "fast"};
  std::string error;
  if (!sim.Start(sim_options, &error)) {
    ADD_FAILURE() << error;
    return "";
  }
  std::string ready;
  if (!sim.WaitForLine(std::regex(R"(^z5sim ready usb=)"), Millis(10000), &ready)) {
    ADD_FAILURE() << sim.Stderr();
    return "";
  }
  std::smatch m;
  std::regex_search(ready, m, std::regex(R"(usb=(\S+))"));
  Process station;
  ProcessOptions options;
  options.path = BinPath("tktest_quick");
  options.working_dir = dir.path();
  options.env = {{"TKM_USB_ENDPOINT", m[1].str()}};
  options.unset_env = {"TKTEST_RECORD_DIR", "TKTEST_EXIT_STATUS", "TKM_TIMEOUT_MS",
                       "TKM_RECONNECT_MS", "TKTEST_SERVER"};
  if (!station.Start(options, &error) || !station.WaitForExit(Millis(60000))) {
    ADD_FAILURE() << error << station.Stdout();
    return "";
  }
  sim.Terminate();
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("runs"))) {
    return entry.path().string();
  }
  ADD_FAILURE() << "no record\n" << station.Stdout();
  return "";
}

TEST(ImportTest, AStationsRecordIsStoredOnce) {
  ScratchDir dir;
  const std::string record = RecordOfAQuickRun(dir);
  ASSERT_FALSE(record.empty());
  const std::string db = dir.File("server.db");
  {
    std::string error;
    ASSERT_NE(tktest::Database::Open(db, &error), nullptr) << error;
  }

  // The same file twice in one command, then once more.
  ServerRun first = Server({"import", record, record, "--db", db});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::regex_search(
      first.out, std::regex(": run [0-9a-f]{16} stored \\(qtest report of 470012346, 11 lines\\)\n"
                            ".*: run [0-9a-f]{16} is stored already; nothing changed\n")))
      << first.out;
  ServerRun again = Server({"import", record, "--db", db});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("is stored already; nothing changed"), std::string::npos) << again.out;

  std::string error;
  auto opened = tktest::Database::Open(db, &error);
  ASSERT_NE(opened, nullptr) << error;
  EXPECT_EQ(opened->CountRows("reports"), 1);
  EXPECT_EQ(opened->CountRows("imported_runs"), 1);
  opened.reset();

  ServerRun show = Server({"show", "470012346", "--db", db});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("Open Tarvik"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("Tarvik Z5 Found"), std::string::npos) << show.out;
}

TEST(ImportTest, WhatIsNotARecordIsNamedAndTheOthersAreStillStored) {
  ScratchDir dir;
  const std::string record = RecordOfAQuickRun(dir);
  ASSERT_FALSE(record.empty());
  const std::string db = dir.File("server.db");
  {
    std::string error;
    ASSERT_NE(tktest::Database::Open(db, &error), nullptr) << error;
  }
  ASSERT_TRUE(dir.Write("notes.json", "{\"schema\": \"z5-run-record\", \"schema_version\": 1}"));
  ServerRun run =
      Server({"import", dir.File("notes.json"), dir.File("missing.json"), record, "--db", db});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("notes.json: not imported: run_id: not 16 lower-case hexadecimal digits"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("missing.json: not imported: cannot open it: No such file or directory"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find(" stored (qtest report of 470012346"), std::string::npos) << run.out;

  ServerRun no_db = Server({"import", record, "--db", dir.File("typo.db")});
  EXPECT_EQ(no_db.status, 1);
  EXPECT_NE(no_db.err.find("no database at"), std::string::npos) << no_db.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("typo.db")));
  EXPECT_EQ(Server({"import", "--db", db}).status, 2);
}

}  // namespace
}  // namespace z5::e2e
