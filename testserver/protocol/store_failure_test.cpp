// What a station sees when the server's database fails under a request, on SQLite and on
// PostgreSQL: a commit that fails, a statement that fails, a connection that is gone. For a
// serial, a MAC, a result report and a calibration set alike the station gets the error reply,
// nothing of it is stored or listed as handed out, and once the database is back the same
// request succeeds: an allocation then gets the lowest value not handed out, with no gap left
// by the failure. Also the durability the store runs with, read back on its own connection.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/failing_sql_backend.h"
#include "testing/server_databases.h"
#include "testserver/protocol/client.h"
#include "testserver/protocol/server.h"
#include "testserver/store/database.h"

namespace tktest {
namespace {

using testing_support::FailingSqlBackend;
using testing_support::ScratchDatabase;
using testing_support::ServerBackend;

constexpr uint32_t kStorePassword = 0x600DF00D;
const std::string kStoreSerialHex = "0x000000001c03c892";

std::string FortyOnePoints() {
  std::string line = "cal " + kStoreSerialHex + " {";
  for (int i = 0; i < 41; ++i) line += (i ? ";C" : "C") + std::to_string(i) + ":1.500000000";
  return line + "}";
}

class StoreFailureTest : public ::testing::TestWithParam<ServerBackend> {
 protected:
  void SetUp() override {
    const std::string unavailable = testing_support::ServerBackendUnavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    char dir[] = "/tmp/tktest_store_failure_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    ASSERT_TRUE(database_.Create(GetParam(), dir_, "failing", &error)) << error;
    std::unique_ptr<SqlBackend> real = Database::OpenBackend(database_.where(), &error);
    ASSERT_NE(real, nullptr) << error;
    auto failing = std::make_unique<FailingSqlBackend>(std::move(real));
    backend_ = failing.get();
    db_ = Database::Open(std::move(failing), &error);
    ASSERT_NE(db_, nullptr) << error;
    ServerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.password = kStorePassword;
    config.log = [](const std::string&) {};
    server_ = std::make_unique<Server>(config, db_.get());
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // One cell read on the store's own connection.
  std::string ReadBack(const std::string& sql) {
    std::vector<SqlRow> rows;
    EXPECT_TRUE(backend_->Real().Run(sql, {}, &rows)) << sql << ": " << backend_->Real().Error();
    return rows.size() == 1 ? rows[0].Text(0) : std::string("no single row");
  }

  std::string dir_;
  ScratchDatabase database_;
  FailingSqlBackend* backend_ = nullptr;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Server> server_;
};

TEST_P(StoreFailureTest, AFailedStoreGivesAnErrorStoresNothingAndTheNextRequestSucceeds) {
  enum class Failure { kCommit, kStatement, kDrop };
  const Failure failures[] = {Failure::kCommit, Failure::kStatement, Failure::kDrop};
  struct Request {
    const char* what;
    std::string line;
    const char* statement;  // a statement the request runs
    const char* table;      // where what it stores goes
  };
  const Request requests[] = {
      {"serial", "serial", "INSERT INTO serials", "serials"},
      {"mac", "mac", "INSERT INTO macs", "macs"},
      {"report", "test " + kStoreSerialHex + " {A : Passed : 1;B : Passed : 2}",
       "INSERT INTO report_lines", "reports"},
      {"calibration set", FortyOnePoints(), "INSERT INTO cal_points", "cal_sets"},
  };
  StationClient station;
  ASSERT_TRUE(station.Connect("127.0.0.1", server_->port()));
  ASSERT_EQ(station.Request(StationClient::LoginLine(kStorePassword)), "200");

  std::vector<uint64_t> serials;
  std::vector<uint64_t> macs;
  for (const Request& r : requests) {
    for (Failure f : failures) {
      SCOPED_TRACE(testing::Message() << r.what << ", failure " << static_cast<int>(f));
      const int64_t stored = db_->CountRows(r.table);
      const int64_t lines = db_->CountRows("report_lines");
      const int64_t points = db_->CountRows("cal_points");
      const int struck = backend_->failures();
      if (f == Failure::kCommit) backend_->FailCommits(1);
      if (f == Failure::kStatement) backend_->FailStatements(r.statement, 1);
      if (f == Failure::kDrop) backend_->Drop();
      EXPECT_EQ(station.Request(r.line), "500");
      backend_->Restore();
      EXPECT_GT(backend_->failures(), struck) << "the failure was reached";
      EXPECT_EQ(db_->CountRows(r.table), stored);
      EXPECT_EQ(db_->CountRows("report_lines"), lines);
      EXPECT_EQ(db_->CountRows("cal_points"), points);
      EXPECT_EQ(db_->AllocatedValues("serials"), serials) << "nothing more listed as handed out";
      EXPECT_EQ(db_->AllocatedValues("macs"), macs);

      // The database is back: the same request is served, with the lowest free value.
      const std::string reply = station.Request(r.line);
      if (std::string(r.what) == "serial") {
        serials.push_back(470010002 + serials.size());
        char expected[40];
        std::snprintf(expected, sizeof expected, "200 0x%llx",
                      static_cast<unsigned long long>(serials.back()));
        EXPECT_EQ(reply, expected);
      } else if (std::string(r.what) == "mac") {
        macs.push_back(kDefaultMac + 1 + macs.size());
        char expected[40];
        std::snprintf(expected, sizeof expected, "200 0x%012llx",
                      static_cast<unsigned long long>(macs.back()));
        EXPECT_EQ(reply, expected);
      } else {
        EXPECT_EQ(reply, "200");
      }
      EXPECT_EQ(db_->CountRows(r.table), stored + 1);
      EXPECT_EQ(db_->AllocatedValues("serials"), serials);
      EXPECT_EQ(db_->AllocatedValues("macs"), macs);
    }
  }
  EXPECT_EQ(db_->CountRows("report_lines"), 3 * 2);
  EXPECT_EQ(db_->CountRows("cal_points"), 3 * 41);
}

// PostgreSQL ends the store's connection in the middle of a transaction, just before the
// statement that stores the request's value: the station gets the error reply, the value is
// not handed out, and the next request (on a connection made again) gets it.
class PostgresStoreFailureTest : public StoreFailureTest {};

TEST_P(PostgresStoreFailureTest, AConnectionEndedInsideATransactionLosesNothingAndRepeatsNothing) {
  StationClient station;
  ASSERT_TRUE(station.Connect("127.0.0.1", server_->port()));
  ASSERT_EQ(station.Request(StationClient::LoginLine(kStorePassword)), "200");
  const auto end_the_store_connection = [this] {
    std::vector<std::vector<std::string>> ended;
    std::string error;
    EXPECT_TRUE(
        database_.Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                        "application_name = '" +
                            database_.schema() + "' AND pid <> pg_backend_pid()",
                        &ended, &error))
        << error;
    EXPECT_EQ(ended, (std::vector<std::vector<std::string>>{{"t"}}));
  };
  const struct {
    std::string line;
    const char* statement;
    const char* table;
    const char* served;
  } requests[] = {
      {"serial", "INSERT INTO serials", "serials", "200 0x1c03c892"},
      {"mac", "INSERT INTO macs", "macs", "200 0x025a35002001"},
      {"test " + kStoreSerialHex + " {A : Passed : 1;B : Passed : 2}", "INSERT INTO report_lines",
       "reports", "200"},
      {FortyOnePoints(), "INSERT INTO cal_points", "cal_sets", "200"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.statement);
    backend_->BeforeStatement(r.statement, end_the_store_connection);
    EXPECT_EQ(station.Request(r.line), "500");
    // Served on a connection made again: the value the failed request would have had.
    EXPECT_EQ(station.Request(r.line), r.served);
    EXPECT_EQ(db_->CountRows(r.table), 1);
  }
  EXPECT_EQ(db_->CountRows("report_lines"), 2);
  EXPECT_EQ(db_->CountRows("cal_points"), 41);
}

// A commit is on disk before the station hears of it: SQLite writes ahead with a full sync,
// PostgreSQL waits for its commit record to be flushed.
TEST_P(StoreFailureTest, TheStoreRunsWithDurableCommits) {
  if (GetParam() == ServerBackend::kSqlite) {
    EXPECT_EQ(ReadBack("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(ReadBack("PRAGMA synchronous"), "2") << "FULL";
  } else {
    EXPECT_EQ(ReadBack("SHOW synchronous_commit"), "on");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PostgresStoreFailureTest,
                         ::testing::Values(ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

INSTANTIATE_TEST_SUITE_P(Stores, StoreFailureTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
