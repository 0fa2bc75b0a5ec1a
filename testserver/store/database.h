// The test server's store: login sessions, the serial numbers and MAC addresses handed out,
// result reports and calibration points. It runs on one SQLite file or on a PostgreSQL
// database that several servers share (SqlBackend); the tables, the statements and the
// storing rules are the same on both, and the schema is described once (schema.cpp).
//
// Every allocation is committed before it returns, and the value columns are primary keys, so
// a value is never handed out twice, also across a crash, a restart, or several servers
// allocating from one pool at once. Thread-safe: one connection, one lock; each call is one
// transaction, except that allocations asked for at once share one (group commit): while one
// commit is on its way to disk, the allocations that arrive wait, and the next transaction
// hands out all of their values, each still returned only once it is durable.
//
// Adding a read query (for a report, a page, a check): a method here whose statement is
// written once with "?1".."?N" placeholders and run with Query(); the rows' cells read as
// Int/Real/Text. It then runs on both databases, and the tests of testserver/ run it on both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testserver/import/run_import.h"
#include "testserver/store/sql_backend.h"
#include "testserver/store/stored_runs.h"
#include "testserver/wire/protocol.h"

namespace tktest {

struct Pool {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// Stored text as shown to people: every byte that is not printable ASCII as \xNN, the
// backslash doubled, so no stored byte can move a terminal's cursor or split a row.
std::string ShownText(const std::string& text);

// One strand of the measurements of a day, as an export reads them: those of one bench (its
// program name: tktest_cal, tktest_final, tktest_quick), optionally only where the station
// column is a given text, and optionally only devices whose serial ends in the given decimal
// digits. An index yields the rows of a strand in id order, so a chunk of it is read at once.
struct MeasurementStrand {
  std::string day;  // YYYY-MM-DD
  std::string bench;
  std::optional<std::string> station;
  std::optional<std::string> serial_end;  // 1 to 20 decimal digits
};

enum class AllocResult { kOk, kExhausted, kFailed };
enum class ImportResult { kStored, kAlreadyStored, kFailed };

class Database {
 public:
  // Opens the database and creates or upgrades its tables: "postgresql://..." (or
  // "postgres://...") is a PostgreSQL connection URI, anything else the path of an SQLite file
  // (made when missing). nullptr and *error on failure; *error never holds a password.
  static std::unique_ptr<Database> Open(const std::string& where, std::string* error);
  // True when where names a PostgreSQL database rather than a file.
  static bool IsPostgres(const std::string& where);
  // What where names, for messages: the file's path, or the PostgreSQL host and database
  // (never a password).
  static std::string DescribeWhere(const std::string& where);
  // Runs on a backend already open (tests use their own).
  static std::unique_ptr<Database> Open(std::unique_ptr<SqlBackend> backend, std::string* error);
  // The backend that Open(where) runs on, not yet holding the store's tables.
  static std::unique_ptr<SqlBackend> OpenBackend(const std::string& where, std::string* error);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A logged-in connection; its id ties what it allocates and reports together.
  bool StartSession(const std::string& station, const std::string& peer, int64_t time,
                    int64_t* session);
  // The lowest value of the pool above every value already handed out from it. Calls made at
  // once are committed together (see above), in the order they arrived; a call the database
  // refuses fails alone.
  AllocResult AllocateSerial(int64_t session, const Pool& pool, int64_t time, uint64_t* value);
  AllocResult AllocateMac(int64_t session, const Pool& pool, int64_t time, uint64_t* value);
  // kind: "test" or "qtest".
  bool StoreReport(int64_t session, const std::string& kind, uint64_t serial,
                   const std::string& body, const std::vector<std::string>& lines, int64_t time);
  bool StoreCal(int64_t session, uint64_t serial, const std::vector<CalPoint>& points,
                int64_t time);

  // Stores a checked run record (run_import.h) as its report, once per run id: a record whose
  // run id is stored already changes nothing. One transaction. record is the file's text.
  // peer is the session's address: "import", or the record directory it was read from. When the
  // station reported the run itself and that report is stored (run_match.cpp), the record is
  // stored onto it (its times, measurements and run id) instead of as a second report.
  ImportResult ImportRun(const ImportedRun& run, const std::string& file, const std::string& record,
                         int64_t now, const std::string& peer = "import");

  // What the server holds for a device, for people. False when it holds nothing.
  bool Describe(uint64_t serial, std::string* text);
  // Every serial and MAC handed out, in the order handed out, one line each with its time and
  // station, for people; "none" lines when there is nothing.
  std::string DescribeHandedOut();
  // What the store is, for logs: "SQLite database PATH" or the PostgreSQL host and database
  // (never a password).
  std::string Description() const { return backend_->Description(); }

