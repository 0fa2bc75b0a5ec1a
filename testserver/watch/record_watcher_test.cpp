// Records that reach the server on their own: every whole record of the watched directories is
// stored once per run id, on both stores and with several servers on one database; a file that
// is not a whole record is skipped, named in the log, and stored once it is whole; nothing in
// the directory is changed.
#include "testserver/watch/record_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testing/server_databases.h"

namespace tktest {
namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;
using WatchRows = std::vector<std::vector<std::string>>;

// A record complete enough to be stored, with one bench, jig and device for all tests, so two of
// them differ in nothing but the run id. Of its three measurements noise.r0 is null and is not
// stored, so each record adds two rows: the counts of 4, 40 and 2 * kRuns below rest on that.
nlohmann::json WatchedRecord(const std::string& run_id) {
  nlohmann::json r = nlohmann::json::parse(R"json({
    "schema": "z5-run-record", "schema_version": 1, "run_id": "",
    "program": {"name": "tktest_cal", "version": 1.06, "framework_version": 0.64,
                "title": "TKtestZ5 1.06", "device_library_version": 1.01},
    "station": {"profile": "calibration", "mask": "0x01810000"},
    "start": "2026-12-18T10:15:00Z", "end": "2026-12-18T10:15:41Z", "duration_s": 41,
    "device": {"opened": true, "serial": 470012346, "mac": null,
               "edition": "standard", "firmware_version": 0.931, "bootloader_version": 0.94},
    "jig": {"type": 3, "code": 1234},
    "rows": [
      {"position": 0, "name": "Open Tarvik", "status": "Passed", "status_code": 2,
       "message": "Tarvik Z5 Found", "start_ms": 0, "duration_ms": 3}
    ],
    "measurements": [{"row": "Open Tarvik", "position": 0, "name": "supply_volts",
                      "value": 5.01, "unit": "V", "low": 4.75, "high": 5.25},
                     {"row": "Open Tarvik", "position": 0, "name": "noise.r0",
                      "value": null},
                     {"row": "Open Tarvik", "position": 0, "name": "cal.gain",
                      "value": 1.002, "nominal": 1.0, "deviation": 0.002}],
    "measurements_dropped": 0,
    "verdict": "Passed", "overall_result": "** Passed **"
  })json");
  // The literal holds an empty id; the caller's id goes in after parsing, so the raw string needs
  // no formatting.
  r["run_id"] = run_id;
  return r;
}

// Every file of a directory with its bytes and time, to see that nothing changed.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> Snapshot(
    const std::string& dir) {
  // Keyed by file name, so two snapshots compare equal whatever order the directory lists its
  // files in. The write time is kept beside the bytes, since a file rewritten with the same text
  // would otherwise go unnoticed.
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files[e.path().filename().string()] = {text.str(), e.last_write_time()};
  }
  return files;
}

// Each test gets its own directory, a share inside it and a fresh database of the store under
// test. The share is a subdirectory so that a test can name a missing directory beside it, or move
// the share away and back within one file system.
class RecordWatcherTest : public ::testing::TestWithParam<ServerBackend> {
 protected:
  void SetUp() override {
    // Asked before anything is created, so a store that cannot be used here skips the test and
    // leaves no directory behind.
    const std::string unavailable = testing_support::ServerBackendUnavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tktest_record_watcher_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    records_ = dir_ + "/share";
    std::filesystem::create_directory(records_);
    std::string error;
    ASSERT_TRUE(database_.Create(GetParam(), dir_, "watch", &error)) << error;
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip or a failed mkdtemp, when dir_ is still empty. The
    // error_code form keeps a failed removal from throwing out of the test.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // bytes are written out before a scan that follows.
    std::ofstream(records_ + "/" + name, std::ios::binary) << text;
  }
  // Each call opens the same scratch database once more, which is how a test stands in for several
  // servers. A failure is recorded here and returns null, so callers assert on the result before
  // using it.
  std::unique_ptr<Database> OpenDb() {
    std::string error;
    auto db = Database::Open(database_.where(), &error);
    EXPECT_NE(db, nullptr) << error;
    return db;
  }
  // Reads the tables through the scratch database and not through the Database under test. Values
  // come back as text, an absent one as "", which the checks of nominal and low rely on.
  WatchRows Query(const std::string& sql) {
    WatchRows rows;
    std::string error;
    EXPECT_TRUE(database_.Query(sql, &rows, &error)) << sql << ": " << error;
    return rows;
  }

