// The store's tables and the numbered steps that create and upgrade them, on either backend.

#include "testserver/store/schema.h"

#include "testserver/store/database.h"

namespace tktest {
namespace {

// The tables. Times are Unix seconds (UTC). Serials and MACs are the 64-bit values of the wire
// kept as signed 64-bit integers (the same bit pattern). Rows are only ever added. Text columns
// hold the bytes as sent (on PostgreSQL as bytea, which takes any byte, NUL included).
//
//   sessions      one per good login: the station's "name version TKTJ:code" and its peer
//   serials       every serial number handed out (value unique), with its session
//   macs          every MAC address handed out (48-bit value, unique), with its session
//   reports       one per "test" or "qtest" report: kind, device serial, session, time, and the
//                 body between the braces exactly as sent
//   report_lines  the report's lines in the order sent (idx from 0): the body cut at each ";"
//                 that starts a new "<name> : <status> : <details>" line (see protocol.h)
//   cal_sets      one per "cal" report: device serial, session, time
//   cal_points    its 41 points in the order sent (idx from 0): name, the value's text as sent,
//                 and the value as a number (NULL when the text is nan or -nan)
//   imported_runs one per run record stored by "tktest_server import" (step 2): its run id
//                 (the key, so a record is stored once however often it is imported), the
//                 report made of it (a "test" or "qtest" report like a station's, in a session
//                 of its own whose peer is "import" or the record directory), or the station's
//                 own report of the same run when it is stored already (attached_runs), the
//                 file as named, the time of the import and the record's text
//   measurements  (step 3) every measurement with a number of an imported run, and each of the
//                 41 points of a "cal" report: its report (or calibration set), the device,
//                 the time and UTC day, the bench (tktest_cal, tktest_final, tktest_quick), the
//                 station's address (the session's peer, or the record directory of a record
//                 read by --records), the jig (its code in decimal, "" without one), the name,
//                 unit, value, the limits it was judged by and its nominal; a calibration point
//                 is named "cal." and its slot's name in lower case with "_" for blanks, and
//                 has its slot's tolerance as limits (testserver/quality/capability.h)
//                 (step 4 indexes the values handed out by time and by session, for the view)
//   run_times     (step 5) the start and end of a run whose record was stored, by its report,
//                 so that the view can show how long the run took
//   attached_runs (step 6) one per run record stored onto the station's own report of the run
//                 (import_store.cpp) rather than as a report of its own: that report, in the
//                 order attached, so that the view learns the times of a report it has read
//                 already; step 6 also indexes imported_runs by report
//                 (step 7 indexes the measurements by day and bench, and by day and station,
//                 for the export)
//   schema_version  the last schema step applied
//
// Storing rules: a report or calibration set and all its lines or points are written in one
// transaction, committed before the reply, or not at all. A report is kept whatever its
// serial: a device serialised by another server, or still on its default serial, is still a
// device that was tested here ("show" says whether this server handed the serial out). The
// protocol carries no line count, and a station sends its lines unescaped: the lines are what
// the braces hold, cut at each ";" that starts a new summary line, so a message holding a ";"
// stays one line; the body keeps the report exactly as sent.
//
// The schema is described once, here: each backend names the column types in its own CREATE
// TABLE. Steps are applied in order, each once (schema_version holds the last one applied), so
// a new step upgrades every database, SQLite or PostgreSQL, when a server next opens it. A step
// only adds; tables and indexes are made "IF NOT EXISTS", so step 1 also adopts a database
// made before schema_version existed.
struct Column {
  const char* name;
  ColumnType type;
  bool not_null;
};
struct Table {
  const char* name;
  std::vector<Column> columns;
  const char* primary_key;  // the key's columns; nullptr when a kId column is the key
};
struct Index {
  const char* name;
  const char* table;
  const char* columns;
};
struct SchemaStep {
  int version;
  std::vector<Table> tables;
  std::vector<Index> indexes;
};

constexpr ColumnType kId = ColumnType::kId;
constexpr ColumnType kInt = ColumnType::kInt;
constexpr ColumnType kReal = ColumnType::kReal;
constexpr ColumnType kText = ColumnType::kText;

const std::vector<SchemaStep>& Schema() {
  static const std::vector<SchemaStep> steps = {
      {1,
       {
           {"sessions",
            {{"id", kId, true},
             {"station", kText, true},
             {"peer", kText, true},
             {"time", kInt, true}},
            nullptr},
           {"serials",
            {{"value", kInt, true}, {"session", kInt, true}, {"time", kInt, true}},
            "value"},
           {"macs",
            {{"value", kInt, true}, {"session", kInt, true}, {"time", kInt, true}},
            "value"},
           {"reports",
            {{"id", kId, true},
             {"kind", kText, true},
             {"serial", kInt, true},
             {"session", kInt, true},
             {"time", kInt, true},
             {"body", kText, true}},
            nullptr},
           {"report_lines",
            {{"report", kInt, true}, {"idx", kInt, true}, {"text", kText, true}},
            "report, idx"},
           {"cal_sets",
            {{"id", kId, true},
             {"serial", kInt, true},
             {"session", kInt, true},
             {"time", kInt, true}},
            nullptr},
           {"cal_points",
            {{"cal_set", kInt, true},
             {"idx", kInt, true},
             {"name", kText, true},
             {"value_text", kText, true},
             {"value", kReal, false}},
            "cal_set, idx"},
       },
       {{"reports_by_serial", "reports", "serial"}, {"cal_sets_by_serial", "cal_sets", "serial"}}},
      {2,
       {
           {"imported_runs",
            {{"run_id", kText, true},
             {"report", kInt, true},
             {"file", kText, true},
             {"time", kInt, true},
             {"record", kText, true}},
            "run_id"},
       },
       {}},
      {3,
       {
           {"measurements",
            {{"id", kId, true},
             {"report", kInt, true},
             {"serial", kInt, true},
             {"time", kInt, true},
             {"day", kText, true},
             {"bench", kText, true},
             {"station", kText, true},
             {"jig", kText, true},
             {"name", kText, true},
             {"unit", kText, true},
             {"value", kReal, true},
             {"low", kReal, false},
             {"high", kReal, false},
             {"nominal", kReal, false}},
            nullptr},
       },
       {{"measurements_by_name", "measurements", "name, jig, time"},
        {"measurements_by_day", "measurements", "day"}}},
      // The web view's reads of the values handed out (those since a time, and those of a
      // device's sessions) find them by index instead of reading every value.
      {4,
       {},
       {{"serials_by_time", "serials", "time"},
        {"macs_by_time", "macs", "time"},
        {"serials_by_session", "serials", "session"},
        {"macs_by_session", "macs", "session"}}},
      {5,
       {
           {"run_times",
            {{"report", kInt, true}, {"start", kInt, true}, {"end_time", kInt, true}},
            "report"},
       },
       {}},
      {6,
       {
           {"attached_runs", {{"id", kId, true}, {"report", kInt, true}}, nullptr},
       },
       {{"imported_runs_by_report", "imported_runs", "report"}}},
      // The measurements export reads a day's rows of one bench (and of one station) in id
      // order, chunk by chunk, straight from these.
      {7,
       {},
       {{"measurements_by_day_bench", "measurements", "day, bench, id"},
        {"measurements_by_day_station", "measurements", "day, station, bench, id"}}},
  };
  return steps;
}

std::string CreateTable(const SqlBackend& backend, const Table& table) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table.name + "(";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    sql += (i ? ", " : "") + std::string(c.name) + " " + backend.ColumnTypeName(c.type);
    if (c.not_null && c.type != kId) sql += " NOT NULL";
  }
  if (table.primary_key) sql += std::string(", PRIMARY KEY(") + table.primary_key + ")";
  return sql + ")";
}
}  // namespace

