/*
 * Gives a test a database of its own on SQLite or PostgreSQL and lets it run SQL there directly.
 * ServerBackendUnavailable decides whether a backend can be used, and Create asks it before making
 * a schema. Create fills where_, the path or URI that Exec and Query open afresh on each call, so
 * it must succeed before either is used. The PostgreSQL parts compile only with Z5_WITH_POSTGRES;
 * without it, Create refuses that backend.
 */
#include "testing/server_databases.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#ifdef Z5_WITH_POSTGRES
#include <libpq-fe.h>
#endif

namespace testing_support {
namespace {

constexpr const char* kPostgresSetting = "Z5_TEST_POSTGRES";

std::string PostgresBase() {
  const char* uri = std::getenv(kPostgresSetting);
  return uri ? uri : "";
}

#ifdef Z5_WITH_POSTGRES
void IgnoreNotice(void*, const char*) {}

// A connection that keeps the server's notices ("drop cascades to ...") to itself.
PGconn* Connect(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return conn;
}

// Opens a connection for this one statement and closes it again, so no session state carries over
// between calls. A result with rows counts as success too, but the rows are discarded.
bool PostgresExec(const std::string& uri, const std::string& sql, std::string* error) {
  PGconn* conn = Connect(uri);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok && error) *error = PQresultErrorMessage(r);
    PQclear(r);
  } else if (error) {
    *error = PQerrorMessage(conn);
  }
  // libpq wants PQfinish even after a failed connection, since PQconnectdb still allocated the
  // object.
  PQfinish(conn);
  return ok;
}

// A bytea value in PostgreSQL's text form ("\\x" and two hex digits a byte) as its bytes.
std::string FromHex(const char* text) {
  std::string bytes;
  // Text without the prefix is returned unchanged; "\\x4142" becomes the two bytes "AB".
  if (text[0] != '\\' || text[1] != 'x') return text;
  for (const char* p = text + 2; p[0] != '\0' && p[1] != '\0'; p += 2) {
    // strtoul reads as far as it finds digits, so each pair is copied out and terminated to stop
    // it after two.
    const char pair[3] = {p[0], p[1], '\0'};
    bytes += static_cast<char>(std::strtoul(pair, nullptr, 16));
  }
  return bytes;
}
#endif

}  // namespace

const char* ServerBackendName(ServerBackend backend) {
  return backend == ServerBackend::kSqlite ? "SQLite" : "PostgreSQL";
}

std::string ServerBackendUnavailable(ServerBackend backend) {
  if (backend == ServerBackend::kSqlite) return "";
#ifndef Z5_WITH_POSTGRES
  return "PostgreSQL runs skipped: the server was built without libpq (package libpq-dev)";
#else
  if (PostgresBase().empty()) {
    return std::string("PostgreSQL runs skipped: ") + kPostgresSetting +
           " is not set (a postgresql:// URI of a database the tests may make schemas in; "
           "tools/test starts a throwaway PostgreSQL and sets it)";
  }
  return "";
#endif
}

ScratchDatabase::~ScratchDatabase() {
#ifdef Z5_WITH_POSTGRES
  // schema_ is set only once CREATE SCHEMA has succeeded, so a SQLite database or a failed Create
  // drops nothing. CASCADE takes the tables inside along with the schema.
  if (!schema_.empty())
    PostgresExec(PostgresBase(), "DROP SCHEMA " + schema_ + " CASCADE", nullptr);
#endif
}

bool ScratchDatabase::Create(ServerBackend backend, const std::string& dir, const std::string& name,
                             std::string* error) {
  backend_ = backend;
  if (backend == ServerBackend::kSqlite) {
    // Only the path is composed here; SQLite creates the file when something first opens it for
    // writing.
    where_ = dir + "/" + name + ".db";
    return true;
  }
  const std::string unavailable = ServerBackendUnavailable(backend);
  if (!unavailable.empty()) {
    *error = unavailable;
    return false;
  }
#ifdef Z5_WITH_POSTGRES
  // A name of the test's own: process, a counter and the time keep parallel tests apart.
  static std::atomic<int> counter{0};
  // Process 4242 making its first schema gets a name like "z5t_4242_1_12345". Lowercase letters,
  // digits and underscores need no quoting in SQL and no escaping in the URI.
  const std::string schema = "z5t_" + std::to_string(getpid()) + "_" + std::to_string(++counter) +
                             "_" + std::to_string(std::time(nullptr) % 100000);
  const std::string base = PostgresBase();
  if (!PostgresExec(base, "CREATE SCHEMA " + schema, error)) return false;
  schema_ = schema;
  // The store's connection finds its tables in that schema only, and its connections carry
  // the schema's name, so a test can find them.
  where_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema + "&application_name=" + schema;
  return true;
#else
  (void)dir;
  (void)name;
  return false;
#endif
}

bool ScratchDatabase::Exec(const std::string& sql, std::string* error) const {
  if (backend_ == ServerBackend::kSqlite) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(where_.c_str(), &db) == SQLITE_OK;
    char* message = nullptr;
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    // message stays null when the open itself failed, so the text then comes from the handle,
    // which must still be open here.
    if (!ok && error) *error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
  }
#ifdef Z5_WITH_POSTGRES
  return PostgresExec(where_, sql, error);
#else
  if (error) *error = "no PostgreSQL";
  return false;
#endif
}

bool ScratchDatabase::Query(const std::string& sql, std::vector<std::vector<std::string>>* rows,
                            std::string* error) const {
  rows->clear();
  if (backend_ == ServerBackend::kSqlite) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    // Read-only, so a query cannot change the data, and a missing file is an error instead of a
    // new empty database.
    bool ok = sqlite3_open_v2(where_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    int rc = ok ? sqlite3_step(st) : SQLITE_ERROR;
    while (rc == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // Reading as a blob keeps embedded zero bytes, and SQLite renders an integer as its
        // decimal text. A NULL or empty cell gives a null pointer and becomes "".
        const void* bytes = sqlite3_column_blob(st, c);
        row.emplace_back(bytes ? std::string(static_cast<const char*>(bytes),
                                             static_cast<size_t>(sqlite3_column_bytes(st, c)))
                               : std::string());
      }
      rows->push_back(std::move(row));
      rc = sqlite3_step(st);
    }
    // The loop also ends when a step fails, so only SQLITE_DONE means the result is complete; on
    // failure rows may hold the rows read so far.
    ok = rc == SQLITE_DONE;
    if (!ok && error) *error = sqlite3_errmsg(db);
    // The statement must be finalized before the close, or sqlite3_close refuses and the
    // connection stays open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
  }
#ifdef Z5_WITH_POSTGRES
  PGconn* conn = Connect(where_);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, sql.c_str());
    ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    for (int i = 0; ok && i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(r); ++c) {
        const char* v = PQgetvalue(r, i, c);
        // Binary columns are decoded so that a cell holds the same raw bytes as on SQLite; a NULL
        // reads as "" here too.
        row.push_back(PQftype(r, c) == 17 ? FromHex(v) : std::string(v));
      }
      rows->push_back(std::move(row));
    }
    if (!ok && error) *error = PQresultErrorMessage(r);
    PQclear(r);
  } else if (error) {
    *error = PQerrorMessage(conn);
  }
  PQfinish(conn);
  return ok;
#else
  (void)sql;
  if (error) *error = "no PostgreSQL";
  return false;
#endif
}

}  // namespace testing_support