  std::string dir_;
  std::string records_;
  ScratchDatabase database_;
};

TEST_P(RecordWatcherTest, WholeRecordsAreStoredOnceAndOthersAreSkippedAndNamed) {
  const std::string a = WatchedRecord("00000000000000aa").dump(2);
  const std::string b = WatchedRecord("00000000000000bb").dump(2);
  Write("470012346_20261218T101500Z_00000000000000aa.json", a);
  // Half of an indented object lacks its closing brace, so this cannot parse as JSON until it is
  // written again.
  Write("470012346_20261218T101600Z_00000000000000bb.json", b.substr(0, b.size() / 2));
  // This holds a whole record, so nothing but its name can keep it out.
  Write("00000000000000cc.running", WatchedRecord("00000000000000cc").dump());
  Write("470012346_20261218T101700Z_00000000000000dd.json.tmp", "{");
  Write("notes.txt", "not a record");
  // Taken after the last write and before the first scan, so a difference later can come from the
  // watcher alone.
  const auto before = Snapshot(records_);

  auto db = OpenDb();
  ASSERT_NE(db, nullptr);
  std::vector<std::string> log;
  // The second directory does not exist: one that cannot be read must not keep the other from
  // being scanned. Start is not called, so the poll time plays no part and each scan happens where
  // the test asks for it.
  RecordWatcher watcher(db.get(), {records_, dir_ + "/missing"}, 50,
                        [&](const std::string& line) { log.push_back(line); });
  RecordScan scan = watcher.ScanOnce(1800000000);
  EXPECT_EQ(scan.stored, 1);
  EXPECT_EQ(scan.skipped, 0);
  EXPECT_EQ(scan.waiting, 1) << "a file that is not a record yet may still be being copied in";
  EXPECT_EQ(db->CountRows("imported_runs"), 1);
  std::string all;
  for (const std::string& line : log) all += line + "\n";
  // Waiting is silent: the half file is counted but not named at its first sight.
  EXPECT_EQ(all.find("00000000000000bb"), std::string::npos) << all;
  EXPECT_NE(all.find("00000000000000aa.json: run 00000000000000aa stored"), std::string::npos)
      << all;
  EXPECT_NE(all.find("cannot read the directory " + dir_ + "/missing"), std::string::npos) << all;
  EXPECT_EQ(all.find("00000000000000cc"), std::string::npos) << all;

  // Unchanged since the last poll, it is named with the reason.
  log.clear();
  scan = watcher.ScanOnce(1800000001);
  EXPECT_EQ(scan.skipped, 1);
  // One line and not two: the missing directory is in the same state as at the last poll, so it is
  // not said again.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("00000000000000bb.json: skipped, nothing of it stored: record: not JSON"),
            std::string::npos)
      << log[0];

  // Nothing new: nothing read, nothing said.
  log.clear();
  // The half file was handled by the scan before and has kept its size and time, so it is not
  // counted as skipped a second time.
  scan = watcher.ScanOnce(1800000001);
  EXPECT_EQ(scan.stored + scan.skipped + scan.already_stored, 0);
  EXPECT_TRUE(log.empty()) << log[0];
  EXPECT_EQ(Snapshot(records_), before) << "the watcher changed the directory";

  // The half-written file, once whole, is stored; a copy of a stored record is not again.
  Write("470012346_20261218T101600Z_00000000000000bb.json", b);
  // The same run id under another file name, which shows that the id and not the name decides what
  // is already stored.
  Write("copy.json", a);
  scan = watcher.ScanOnce(1800000002);
  EXPECT_EQ(scan.stored, 1);
  EXPECT_EQ(scan.already_stored, 1);
  EXPECT_EQ(db->CountRows("imported_runs"), 2);
  // No station reported these runs, so each stored record brings a report of its own. The test
  // with reported runs below expects the opposite.
  EXPECT_EQ(db->CountRows("reports"), 2);

  // The measurements with a number, with the run's bench, station (the directory), jig, day.
  const WatchRows m = Query(
      "SELECT name, unit, value, low, high, nominal, bench, station, jig, day, serial FROM "
      "measurements ORDER BY id");
  // Two records with two numbered measurements each; in id order the first two rows belong to the
  // record stored first.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0][0], "supply_volts");
  EXPECT_EQ(m[0][1], "V");
  // Compared as numbers, since the query gives text and the stores need not print a double alike.
  EXPECT_DOUBLE_EQ(std::stod(m[0][2]), 5.01);
  EXPECT_DOUBLE_EQ(std::stod(m[0][3]), 4.75);
  EXPECT_DOUBLE_EQ(std::stod(m[0][4]), 5.25);
  EXPECT_EQ(m[0][5], "");
  EXPECT_EQ(m[0][6], "tktest_cal");
  EXPECT_EQ(m[0][7], records_);
  // The jig is known by its code, 1234, not by its type, 3.
  EXPECT_EQ(m[0][8], "1234");
  EXPECT_EQ(m[0][9], "2026-12-18");
  EXPECT_EQ(m[0][10], "470012346");
  EXPECT_EQ(m[1][0], "cal.gain");
  // cal.gain has a nominal value and no limits, the reverse of supply_volts, so the two rows cover
  // both kinds of absent column.
  EXPECT_EQ(m[1][3], "");
  EXPECT_DOUBLE_EQ(std::stod(m[1][5]), 1.0);
  bool read_ok = false;
  const std::vector<StoredMeasurement> read = db->MeasurementsAfter(0, 10, &read_ok);
  ASSERT_TRUE(read_ok);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].jig, "1234");
  EXPECT_TRUE(read[0].high.has_value());
  EXPECT_FALSE(read[1].low.has_value());
  // The id given is exclusive: reading on from the second of four rows leaves two, so a reader can
  // page by passing the last id it got.
  EXPECT_EQ(db->MeasurementsAfter(read[1].id, 10, &read_ok).size(), 2u);
}

