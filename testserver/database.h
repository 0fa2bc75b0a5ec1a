// The test server's store, one SQLite file: login sessions, the serial numbers and MAC
// addresses handed out, result reports and calibration points.
//
// Every allocation is committed (WAL, synchronous=FULL) before it returns, and the value
// columns are primary keys, so a value is never handed out twice, also across a crash or a
// restart. Thread-safe: one connection, one lock; each call is one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testserver/protocol.h"

struct sqlite3;

namespace tktest {

struct Pool {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

enum class AllocResult { kOk, kExhausted, kFailed };

class Database {
 public:
  // Opens (creating when missing) the database at path; nullptr and *error on failure.
  static std::unique_ptr<Database> Open(const std::string& path, std::string* error);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A logged-in connection; its id ties what it allocates and reports together.
  bool StartSession(const std::string& station, const std::string& peer, int64_t time,
                    int64_t* session);
  // The lowest value of the pool above every value already handed out from it.
  AllocResult AllocateSerial(int64_t session, const Pool& pool, int64_t time, uint64_t* value);
  AllocResult AllocateMac(int64_t session, const Pool& pool, int64_t time, uint64_t* value);
  // kind: "test" or "qtest".
  bool StoreReport(int64_t session, const std::string& kind, uint64_t serial,
                   const std::string& body, const std::vector<std::string>& lines, int64_t time);
  bool StoreCal(int64_t session, uint64_t serial, const std::vector<CalPoint>& points,
                int64_t time);

  // What the server holds for a device, for people. False when it holds nothing.
  bool Describe(uint64_t serial, std::string* text);
  // Every serial and MAC handed out, in the order handed out, one line each with its time and
  // station, for people; "none" lines when there is nothing.
  std::string DescribeHandedOut();
  // Every serial or MAC handed out, in order (for tests and checks).
  std::vector<uint64_t> AllocatedValues(const char* table);
  int64_t CountRows(const char* table);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  AllocResult Allocate(const char* table, int64_t session, const Pool& pool, int64_t time,
                       uint64_t* value);
  bool Exec(const char* sql);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace tktest
