/*
 * Runs the store's statements on one SQLite connection. OpenSqliteBackend opens the file, sets its
 * journal and sync modes, and then hands the connection over as a SqlBackend. Run takes a prepared
 * statement from a cache keyed by its text, binds the values, copies the rows out as text and
 * resets the statement for its next use. A failure in Run, Begin or Commit leaves its message in
 * error_, which later successes do not clear, so Error() is meaningful only right after a false.
 */
#include "testserver/store/sqlite_backend.h"

#include <sqlite3.h>
#include <time.h>

#include <cstdio>
#include <map>

namespace tktest {
namespace {

class SqliteBackend final : public SqlBackend {
 public:
  SqliteBackend(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteBackend() override {
    // The statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  std::string Description() const override { return "SQLite database " + path_; }

  std::string ColumnTypeName(ColumnType type) const override {
    switch (type) {
      case ColumnType::kId:
        return "INTEGER PRIMARY KEY";
      case ColumnType::kInt:
        return "INTEGER";
      case ColumnType::kReal:
        return "REAL";
      case ColumnType::kText:
        return "TEXT";
    }
    return "";
  }

  bool Run(const std::string& sql, const std::vector<SqlValue>& values,
           std::vector<SqlRow>* rows) override {
    sqlite3_stmt* st = Prepared(sql);
    if (st == nullptr) return false;
    bool ok = true;
    // values[0] is bound to ?1. The first bind that fails ends the loop and the statement is not
    // stepped, but the reset below still runs.
    for (size_t i = 0; ok && i < values.size(); ++i)
      ok = Bind(st, static_cast<int>(i + 1), values[i]);
    int rc = ok ? sqlite3_step(st) : SQLITE_ERROR;
    while (rc == SQLITE_ROW) {
      // Rows are appended to what the caller passed, and those read before a failure stay there.
      if (rows != nullptr) rows->push_back(ReadRow(st));
      rc = sqlite3_step(st);
    }
    // The message is copied before the cleanup calls, while it still describes this failure.
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
  }

  // Every write takes the file's write lock at its start: a transaction that reads the pool's
  // last value then writes the next one never meets another writer in between.
  bool Begin() override { return Exec("BEGIN IMMEDIATE"); }
  bool BeginAllocation(PoolTable) override { return Exec("BEGIN IMMEDIATE"); }
  bool BeginSchemaChange() override { return Exec("BEGIN IMMEDIATE"); }
  bool Commit() override { return Exec("COMMIT"); }
  // Goes round Exec so that error_ keeps the failure that led to the rollback.
  void Rollback() override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

  std::string Error() const override { return error_; }

  bool Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error_ = sqlite3_errmsg(db_);
    return false;
  }

 private:
  // Cached statements live until the destructor, so the texts should differ by their bound values
  // as little as possible. A statement that fails to prepare is not cached.
  sqlite3_stmt* Prepared(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      return nullptr;
    }
    statements_[sql] = st;
    return st;
  }

  static bool Bind(sqlite3_stmt* st, int i, const SqlValue& v) {
    if (v.null()) return sqlite3_bind_null(st, i) == SQLITE_OK;
    switch (v.type()) {
      case SqlValue::Type::kInt:
        return sqlite3_bind_int64(st, i, v.Int()) == SQLITE_OK;
      case SqlValue::Type::kReal:
        return sqlite3_bind_double(st, i, v.Real()) == SQLITE_OK;
      case SqlValue::Type::kText:
        // The explicit size keeps NUL bytes in the text, and SQLITE_TRANSIENT makes SQLite take
        // its own copy.
        return sqlite3_bind_text(st, i, v.Text().data(), static_cast<int>(v.Text().size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    return false;
  }

  static SqlRow ReadRow(sqlite3_stmt* st) {
    SqlRow row;
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL:
          row.cells.emplace_back();
          break;
        case SQLITE_INTEGER:
          row.cells.emplace_back(std::to_string(sqlite3_column_int64(st, c)));
          break;
        case SQLITE_FLOAT: {
          char text[40];
          // Seventeen significant digits bring a double back exactly: 0.1 is written as
          // 0.10000000000000001.
          std::snprintf(text, sizeof(text), "%.17g", sqlite3_column_double(st, c));
          row.cells.emplace_back(text);
          break;
        }
        default: {
          // SQLite gives a null pointer for a value of zero length; that becomes an empty string,
          // distinct from the empty cell of NULL.
          const void* bytes = sqlite3_column_blob(st, c);
          const int size = sqlite3_column_bytes(st, c);
          row.cells.emplace_back(
              bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size))
                    : std::string());
        }
      }
    }
    return row;
  }

  sqlite3* db_;
  std::string path_;
  std::map<std::string, sqlite3_stmt*> statements_;
  std::string error_;
};

}  // namespace

std::unique_ptr<SqlBackend> OpenSqliteBackend(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "cannot open database";
    // A failed open usually still yields a handle that must be closed, and closing a null one does
    // nothing. The message is copied first because it belongs to the handle.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  // From here the backend owns db, so the early return below closes it.
  auto backend = std::make_unique<SqliteBackend>(db, path);
  // Turning a new file to WAL needs it to itself, and SQLite answers "locked" at once, without
  // waiting, while another server opening the same new file holds it: such a refusal is
  // tried again, for up to the same 10 s a write waits.
  bool wal = backend->Exec("PRAGMA journal_mode=WAL;");
  for (int waited_ms = 0; !wal && sqlite3_errcode(db) == SQLITE_BUSY && waited_ms < 10000;
       waited_ms += 10) {
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    wal = backend->Exec("PRAGMA journal_mode=WAL;");
  }
  if (!wal || !backend->Exec("PRAGMA synchronous=FULL;")) {
    *error = backend->Error();
    return nullptr;
  }
  return backend;
}

}  // namespace tktest
