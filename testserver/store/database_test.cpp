/*
 * Checks how a Database opens, brings its schema up to date and hands out serials and MACs, on
 * scratch databases of the real backends. The base fixture makes the scratch database and reads it
 * back with plain SQL, so stored rows are judged apart from the Database under test. For the
 * commit tests a gate sits between Database and its backend: it stops one commit, threads queue
 * further allocations behind it, and its release lets them go on together. Results are read after
 * the threads are joined, and the change in the gate's commit count shows how the allocations were
 * grouped.
 */
#include "testserver/store/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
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
  void SetUp() override {
    const std::string unavailable = testing_support::ServerBackendUnavailable(GetParam());
    // Skipping ends only SetUp and the test body; TearDown still runs, so it has to cope with
    // members that were never filled in.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/tktest_database_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    ASSERT_TRUE(database_.Create(GetParam(), dir_, "schema", &error)) << error;
  }
  void TearDown() override {
    std::error_code ec;
    // dir_ is still empty when SetUp stopped before making the directory. The error_code overload
    // keeps a failed removal from throwing out of TearDown.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // A failed query is reported without ending the test, and the rows are returned all the same;
  // callers that index into them first assert that there are some.
  Rows Query(const std::string& sql) {
    Rows rows;
    std::string error;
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
    // Each thread writes only its own slot of dbs and errors, so no lock is needed. i is captured
    // by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { dbs[i] = Database::Open(database_.where(), &errors[i]); });
  }
  // All threads are joined before the first ASSERT: a failing ASSERT returns at once, and
  // destroying a thread that is still joinable would terminate the program.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kServers; ++i) ASSERT_NE(dbs[i], nullptr) << errors[i];
  const Rows versions = Query("SELECT version FROM schema_version ORDER BY version");
  ASSERT_FALSE(versions.empty());
  // The versions must read 1, 2, 3 and so on without a gap. Had step 1 been recorded twice, the
  // rows would start 1, 1 and the second would fail against the expected 2.
  for (size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i][0], std::to_string(i + 1)) << "steps applied in order, each once";
  }
  // Every server closes first, so the next open meets a finished schema with no one else at work
  // on it; it must leave the recorded steps exactly as they were.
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
  // The old tables are created before any Database opens this database, and schema_version is not
  // among them, so the open below meets tables with data but no record of steps.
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
  // The pool starts at 470010002, the very serial the old server had stored. Allocation that
  // ignored the adopted rows would offer it again; the right answer is the next one, 470010003.
  ASSERT_EQ(db->AllocateSerial(session, Pool{470010002, 480010000}, 1, &value), AllocResult::kOk);
  EXPECT_EQ(value, 470010003u);
  // One session came with the old data and one was started above.
  EXPECT_EQ(db->CountRows("sessions"), 2);
  EXPECT_FALSE(Query("SELECT version FROM schema_version").empty());
}

// A backend that passes every call to a real one and counts commits; while it is held, a
// commit waits until it is released, as a slow disk would make it.
class GatedBackend final : public SqlBackend {
 public:
  explicit GatedBackend(std::unique_ptr<SqlBackend> real) : real_(std::move(real)) {}
  std::string Description() const override { return real_->Description(); }
  std::string ColumnTypeName(ColumnType type) const override { return real_->ColumnTypeName(type); }
  bool Run(const std::string& sql, const std::vector<SqlValue>& values,
           std::vector<SqlRow>* rows) override {
    return real_->Run(sql, values, rows);
  }
  bool Begin() override { return real_->Begin(); }
  bool BeginAllocation(PoolTable table) override { return real_->BeginAllocation(table); }
  bool BeginSchemaChange() override { return real_->BeginSchemaChange(); }
  // The count goes up on entry, before the wait, so it covers commits that are still held and
  // would also cover one that the real backend then refuses.
  bool Commit() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++commits_;
    // Commits waiting for release and tests waiting for a count share this condition variable.
    // Waking just one waiter could pick the wrong kind and leave the other asleep, hence
    // notify_all.
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    // The real commit runs without the lock, so Hold, Release and the counters stay usable however
    // long it takes.
    lock.unlock();
    return real_->Commit();
  }
  void Rollback() override { real_->Rollback(); }
  std::string Error() const override { return real_->Error(); }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  int Commits() {
    std::lock_guard<std::mutex> lock(mu_);
    return commits_;
  }
  // True once n commits have begun (at most 10 s).
  bool WaitForCommits(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // n is compared with the total since the backend was made, not with commits from now on, so
    // callers add to a count they took earlier. On timeout the result is whatever the condition
    // then says.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return commits_ >= n; });
  }

 private:
  std::unique_ptr<SqlBackend> real_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int commits_ = 0;
};

