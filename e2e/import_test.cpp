// tktest_server import as a user runs it: the record a real station run left is stored in the
// server's database as the station's report, once however often it is imported, and a file
// that is not a record is named with the reason.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "testserver/store/database.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;

using ServerRun = FinishedRun;

// Runs tktest_server to its end under a 30 s limit and returns its status and both outputs. That
// suits the commands that finish by themselves, import and show; the tests of a server that keeps
// running start a Process of their own.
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
  // Port 0 lets the system pick a free port, so the USB endpoint is known only from the ready line
  // the simulator prints.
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
  // The station works in the scratch directory, so the runs folder read below belongs to this test
  // alone.
  options.working_dir = dir.path();
  options.env = {{"TKM_USB_ENDPOINT", m[1].str()}};
  // Cleared so that values set in the shell that runs the tests cannot reach the station and
  // change where its record goes or how the run behaves.
  options.unset_env = {"TKTEST_RECORD_DIR", "TKTEST_EXIT_STATUS", "TKM_TIMEOUT_MS",
                       "TKM_RECONNECT_MS", "TKTEST_SERVER"};
  // A timeout leaves error untouched, as WaitForExit is not given it, so the station's output is
  // printed as well.
  if (!station.Start(options, &error) || !station.WaitForExit(Millis(60000))) {
    ADD_FAILURE() << error << station.Stdout();
    return "";
  }
  sim.Terminate();
  // One run in a fresh directory, so the first entry is taken as its record. An empty folder falls
  // through to the failure below, and the empty path returned there is what callers assert
  // against.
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
    // Import does not create a database, as the typo.db case in the next test shows, so Open makes
    // it here. The result is a temporary and is gone before the server process uses the file.
    std::string error;
    ASSERT_NE(tktest::Database::Open(db, &error), nullptr) << error;
  }

  // The same file twice in one command, then once more.
  ServerRun first = Server({"import", record, record, "--db", db});
  EXPECT_EQ(first.status, 0) << first.err;
  // A dot does not match a newline in this regex syntax, so the "stored" line and the "stored
  // already" line must directly follow each other, in the order the paths were given.
  EXPECT_TRUE(std::regex_search(
      first.out, std::regex(": run [0-9a-f]{16} stored \\(qtest report of 470012346, 11 lines\\)\n"
                            ".*: run [0-9a-f]{16} is stored already; nothing changed\n")))
      << first.out;
  // A new process knows nothing of the first command, so finding the run again must rest on what
  // the database holds. A duplicate is no error: the status stays 0.
  ServerRun again = Server({"import", record, "--db", db});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("is stored already; nothing changed"), std::string::npos) << again.out;

  std::string error;
  auto opened = tktest::Database::Open(db, &error);
  ASSERT_NE(opened, nullptr) << error;
  // Three imports of one record in two commands leave a single row in each table.
  EXPECT_EQ(opened->CountRows("reports"), 1);
  EXPECT_EQ(opened->CountRows("imported_runs"), 1);
  // Lets go of the database before the show command opens the same file.
  opened.reset();

  ServerRun show = Server({"show", "470012346", "--db", db});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("Open Tarvik"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("Tarvik Z5 Found"), std::string::npos) << show.out;
}

// One command gets a bad file, an absent one and a good one. It must give a reason for each of the
// first two on standard error, still store the third, and end with status 1.
TEST(ImportTest, WhatIsNotARecordIsNamedAndTheOthersAreStillStored) {
  ScratchDir dir;
  const std::string record = RecordOfAQuickRun(dir);
  ASSERT_FALSE(record.empty());
  const std::string db = dir.File("server.db");
  {
    std::string error;
    ASSERT_NE(tktest::Database::Open(db, &error), nullptr) << error;
  }
  // Schema and version are as expected, so the refusal is about the next thing lacking, the
  // run_id.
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
  // The good record comes last on the command line, so its being stored shows that import carries
  // on after a file it refused.
  EXPECT_NE(run.out.find(" stored (qtest report of 470012346"), std::string::npos) << run.out;

  // The file of a run still going (or killed) is named for what it is, by its name or, renamed,
  // by what it holds.
  ASSERT_TRUE(dir.Write("00000000000000ab.running", "{}"));
  // This file lacks a run_id just as notes.json does, yet the message expected below is about the
  // verdict: a running record has to be recognised before the run_id is checked.
  ASSERT_TRUE(dir.Write("renamed.json",
                        "{\"schema\": \"z5-run-record\", \"schema_version\": 1, "
                        "\"verdict\": \"Running\"}"));
  ServerRun running = Server(
      {"import", dir.File("00000000000000ab.running"), dir.File("renamed.json"), "--db", db});
  EXPECT_EQ(running.status, 1);
  EXPECT_NE(running.err.find("00000000000000ab.running: not imported: the record of a run still "
                             "going, or of one killed before its end; a finished run's record is "
                             "the <serial>_<start>_<run id>.json beside it\n"),
            std::string::npos)
      << running.err;
  EXPECT_NE(running.err.find("renamed.json: not imported: verdict: Running: the record of a run "
                             "still going"),
            std::string::npos)
      << running.err;

  // A mistyped --db must end in an error and leave no new file behind; otherwise reports would
  // land in a database nobody looks at.
  ServerRun no_db = Server({"import", record, "--db", dir.File("typo.db")});
  EXPECT_EQ(no_db.status, 1);
  EXPECT_NE(no_db.err.find("no database at"), std::string::npos) << no_db.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("typo.db")));
  // Status 2 is for a command with nothing to import, as against 1 for files or a database that
  // could not be used.
  EXPECT_EQ(Server({"import", "--db", db}).status, 2);
}

