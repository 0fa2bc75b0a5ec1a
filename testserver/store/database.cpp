// The test server's store, on either backend: opening it, the sessions, the counts for checks.
// The store's other parts have a file each: the schema (schema.cpp), the values handed out
// (allocation.cpp), the reports and calibration points stored (report_store.cpp), the run
// records imported (import_store.cpp), the text of "show" (show_text.cpp) and the web view's
// read queries (database_view.cpp). Every statement binds its values; no outside text ever
// becomes part of an SQL text.

#include "testserver/store/database.h"

#include "testserver/store/schema.h"
#include "testserver/store/sqlite_backend.h"
#ifdef Z5_WITH_POSTGRES
#include "testserver/store/postgres_backend.h"
#endif

namespace tktest {

bool Database::IsPostgres(const std::string& where) {
  return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::string Database::DescribeWhere(const std::string& where) {
  if (!IsPostgres(where)) return "SQLite database " + where;
#ifdef Z5_WITH_POSTGRES
  return DescribePostgresUri(where);
#else
  return "a PostgreSQL database";
#endif
}

std::unique_ptr<SqlBackend> Database::OpenBackend(const std::string& where, std::string* error) {
  if (IsPostgres(where)) {
#ifdef Z5_WITH_POSTGRES
    return OpenPostgresBackend(where, error);
#else
    *error = "this server was built without PostgreSQL (libpq)";
    return nullptr;
#endif
  }
  return OpenSqliteBackend(where, error);
}

std::unique_ptr<Database> Database::Open(const std::string& where, std::string* error) {
  std::unique_ptr<SqlBackend> backend = OpenBackend(where, error);
  if (!backend) return nullptr;
  return Open(std::move(backend), error);
}

std::unique_ptr<Database> Database::Open(std::unique_ptr<SqlBackend> backend, std::string* error) {
  std::unique_ptr<Database> d(new Database(std::move(backend)));
  if (!d->CreateSchema()) {
    *error = d->backend_->Error();
    return nullptr;
  }
  return d;
}

Database::~Database() = default;

std::vector<SqlRow> Database::Query(const std::string& sql, const std::vector<SqlValue>& values,
                                    bool* ok) {
  std::vector<SqlRow> rows;
  const bool ran = backend_->Run(sql, values, &rows);
  if (ok) *ok = ran;
  if (!ran) rows.clear();
  return rows;
}

bool Database::StartSession(const std::string& station, const std::string& peer, int64_t time,
                            int64_t* session) {
  std::lock_guard<std::mutex> lock(mu_);
  bool ok = false;
  std::vector<SqlRow> rows =
      Query("INSERT INTO sessions(station, peer, time) VALUES(?1, ?2, ?3) RETURNING id",
            {station, peer, time}, &ok);
  if (!ok || rows.size() != 1) return false;
  *session = rows[0].Int(0);
  return true;
}

std::vector<uint64_t> Database::AllocatedValues(const char* table) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint64_t> values;
  if (!KnownTable(table)) return values;
  for (const SqlRow& row :
       Query(std::string("SELECT value FROM ") + table + " ORDER BY value", {})) {
    values.push_back(static_cast<uint64_t>(row.Int(0)));
  }
  return values;
}

int64_t Database::CountRows(const char* table) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!KnownTable(table)) return -1;
  bool ok = false;
  std::vector<SqlRow> rows = Query(std::string("SELECT COUNT(*) FROM ") + table, {}, &ok);
  return ok && rows.size() == 1 ? rows[0].Int(0) : -1;
}

}  // namespace tktest