// Allocations asked for while a commit is on its way to disk: they wait, then share one
// transaction per table.
class GroupCommitTest : public DatabaseSchemaTest {
 protected:
  void SetUp() override {
    DatabaseSchemaTest::SetUp();
    // A skip or failed ASSERT in the base SetUp returns only from that function, so it has to be
    // looked for here before the scratch database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    std::unique_ptr<SqlBackend> real = Database::OpenBackend(database_.where(), &error);
    ASSERT_NE(real, nullptr) << error;
    auto gated = std::make_unique<GatedBackend>(std::move(real));
    // The pointer is taken before ownership moves into the Database; from then on the gate lives
    // only as long as db_ does.
    gate_ = gated.get();
    db_ = Database::Open(std::move(gated), &error);
    ASSERT_NE(db_, nullptr) << error;
    ASSERT_TRUE(db_->StartSession("TKTestZ5 0.64 TKTJ:00001702", "10.0.0.7:4000", 1, &good_));
    ASSERT_TRUE(db_->StartSession("TKTestZ5 0.64 TKTJ:00001703", "10.0.0.8:4000", 1, &bad_));
  }
  void TearDown() override {
    // The order matters. A test that stopped early can leave a thread inside a held commit, so the
    // gate opens before the joins, which would otherwise never return. The threads use db_, so it
    // goes after them, and the scratch directory goes last.
    if (gate_ != nullptr) gate_->Release();
    for (auto& t : threads_) t.join();
    db_.reset();
    DatabaseSchemaTest::TearDown();
  }

  // One allocation request and its answer. The asking thread fills in result and value, and the
  // test reads them after joining that thread; result starts as kFailed, so success has to be
  // written by a real answer.
  struct Asked {
    PoolTable table;
    int64_t session;
    Pool pool;
    AllocResult result = AllocResult::kFailed;
    uint64_t value = 0;
  };