  // Read queries of the web view (database_view.cpp); none of them writes. On failure they
  // return what they read so far and set *ok false.
  // Up to limit reports with an id above after, in id order, each with its lines.
  std::vector<StoredReport> ReportsAfter(int64_t after, int limit, bool* ok);
  // The same, reading at most max_lines lines in all: fewer reports when their lines are more
  // (but always the first whole, however many lines it has), so that memory stays bounded.
  std::vector<StoredReport> ReportsAfter(int64_t after, int limit, int64_t max_lines, bool* ok);
  // The ids of the reports above after, up to and including upto, in order.
  std::vector<int64_t> ReportIdsBetween(int64_t after, int64_t upto, bool* ok);
  // The device's reports, newest first, at most limit, each with its lines.
  std::vector<StoredReport> ReportsOfDevice(uint64_t serial, int limit, bool* ok);
  // A page of them: the newest skip left out, then at most limit, each with at most max_lines
  // of its first lines and line_count set.
  std::vector<StoredReport> ReportsOfDevice(uint64_t serial, int limit, int skip, int max_lines,
                                            bool* ok);
  // How many reports the device has (-1 on failure).
  int64_t ReportCountOfDevice(uint64_t serial);
  // One report with at most max_lines of its lines from first_line on, and line_count set;
  // nullopt when there is none (*ok false when the database failed).
  std::optional<StoredReport> ReportById(int64_t id, int first_line, int max_lines, bool* ok);
  // The device's calibration sets, newest first, at most limit, each with its points.
  std::vector<StoredCalSet> CalSetsOfDevice(uint64_t serial, int limit, bool* ok);
  // The values handed out at or after since (Unix seconds), in the order handed out.
  std::vector<HandedOutValue> HandedOutSince(PoolTable table, int64_t since, bool* ok);
  // Up to limit values above after, up to and including upto, in value order (within one pool
  // the order they were handed out in, as each is the lowest above those before it).
  std::vector<HandedOutValue> HandedOutBetween(PoolTable table, uint64_t after, uint64_t upto,
                                               int limit, bool* ok);
  // Up to limit measurements of the UTC days from_day..to_day ("YYYY-MM-DD"), in id order.
  std::vector<StoredMeasurement> MeasurementsOfDays(const std::string& from_day,
                                                    const std::string& to_day, int limit, bool* ok);
  // Up to limit measurements of one strand (above) with an id above after, in id order: one
  // chunk of a strand read from start to end in chunks, each under the lock alone.
  std::vector<StoredMeasurement> MeasurementsOfStrand(const MeasurementStrand& strand,
                                                      int64_t after, int limit, bool* ok);
  // The least station text above `above` and below `below` among the measurements of the day
  // and bench (the peers of one station address, one by one: "10.0.0.7:" to "10.0.0.7;");
  // nullopt when there is none (or *ok false when the database failed).
  std::optional<std::string> NextStationOfDay(const std::string& day, const std::string& bench,
                                              const std::string& above, const std::string& below,
                                              bool* ok);
  // The first limit values handed out in the sessions that touched the device (its serial was
  // handed out or reported in them), in the order handed out.
  std::vector<HandedOutValue> HandedOutInSessionsOf(PoolTable table, uint64_t serial, int limit,
                                                    bool* ok);

  // Up to limit (report, seconds the run took) of runs whose record was stored, with a report
  // id above after, in report order (measurement_store.cpp).
  std::vector<std::pair<int64_t, int64_t>> RunDurationsAfter(int64_t after, int limit, bool* ok);
  // Up to limit runs whose record was stored onto the station's report after the report
  // (attached_runs), with an id above after, in id order (run_match.cpp).
  std::vector<AttachedRun> AttachedRunsAfter(int64_t after, int limit, bool* ok);
  // Up to limit measurements with an id above after, in id order (measurement_store.cpp).
  std::vector<StoredMeasurement> MeasurementsAfter(int64_t after, int limit, bool* ok);

  // Every serial or MAC handed out, in order (for tests and checks).
  std::vector<uint64_t> AllocatedValues(const char* table);
  int64_t CountRows(const char* table);
  // How many allocations wait for the next group commit (for tests).
  size_t AllocationsWaiting();

 private:
  explicit Database(std::unique_ptr<SqlBackend> backend) : backend_(std::move(backend)) {}
  bool CreateSchema();
  // (mu_ held) Sets the report's line_count and reads at most max_lines of its lines from
  // first on.
  bool ReadSomeLines(StoredReport* report, int first, int max_lines);
  // Inside a transaction (mu_ held): the station's own report of the run the record holds, when
  // it is stored and holds no record yet (run_match.cpp); *report 0 when there is none, and
  // *peer its session's peer. False when the database failed.
  bool StationReportOfRun(const ImportedRun& run, int64_t* report, std::string* peer);
  // Inside a transaction (mu_ held): the measurements of an imported run, of its report.
  bool StoreRunMeasurements(const ImportedRun& run, int64_t report, const std::string& peer);
  // Inside a transaction (mu_ held): the points of a calibration set as measurements.
  bool StoreCalMeasurements(int64_t session, uint64_t serial, int64_t set,
                            const std::vector<CalPoint>& points, int64_t time);
  struct PendingAllocation;
  AllocResult Allocate(PoolTable table, int64_t session, const Pool& pool, int64_t time,
                       uint64_t* value);
  // Hands out the values of a batch taken from the queue, one transaction per table.
  void CommitAllocations(const std::vector<PendingAllocation*>& batch);
  // One transaction for allocations from one table. False when it failed as a whole (every
  // result is then kFailed and nothing of it is stored).
  bool AllocateTogether(PoolTable table, const std::vector<PendingAllocation*>& group);
  // One statement's rows (empty when it failed: see *ok).
  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlValue>& values,
                            bool* ok = nullptr);

  std::mutex mu_;
  std::unique_ptr<SqlBackend> backend_;

  // The allocations waiting for the next group commit, and whether one is being committed.
  std::mutex queue_mu_;
  std::condition_variable queue_done_;
  std::vector<PendingAllocation*> queue_;
  bool committing_ = false;
};

}  // namespace tktest