TEST_P(RecordWatcherTest, ServersWatchingOneShareStoreEachRecordOnce) {
  for (int i = 0; i < 20; ++i) {
    char id[20];
    // Ids run from 0x100 to 0x113, padded to 16 hex digits; with the terminator that takes 17 of
    // the 20 bytes.
    std::snprintf(id, sizeof id, "%016x", 0x100 + i);
    Write(std::string("470012346_20261218T101500Z_") + id + ".json", WatchedRecord(id).dump());
  }
  constexpr int kServers = 3;
  std::vector<std::unique_ptr<Database>> dbs;
  // Declared after the databases and so destroyed before them, as each watcher holds a plain
  // pointer to its database.
  std::vector<std::unique_ptr<RecordWatcher>> watchers;
  for (int i = 0; i < kServers; ++i) {
    dbs.push_back(OpenDb());
    ASSERT_NE(dbs.back(), nullptr);
    watchers.push_back(std::make_unique<RecordWatcher>(
        dbs.back().get(), std::vector<std::string>{records_}, 50, [](const std::string&) {}));
  }
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them; no lock is needed.
  std::vector<RecordScan> scans(kServers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i) {
    // i is captured by value because the loop goes on changing it. The rest may be taken by
    // reference, as the threads are joined before it goes out of scope.
    threads.emplace_back([&, i] { scans[i] = watchers[i]->ScanOnce(1800000000); });
  }
  for (auto& t : threads) t.join();
  // A record the database refused while another server wrote is tried again next poll.
  for (int i = 0; i < kServers; ++i) {
    const RecordScan again = watchers[i]->ScanOnce(1800000001);
    // Adding stored alone keeps the sum honest: a record another server took counts as already
    // stored, so a total of 20 means none was stored twice and none was missed.
    scans[i].stored += again.stored;
  }
  int stored = 0;
  for (const RecordScan& s : scans) stored += s.stored;
  EXPECT_EQ(stored, 20) << "each record stored by exactly one server";
  EXPECT_EQ(dbs[0]->CountRows("imported_runs"), 20);
  EXPECT_EQ(dbs[0]->CountRows("reports"), 20);
  EXPECT_EQ(dbs[0]->CountRows("measurements"), 40);

  // The thread of a watcher stores what arrives later, by itself.
  watchers[0]->Start();
  Write("late.json", WatchedRecord("00000000000000ee").dump());
  // Waits at most 200 * 20 ms = 4 s, many polls of 50 ms, and leaves as soon as the record is in.
  // The thread may catch the file half written, which costs it a later poll and not the record.
  for (int i = 0; i < 200 && dbs[0]->CountRows("imported_runs") < 21; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  watchers[0]->Stop();
  EXPECT_EQ(dbs[0]->CountRows("imported_runs"), 21);
}

// A share that goes away on a live line: said once, again when the reason changes, and when it
// is back; what arrived meanwhile is stored then.
TEST_P(RecordWatcherTest, AnUnreachableDirectoryIsSaidOnceAndAgainWhenItChanges) {
  auto db = OpenDb();
  ASSERT_NE(db, nullptr);
  std::vector<std::string> log;
  RecordWatcher watcher(db.get(), {records_}, 50,
                        [&](const std::string& line) { log.push_back(line); });
  const std::string away = dir_ + "/away";
  namespace fs = std::filesystem;
  // One change to the share followed by one scan. The steps build on each other, so their order
  // matters: "still" steps change nothing and must stay silent.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string said;  // the one line this poll says, or "" for none
  };
  const Step steps[] = {
      {"readable", [] {}, ""},
      {"gone", [&] { fs::rename(records_, away); },
       "records: cannot read the directory " + records_ +
           ": No such file or directory; the server goes on and tries again every poll"},
      {"still gone", [] {}, ""},
      {"still gone", [] {}, ""},
      {"a file in its place", [&] { std::ofstream(records_) << "x"; },
       "records: cannot read the directory " + records_ + ": Not a directory;"},
      {"still a file", [] {}, ""},
      {"back, with a record written meanwhile",
       [&] {
         // The file is removed, the record written into the moved directory and the directory put
         // back between two scans, so the watcher sees just the finished state.
         fs::remove(records_);
         std::ofstream(away + "/470012346_20261218T101500Z_00000000000000ab.json")
             << WatchedRecord("00000000000000ab").dump();
         fs::rename(away, records_);
       },
       "records: the directory " + records_ + " can be read again; its records are stored"},
      {"still there", [] {}, ""},
  };
  int64_t now = 1800000000;
  for (const Step& step : steps) {
    step.change();
    log.clear();
    watcher.ScanOnce(now++);
    std::string all;
    for (const std::string& line : log) {
      // The poll that finds the share again also logs the stored record; lines that are not about
      // the directory's state are left out of the comparison.
      if (line.find("cannot read the directory") != std::string::npos ||
          line.find("can be read again") != std::string::npos) {
        all += line + "\n";
      }
    }
    if (step.said.empty()) {
      EXPECT_EQ(all, "") << step.what;
    } else {
      // rfind from position 0 tests for a prefix, so a step may give just the start of the line,
      // as "Not a directory;" does.
      EXPECT_EQ(all.rfind(step.said, 0), 0u) << step.what << ":\n" << all;
      EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << step.what << ":\n" << all;
    }
  }
  // The record written while the share was away was picked up by the poll that found it back.
  EXPECT_EQ(db->CountRows("imported_runs"), 1);
}