  // Holds the disk, starts one allocation that reaches its commit and waits there, then asks
  // for every allocation of asked at once; returns once they all wait for the next commit.
  void AskWhileACommitWaits(PoolTable first_table, const Pool& first_pool,
                            std::vector<Asked>* asked) {
    gate_->Hold();
    // Setup may already have committed, so the count is taken relative to this moment. Waiting for
    // one more proves that the first allocation has reached the gate before others are asked for.
    const int before = gate_->Commits();
    first_ = Asked{first_table, good_, first_pool};
    threads_.emplace_back([this] { Ask(&first_); });
    ASSERT_TRUE(gate_->WaitForCommits(before + 1));
    // The threads keep pointers to the elements of asked, so the vector must not grow or move
    // until they are joined.
    for (Asked& a : *asked) threads_.emplace_back([this, &a] { Ask(&a); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Starting a thread does not mean it has queued yet, so the count is polled until all have.
    // With six serials and three MACs asked for it must reach nine; the first allocation, already
    // in its commit, is not among them.
    while (db_->AllocationsWaiting() < asked->size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(db_->AllocationsWaiting(), asked->size());
    // The held commit is already in this number because the gate counts on entry. Whatever is
    // added later comes from the queued allocations.
    commits_before_release_ = gate_->Commits();
    gate_->Release();
    for (auto& t : threads_) t.join();
    // Cleared so that TearDown does not join the same threads again, which would throw.
    threads_.clear();
  }
  void Ask(Asked* a) {
    a->result = a->table == PoolTable::kSerials
                    ? db_->AllocateSerial(a->session, a->pool, 2, &a->value)
                    : db_->AllocateMac(a->session, a->pool, 2, &a->value);
  }
  static std::vector<uint64_t> ValuesOf(const std::vector<Asked>& asked, PoolTable table,
                                        AllocResult result) {
    std::vector<uint64_t> values;
    for (const Asked& a : asked)
      if (a.table == table && a.result == result) values.push_back(a.value);
    // Which thread gets which value depends on scheduling, so only the sorted set can be compared.
    std::sort(values.begin(), values.end());
    return values;
  }

  GatedBackend* gate_ = nullptr;
  std::unique_ptr<Database> db_;
  int64_t good_ = 0;
  int64_t bad_ = 0;
  Asked first_{};
  int commits_before_release_ = 0;
  std::vector<std::thread> threads_;
};

// Both ends belong to the pool: 470010007 - 470010002 + 1 = 6.
constexpr Pool kSerialPool{470010002, 470010007};  // six values
constexpr Pool kMacPool{0x025A35002001ULL, 0x025A35FFFFFFULL};

TEST_P(GroupCommitTest, AllocationsAskedForDuringACommitShareOneCommitPerTable) {
  std::vector<Asked> asked;
  // Seven serial requests meet six values once the first allocation is counted, which forces
  // exactly one to run dry inside the shared transaction.
  for (int i = 0; i < 6; ++i) asked.push_back({PoolTable::kSerials, good_, kSerialPool});
  for (int i = 0; i < 3; ++i) asked.push_back({PoolTable::kMacs, good_, kMacPool});
  AskWhileACommitWaits(PoolTable::kSerials, kSerialPool, &asked);
  EXPECT_EQ(first_.result, AllocResult::kOk);
  EXPECT_EQ(first_.value, 470010002u);
  EXPECT_EQ(gate_->Commits(), commits_before_release_ + 2) << "one for the serials, one for MACs";
  // Five serials were left: five of the six get the next ones, the last finds the pool empty.
  EXPECT_EQ(ValuesOf(asked, PoolTable::kSerials, AllocResult::kOk),
            (std::vector<uint64_t>{470010003, 470010004, 470010005, 470010006, 470010007}));
  EXPECT_EQ(ValuesOf(asked, PoolTable::kSerials, AllocResult::kExhausted).size(), 1u);
  EXPECT_EQ(ValuesOf(asked, PoolTable::kMacs, AllocResult::kOk),
            (std::vector<uint64_t>{kMacPool.first, kMacPool.first + 1, kMacPool.first + 2}));
  EXPECT_EQ(
      db_->AllocatedValues("serials"),
      (std::vector<uint64_t>{470010002, 470010003, 470010004, 470010005, 470010006, 470010007}));
  EXPECT_EQ(db_->AllocatedValues("macs").size(), 3u);
}

// The database refuses what one session allocates: its allocations fail, the others sharing
// the commit are handed out as if they had been alone, and nothing of the refused is stored.
TEST_P(GroupCommitTest, AnAllocationTheDatabaseRefusesFailsAlone) {
  // The two backends fail differently: RAISE(ABORT) in SQLite undoes the statement and leaves the
  // transaction open, while an exception in PostgreSQL makes the whole transaction unusable until
  // it is rolled back, to a savepoint or entirely. The session id is written into the text because
  // a trigger definition takes no bound values.
  const std::string refuse =
      GetParam() == ServerBackend::kSqlite
          ? "CREATE TRIGGER refuse_bad BEFORE INSERT ON serials WHEN NEW.session = " +
                std::to_string(bad_) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
          : "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
            "EXCEPTION 'refused'; END $$;"
            "CREATE TRIGGER refuse_bad BEFORE INSERT ON serials FOR EACH ROW WHEN "
            "(NEW.session = " +
                std::to_string(bad_) + ") EXECUTE FUNCTION refuse();";
  std::string error;
  ASSERT_TRUE(database_.Exec(refuse, &error)) << error;
  const Pool pool{470010002, 480010000};
  std::vector<Asked> asked;
  for (int i = 0; i < 4; ++i) {
    asked.push_back({PoolTable::kSerials, good_, pool});
    // The requests are listed as good, bad, good, good, bad, good, so refused ones lie between the
    // others; the order in which the threads queue may differ.
    if (i % 2 == 0) asked.push_back({PoolTable::kSerials, bad_, pool});
  }
  AskWhileACommitWaits(PoolTable::kSerials, pool, &asked);
  ASSERT_EQ(first_.result, AllocResult::kOk);
  std::vector<uint64_t> handed_out;
  for (const Asked& a : asked) {
    if (a.session == bad_) {
      EXPECT_EQ(a.result, AllocResult::kFailed);
    } else {
      EXPECT_EQ(a.result, AllocResult::kOk);
      handed_out.push_back(a.value);
    }
  }
  std::sort(handed_out.begin(), handed_out.end());
  // The four values follow directly on the first allocation's 470010002. A refused request that
  // used up a number would show here as a gap.
  EXPECT_EQ(handed_out, (std::vector<uint64_t>{470010003, 470010004, 470010005, 470010006}));
  EXPECT_EQ(db_->AllocatedValues("serials"),
            (std::vector<uint64_t>{470010002, 470010003, 470010004, 470010005, 470010006}));
  const Rows refused =
      Query("SELECT COUNT(*) FROM serials WHERE session = " + std::to_string(bad_));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0][0], "0");
}

// Test names end in the backend's name instead of an index. Each fixture needs an instantiation of
// its own, since a derived fixture does not take over the tests of its base.
INSTANTIATE_TEST_SUITE_P(Stores, GroupCommitTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

INSTANTIATE_TEST_SUITE_P(Stores, DatabaseSchemaTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

INSTANTIATE_TEST_SUITE_P(Stores, SqliteSchemaTest, ::testing::Values(ServerBackend::kSqlite),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
