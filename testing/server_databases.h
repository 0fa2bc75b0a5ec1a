// Databases of their own for the test server's tests, on either backend: a new SQLite file, or
// a new schema in the PostgreSQL database that the setting Z5_TEST_POSTGRES names (a
// "postgresql://" URI; tools/test starts a throwaway server and sets it). A test runs the same
// conversation on both; where Z5_TEST_POSTGRES is unset, the PostgreSQL runs are skipped with
// a message saying so. Each ScratchDatabase drops what it made when it goes.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

enum class ServerBackend { kSqlite, kPostgres };

// "SQLite" or "PostgreSQL" (test names).
const char* ServerBackendName(ServerBackend backend);

// Why the backend cannot be used here ("" when it can): PostgreSQL needs Z5_TEST_POSTGRES and a
// server built with libpq.
std::string ServerBackendUnavailable(ServerBackend backend);

class ScratchDatabase {
 public:
  ScratchDatabase() = default;
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // Makes an empty database: the file dir/name.db, or a new schema. False and *error on failure.
  bool Create(ServerBackend backend, const std::string& dir, const std::string& name,
              std::string* error);
  // What tktest_server's --db and Database::Open take.
  const std::string& where() const { return where_; }
  ServerBackend backend() const { return backend_; }
  // PostgreSQL: the schema, which is also the application name of every connection to it.
  const std::string& schema() const { return schema_; }
  // Runs SQL on the database outside the store (a test that makes the database refuse a
  // write, or reads the tables itself). False and *error on failure.
  bool Exec(const std::string& sql, std::string* error) const;
  // Runs a query of the test's own outside the store: every cell as text (integers in
  // decimal, text columns as their bytes). False and *error on failure.
  bool Query(const std::string& sql, std::vector<std::vector<std::string>>* rows,
             std::string* error) const;

 private:
  ServerBackend backend_ = ServerBackend::kSqlite;
  std::string where_;
  std::string schema_;  // PostgreSQL: the schema to drop
};

}  // namespace testing_support