// Waits until the server's log (standard error) holds text.
bool LogHas(Process& server, const std::string& text, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (server.Stderr().find(text) == std::string::npos) {
    // When time is up or Pump returns false, the log is searched once more, because the last Pump
    // may have brought the text.
    if (std::chrono::steady_clock::now() >= deadline || !server.Pump(Millis(50))) {
      return server.Stderr().find(text) != std::string::npos;
    }
  }
  return true;
}

// A watched share that goes away on a live line (unmounted, the network down) is said once, not
// on every poll, while the server goes on; once it is back, what arrived meanwhile is stored.
TEST(ImportTest, AWatchedShareThatGoesAwayIsSaidOnceAndTheServerGoesOn) {
  ScratchDir dir;
  const std::string record = RecordOfAQuickRun(dir);
  ASSERT_FALSE(record.empty());
  const std::string share = dir.File("share");
  const std::string away = dir.File("share.away");
  ASSERT_TRUE(std::filesystem::create_directory(share));
  Process server;
  ProcessOptions options;
  options.path = BinPath("tktest_server");
  // Polling every 20 ms makes the 500 ms sleep below long enough for a repeated message to show
  // up.
  options.args = {"--listen", "127.0.0.1:0",       "--db", dir.File("server.db"), "--records",
                  share,      "--records-poll-ms", "20"};
  options.env = {{"TKTEST_SERVER_PASSWORD", "ab"}};
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
  ASSERT_TRUE(server.WaitForLine("tktest_server ready port=", Millis(10000))) << server.Stderr();

  // Renaming takes the whole folder away in one step with its contents kept, and the same path can
  // come back later.
  std::filesystem::rename(share, away);
  ASSERT_TRUE(LogHas(server, "cannot read the directory " + share, Millis(10000)))
      << server.Stderr();
  std::this_thread::sleep_for(Millis(500));  // some 25 polls
  server.Pump();
  // The record is copied while the server cannot see the folder, so the rename back shows it a
  // complete file. Its being stored then proves that polling resumed.
  std::filesystem::copy_file(record,
                             away + "/" + std::filesystem::path(record).filename().string());
  std::filesystem::rename(away, share);
  ASSERT_TRUE(LogHas(server, "stored (qtest report of 470012346", Millis(10000)))
      << server.Stderr();
  EXPECT_TRUE(server.running());
  const std::string log = server.Stderr();
  size_t said = 0;
  // Counts the message by searching on from one character past each match. A server that
  // complained on each poll would reach about 25 here instead of 1.
  for (size_t at = log.find("cannot read the directory"); at != std::string::npos;
       at = log.find("cannot read the directory", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << log;
  EXPECT_NE(log.find("records: the directory " + share + " can be read again"), std::string::npos)
      << log;
  EXPECT_EQ(server.Terminate(), 0) << server.Stderr();
}

// A share with a folder per station, given as one --records: records are read from the
// directory itself only, so the start says to give each folder instead of storing nothing.
TEST(ImportTest, AShareWithAFolderPerStationSaysToGiveEachFolder) {
  ScratchDir dir;
  ASSERT_TRUE(std::filesystem::create_directories(dir.File("share/line1")));
  ASSERT_TRUE(std::filesystem::create_directories(dir.File("share/line2")));
  ASSERT_TRUE(std::filesystem::create_directories(dir.File("share/old")));
  // The names have the form of a finished run's record while the content is only "{}", so the
  // advice must come without a valid record inside.
  ASSERT_TRUE(dir.Write("share/line1/470012346_20261218T101500Z_00000000000000aa.json", "{}"));
  ASSERT_TRUE(dir.Write("share/line2/470012347_20261218T101500Z_00000000000000ab.json", "{}"));
  // Neither this file nor the empty folder old may appear in the advice, which names line1 and
  // line2 alone.
  ASSERT_TRUE(dir.Write("share/notes.txt", "the stations write into their own folders"));
  Process server;
  ProcessOptions options;
  options.path = BinPath("tktest_server");
  options.args = {"--listen",  "127.0.0.1:0",    "--db", dir.File("server.db"),
                  "--records", dir.File("share")};
  options.env = {{"TKTEST_SERVER_PASSWORD", "ab"}};
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
  ASSERT_TRUE(server.WaitForLine("tktest_server ready port=", Millis(10000))) << server.Stderr();
  const std::string share = dir.File("share");
  // The text is matched up to its newline, so a further folder added at the end would fail the
  // test.
  EXPECT_TRUE(LogHas(server,
                     "records: " + share + " holds no record of its own, but its folders " + share +
                         "/line1, " + share +
                         "/line2 do; records are read from the directory given only, not from "
                         "its folders: give each station's folder, --records " +
                         share + "/line1 --records " + share + "/line2\n",
                     Millis(10000)))
      << server.Stderr();
  EXPECT_EQ(server.Terminate(), 0) << server.Stderr();
}

}  // namespace
}  // namespace z5::e2e