bool KnownTable(const std::string& name) {
  for (const SchemaStep& step : Schema()) {
    for (const Table& t : step.tables) {
      if (name == t.name) return true;
    }
  }
  return false;
}

bool Database::CreateSchema() {
  std::lock_guard<std::mutex> lock(mu_);
  SqlBackend& b = *backend_;
  if (!b.BeginSchemaChange()) return false;
  std::vector<SqlRow> rows;
  bool ok = b.Run("CREATE TABLE IF NOT EXISTS schema_version(version " + b.ColumnTypeName(kInt) +
                      " NOT NULL)",
                  {}) &&
            b.Run("SELECT MAX(version) FROM schema_version", {}, &rows) && rows.size() == 1;
  const int64_t applied = ok ? rows[0].Int(0) : 0;
  for (const SchemaStep& step : Schema()) {
    if (!ok || step.version <= applied) continue;
    for (const Table& t : step.tables) ok = ok && b.Run(CreateTable(b, t), {});
    for (const Index& i : step.indexes) {
      ok = ok && b.Run(std::string("CREATE INDEX IF NOT EXISTS ") + i.name + " ON " + i.table +
                           "(" + i.columns + ")",
                       {});
    }
    ok = ok && b.Run("INSERT INTO schema_version(version) VALUES(?1)", {step.version});
  }
  if (ok && b.Commit()) return true;
  b.Rollback();
  return false;
}

}  // namespace tktest