// A record copied onto the share while the watcher polls is stored once whole, and never named
// as a bad file on the way.
TEST_P(RecordWatcherTest, ARecordBeingCopiedInIsStoredWhenWholeWithoutAComplaint) {
  auto db = OpenDb();
  ASSERT_NE(db, nullptr);
  std::vector<std::string> log;
  RecordWatcher watcher(db.get(), {records_}, 50,
                        [&](const std::string& line) { log.push_back(line); });
  const std::string whole = WatchedRecord("00000000000000ac").dump(2);
  const std::string name = "470012346_20261218T101500Z_00000000000000ac.json";
  int64_t now = 1800000000;
  // Each part is longer than the one before, so the size differs at every poll and the file never
  // counts as settled. The third lacks just the last brace, the hardest case to tell from a whole
  // record.
  for (size_t part : {whole.size() / 4, whole.size() / 2, whole.size() - 1, whole.size()}) {
    Write(name, whole.substr(0, part));
    watcher.ScanOnce(now++);
  }
  EXPECT_EQ(db->CountRows("imported_runs"), 1);
  ASSERT_EQ(log.size(), 1u) << log[0];
  EXPECT_NE(log[0].find("run 00000000000000ac stored"), std::string::npos) << log[0];
}

// Records of runs whose station reported them, alike but for their times (the same board tested
// again and again with the same results), taken from one share by three servers at once: each
// is stored once, onto its own run's report, and no report is made of any.
TEST_P(RecordWatcherTest, ServersWatchingOneShareStoreEachReportedRunOntoItsReportOnce) {
  constexpr int kRuns = 12;
  constexpr int64_t kFirstEnd = 1797588941;  // 2026-12-18T10:15:41Z
  auto db = OpenDb();
  ASSERT_NE(db, nullptr);
  // All the runs are reported in this one session, so a second row in sessions would mean that a
  // record had made its own.
  int64_t session = 0;
  ASSERT_TRUE(
      db->StartSession("TKTestZ5 0.64 TKTJ:00001702", "10.0.0.9:40000", kFirstEnd - 100, &session));
  std::vector<int64_t> reports;
  for (int i = 0; i < kRuns; ++i) {
    char id[20];
    std::snprintf(id, sizeof id, "%016x", 0x200 + i);
    nlohmann::json r = WatchedRecord(id);
    // This row says that the station sent its results, which the records of the other tests do
    // not, so the run has a report for the record to be stored onto.
    r["rows"].push_back({{"position", 1},
                         {"name", "Report Test Results"},
                         {"status", "Passed"},
                         {"status_code", 2},
                         {"message", "Sent 1 results. "},
                         {"start_ms", 40000},
                         {"duration_ms", 12}});
    // Run i ends 10 minutes after run i-1; the server's clock is 3 minutes ahead.
    for (const auto& [field, at] : {std::make_pair("start", kFirstEnd + i * 600 - 41),
                                    std::make_pair("end", kFirstEnd + i * 600)}) {
      char text[32];
      const std::time_t t = static_cast<std::time_t>(at);
      std::tm tm{};
      // Run 1, for example, gets start 10:25:00Z and end 10:25:41Z, ten minutes after run 0.
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &tm));
      r[field] = text;
    }
    Write(std::string("470012346_") + std::to_string(i) + "_" + id + ".json", r.dump());
    // The text is the same for each run, so nothing but time tells the reports apart. A report
    // comes 180 s after its own run's end, while the one of the run before came 420 s ahead of
    // that end: the nearest is the right one, but not by a wide margin.
    ASSERT_TRUE(
        db->StoreReport(session, "test", 470012346, "Open Tarvik : Passed : Tarvik Z5 Found",
                        {"Open Tarvik : Passed : Tarvik Z5 Found"}, kFirstEnd + i * 600 + 180));
    reports.push_back(db->CountRows("reports"));  // ids from 1, one report per run
  }
  constexpr int kServers = 3;
  std::vector<std::unique_ptr<Database>> dbs;
  std::vector<std::unique_ptr<RecordWatcher>> watchers;
  for (int i = 0; i < kServers; ++i) {
    dbs.push_back(OpenDb());
    ASSERT_NE(dbs.back(), nullptr);
    watchers.push_back(std::make_unique<RecordWatcher>(
        dbs.back().get(), std::vector<std::string>{records_}, 50, [](const std::string&) {}));
  }
  std::vector<RecordScan> scans(kServers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i) {
    threads.emplace_back([&, i] { scans[i] = watchers[i]->ScanOnce(1800000000); });
  }
  for (auto& t : threads) t.join();
  // The second pass runs one watcher after another, so a record refused during the race gets a try
  // without competition.
  for (int i = 0; i < kServers; ++i) scans[i].stored += watchers[i]->ScanOnce(1800000001).stored;
  int stored = 0;
  for (const RecordScan& s : scans) stored += s.stored;
  EXPECT_EQ(stored, kRuns) << "each record stored by exactly one server";
  EXPECT_EQ(db->CountRows("reports"), kRuns) << "no report made of a record of a reported run";
  EXPECT_EQ(db->CountRows("sessions"), 1);
  EXPECT_EQ(db->CountRows("imported_runs"), kRuns);
  // One attached run per record, none of them joined twice.
  EXPECT_EQ(db->CountRows("attached_runs"), kRuns);
  EXPECT_EQ(db->CountRows("run_times"), kRuns);
  EXPECT_EQ(db->CountRows("measurements"), 2 * kRuns);
  for (int i = 0; i < kRuns; ++i) {
    char id[20];
    std::snprintf(id, sizeof id, "%016x", 0x200 + i);
    const WatchRows linked =
        Query(std::string("SELECT report FROM imported_runs WHERE run_id = '") + id + "'");
    ASSERT_EQ(linked.size(), 1u) << id;
    // The counts above would also hold if two records had swapped reports; this looks at each pair
    // by its run id.
    EXPECT_EQ(linked[0][0], std::to_string(reports[static_cast<size_t>(i)])) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordWatcherTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           // The store's name becomes the end of each test's name, so a failure
                           // says which store it was.
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
