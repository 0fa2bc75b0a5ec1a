/*
 * Tests how a store's schema comes into being, both when several servers open a new database
 * together and when a database with older tables already holds rows. The fixture makes a scratch
 * database, the tests open it through Database::Open, and then they look at the outcome past that
 * class with plain SQL. The expected state is a schema_version table holding one row per applied
 * step. The first test runs on both backends, the adoption test on SQLite alone.
 */
#include "testserver/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/server_databases.h"

namespace tktest {
namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;
using Rows = std::vector<std::vector<std::string>>;

class DatabaseSchemaTest : public ::testing::TestWithParam<ServerBackend> {
 protected:
  // A skip or a failed ASSERT returns from here early, and TearDown still runs, so it has to cope
  // with a half-made fixture.
  void SetUp() override {
    const std::string unavailable = testing_support::ServerBackendUnavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // A writable array, because mkdtemp puts the name it chose in place of the X's.
    char dir[] = "/tmp/tktest_database_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set only once the directory exists; an empty dir_ tells TearDown that there is nothing to
    // remove.
    dir_ = dir;
    std::string error;
    ASSERT_TRUE(database_.Create(GetParam(), dir_, "schema", &error)) << error;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Rows Query(const std::string& sql) {
    Rows rows;
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that has a
    // result. After a failed query the caller goes on with whatever rows holds.
    EXPECT_TRUE(database_.Query(sql, &rows, &error)) << sql << ": " << error;
    return rows;
  }

  std::string dir_;
  ScratchDatabase database_;
};

// Servers starting together on a new database (a factory's morning) race to create the
// schema: one creates it, the others find it made, and every step is applied once.
TEST_P(DatabaseSchemaTest, ServersOpeningANewDatabaseAtOnceApplyEachStepOnce) {
  constexpr int kServers = 4;
  std::vector<std::unique_ptr<Database>> dbs(kServers);
  std::vector<std::string> errors(kServers);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kServers; ++i) {
    // Each thread writes only its own slots of two vectors sized beforehand, so no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { dbs[i] = Database::Open(database_.where(), &errors[i]); });
  }
  // All threads are joined before the first ASSERT: an early return with a thread still joinable
  // would end the whole test program.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kServers; ++i) ASSERT_NE(dbs[i], nullptr) << errors[i];
  const Rows versions = Query("SELECT version FROM schema_version ORDER BY version");
  ASSERT_FALSE(versions.empty());
  for (size_t i = 0; i < versions.size(); ++i) {
    // Versions must run 1, 2, 3 without gap or repeat. If two servers had both recorded step 1,
    // the rows 1, 1, 2 would fail at the second one.
    EXPECT_EQ(versions[i][0], std::to_string(i + 1)) << "steps applied in order, each once";
  }
  // With all connections closed, a further open must find the schema complete and leave the
  // version rows unchanged.
  dbs.clear();
  std::string error;
  ASSERT_NE(Database::Open(database_.where(), &error), nullptr) << error;
  EXPECT_EQ(Query("SELECT version FROM schema_version ORDER BY version"), versions);
}

// Only SQLite databases were made before schema steps existed.
class SqliteSchemaTest : public DatabaseSchemaTest {};

// A database made by a server from before schema steps existed is adopted as it is: what it
// holds stays, allocation goes on above it, and the later steps are added.
TEST_P(SqliteSchemaTest, ADatabaseMadeBeforeSchemaStepsIsAdoptedWithWhatItHolds) {
  std::string error;
  // These tables have no schema_version among them, and session 1 has already been given serial
  // 470010002.
  ASSERT_TRUE(database_.Exec(
      "CREATE TABLE sessions(id INTEGER PRIMARY KEY, station TEXT NOT NULL, peer TEXT NOT NULL, "
      "time INTEGER NOT NULL);"
      "CREATE TABLE serials(value INTEGER PRIMARY KEY, session INTEGER NOT NULL, time INTEGER "
      "NOT NULL);"
      "CREATE TABLE macs(value INTEGER PRIMARY KEY, session INTEGER NOT NULL, time INTEGER NOT "
      "NULL);"
      "CREATE TABLE reports(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, serial INTEGER NOT NULL, "
      "session INTEGER NOT NULL, time INTEGER NOT NULL, body TEXT NOT NULL);"
      "CREATE TABLE report_lines(report INTEGER NOT NULL, idx INTEGER NOT NULL, text TEXT NOT "
      "NULL, PRIMARY KEY(report, idx));"
      "CREATE TABLE cal_sets(id INTEGER PRIMARY KEY, serial INTEGER NOT NULL, session INTEGER "
      "NOT NULL, time INTEGER NOT NULL);"
      "CREATE TABLE cal_points(cal_set INTEGER NOT NULL, idx INTEGER NOT NULL, name TEXT NOT "
      "NULL, value_text TEXT NOT NULL, value REAL, PRIMARY KEY(cal_set, idx));"
      "INSERT INTO sessions VALUES(1, 'TKTestZ5 0.64 TKTJ:00001702', '10.0.0.7:4000', 0);"
      "INSERT INTO serials VALUES(470010002, 1, 0);",
      &error))
      << error;
  auto db = Database::Open(database_.where(), &error);
  ASSERT_NE(db, nullptr) << error;
  int64_t session = 0;
  ASSERT_TRUE(db->StartSession("TKTestZ5 0.64 TKTJ:00001702", "10.0.0.8:4000", 1, &session));
  uint64_t value = 0;
  // The pool starts at the very serial the old table holds. Going on above it gives 470010003; a
  // store that lost the old row would hand out 470010002 again.
  ASSERT_EQ(db->AllocateSerial(session, Pool{470010002, 480010000}, 1, &value), AllocResult::kOk);
  EXPECT_EQ(value, 470010003u);
  // One session from the old database and the one started above.
  EXPECT_EQ(db->CountRows("sessions"), 2);
  EXPECT_FALSE(Query("SELECT version FROM schema_version").empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, DatabaseSchemaTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

// The derived fixture is a suite of its own: it needs its own instantiation and does not repeat
// the base suite's test.
INSTANTIATE_TEST_SUITE_P(Stores, SqliteSchemaTest, ::testing::Values(ServerBackend::kSqlite),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
