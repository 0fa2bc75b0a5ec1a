// The one seam between the test server's store (Database) and the database it runs on: a
// connection that runs one SQL statement at a time with bound values, and transactions. Two
// implementations: SQLite (sqlite_backend.h, one file, the default) and PostgreSQL
// (postgres_backend.h, shared by several servers).
//
// The statements are the store's own, one text for both databases: placeholders are written
// "?1", "?2", ... (each backend turns them into its own form), every value is bound, and no
// outside text ever becomes part of a statement. Column types come from ColumnType, so one
// schema description creates the tables on both.
//
// Not thread-safe: Database serialises every call under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tktest {

// An unsigned value (a serial number, a MAC) as the signed 64-bit integer a column holds.
inline int64_t SqlKey(uint64_t v) { return static_cast<int64_t>(v); }

// A value bound to a statement.
class SqlValue {
 public:
  enum class Type { kInt, kReal, kText };
  SqlValue(int64_t v) : type_(Type::kInt), int_(v) {}  // NOLINT: values read as themselves
  SqlValue(int v) : type_(Type::kInt), int_(v) {}      // NOLINT
  SqlValue(std::string v) : type_(Type::kText), text_(std::move(v)) {}  // NOLINT
  SqlValue(const char* v) : type_(Type::kText), text_(v) {}             // NOLINT
  // A number that may be no number: NaN is bound as NULL (neither database keeps NaN the same).
  static SqlValue Real(double v) {
    SqlValue r(int64_t{0});
    r.type_ = Type::kReal;
    r.real_ = v;
    r.null_ = v != v;
    return r;
  }

  Type type() const { return type_; }
  bool null() const { return null_; }
  int64_t Int() const { return int_; }
  double Real() const { return real_; }
  const std::string& Text() const { return text_; }

 private:
  Type type_;
  bool null_ = false;
  int64_t int_ = 0;
  double real_ = 0;
  std::string text_;
};

// One result row. Every cell is kept as text: integers in decimal, reals with 17 digits, text
// as its bytes (any byte, NUL included); NULL is no value.
class SqlRow {
 public:
  bool IsNull(size_t col) const { return col >= cells.size() || !cells[col]; }
  int64_t Int(size_t col) const;
  double Real(size_t col) const;
  std::string Text(size_t col) const { return IsNull(col) ? std::string() : *cells[col]; }

  std::vector<std::optional<std::string>> cells;
};

enum class ColumnType {
  kId,    // a 64-bit key the database assigns on insert (the table's primary key)
  kInt,   // a 64-bit signed integer
  kReal,  // a double
  kText,  // bytes as the station sent them, any byte value
};

// The two tables allocation draws from; the one text a lock may name.
enum class PoolTable { kSerials, kMacs };
const char* PoolTableName(PoolTable table);

class SqlBackend {
 public:
  virtual ~SqlBackend() = default;

  // What the store is, for logs and messages: never a password.
  virtual std::string Description() const = 0;
  // The name of a column type in this database's CREATE TABLE.
  virtual std::string ColumnTypeName(ColumnType type) const = 0;

  // Runs one statement with values bound to ?1..?N; result rows go to *rows when it is given.
  // False (and Error()) on failure.
  virtual bool Run(const std::string& sql, const std::vector<SqlValue>& values,
                   std::vector<SqlRow>* rows = nullptr) = 0;

  // Starts a transaction.
  virtual bool Begin() = 0;
  // Starts a transaction that allocates from the table: until it ends, no other allocation
  // from that table runs, in this server or in any other on the same database, so the values
  // it reads are the last ones handed out.
  virtual bool BeginAllocation(PoolTable table) = 0;
  // Starts a transaction that creates or upgrades the schema, one server at a time.
  virtual bool BeginSchemaChange() = 0;
  // Makes the transaction durable before it returns true.
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;

  // The last failure, for logs.
  virtual std::string Error() const = 0;
};

}  // namespace tktest
