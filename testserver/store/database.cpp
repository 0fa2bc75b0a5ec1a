// The test server's store, on either backend. Every statement binds its values; no outside
// text ever becomes part of an SQL text.

#include "testserver/store/database.h"

#include <cstdio>
#include <ctime>

#include "testserver/store/sqlite_backend.h"
#ifdef Z5_WITH_POSTGRES
#include "testserver/store/postgres_backend.h"
#endif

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
//                 of its own whose peer is "import"), the file as named, the time of the
//                 import and the record's text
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

// The tables a caller may count or list (their names are the code's, never outside text).
bool KnownTable(const std::string& name) {
  for (const SchemaStep& step : Schema()) {
    for (const Table& t : step.tables) {
      if (name == t.name) return true;
    }
  }
  return false;
}

std::string UtcTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Stored text comes from the stations: shown, every byte that is not printable ASCII (and the
// backslash) is written as \xNN or \\, so no stored byte can move a terminal's cursor or
// split a row.
std::string Shown(const std::string& text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// text followed by blanks up to width (none when it is as long or longer).
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// One summary line as a row: its position, then name, status and details in the columns of
// the station's results table. A line that is not "name : status : details" is shown whole.
std::string ResultRow(int64_t idx, const std::string& line) {
  char number[32];
  std::snprintf(number, sizeof(number), "    %2lld  ", static_cast<long long>(idx + 1));
  const std::string kSeparator = " : ";
  size_t first = line.find(kSeparator);
  size_t second = first == std::string::npos ? first : line.find(kSeparator, first + 3);
  if (second == std::string::npos) return number + Shown(line) + "\n";
  return number + Padded(Shown(line.substr(0, first)), 28) +
         Padded(Shown(line.substr(first + 3, second - first - 3)), 12) +
         Shown(line.substr(second + 3)) + "\n";
}
}  // namespace

std::string ShownText(const std::string& text) { return Shown(text); }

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

struct Database::PendingAllocation {
  PoolTable table;
  int64_t session;
  Pool pool;
  int64_t time;
  AllocResult result = AllocResult::kFailed;
  uint64_t value = 0;
  bool done = false;
};

// Group commit: the caller that finds no commit under way takes every allocation waiting
// (its own among them) and commits them; the others wait for it and find their results.
AllocResult Database::Allocate(PoolTable table, int64_t session, const Pool& pool, int64_t time,
                               uint64_t* value) {
  PendingAllocation me{table, session, pool, time};
  std::unique_lock<std::mutex> queue(queue_mu_);
  queue_.push_back(&me);
  while (!me.done) {
    if (committing_) {
      queue_done_.wait(queue);
      continue;
    }
    committing_ = true;
    std::vector<PendingAllocation*> batch;
    batch.swap(queue_);
    queue.unlock();
    CommitAllocations(batch);
    queue.lock();
    for (PendingAllocation* p : batch) p->done = true;
    committing_ = false;
    queue_done_.notify_all();
  }
  if (me.result == AllocResult::kOk) *value = me.value;
  return me.result;
}

void Database::CommitAllocations(const std::vector<PendingAllocation*>& batch) {
  std::lock_guard<std::mutex> lock(mu_);
  for (PoolTable table : {PoolTable::kSerials, PoolTable::kMacs}) {
    std::vector<PendingAllocation*> group;
    for (PendingAllocation* p : batch)
      if (p->table == table) group.push_back(p);
    if (group.empty() || AllocateTogether(table, group) || group.size() == 1) continue;
    // The database refused the shared transaction: each allocation goes again on its own, so
    // one that cannot be stored does not fail the others.
    for (PendingAllocation* p : group) AllocateTogether(table, {p});
  }
}

bool Database::AllocateTogether(PoolTable table, const std::vector<PendingAllocation*>& group) {
  SqlBackend& b = *backend_;
  const std::string name = PoolTableName(table);
  const auto failed = [&group] {
    for (PendingAllocation* p : group) p->result = AllocResult::kFailed;
    return false;
  };
  if (!b.BeginAllocation(table)) return failed();
  for (PendingAllocation* p : group) {
    bool ok = false;
    std::vector<SqlRow> rows =
        Query("SELECT MAX(value) FROM " + name + " WHERE value BETWEEN ?1 AND ?2",
              {SqlKey(p->pool.first), SqlKey(p->pool.last)}, &ok);
    if (!ok || rows.size() != 1) {
      b.Rollback();
      return failed();
    }
    uint64_t next = p->pool.first;
    if (!rows[0].IsNull(0)) next = static_cast<uint64_t>(rows[0].Int(0)) + 1;
    if (next > p->pool.last || next < p->pool.first) {
      p->result = AllocResult::kExhausted;
      continue;
    }
    if (!b.Run("INSERT INTO " + name + "(value, session, time) VALUES(?1, ?2, ?3)",
               {SqlKey(next), p->session, p->time})) {
      b.Rollback();
      return failed();
    }
    p->value = next;
    p->result = AllocResult::kOk;
  }
  if (!b.Commit()) {
    b.Rollback();
    return failed();
  }
  return true;
}

size_t Database::AllocationsWaiting() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return queue_.size();
}

AllocResult Database::AllocateSerial(int64_t session, const Pool& pool, int64_t time,
                                     uint64_t* value) {
  return Allocate(PoolTable::kSerials, session, pool, time, value);
}

AllocResult Database::AllocateMac(int64_t session, const Pool& pool, int64_t time,
                                  uint64_t* value) {
  return Allocate(PoolTable::kMacs, session, pool, time, value);
}

bool Database::StoreReport(int64_t session, const std::string& kind, uint64_t serial,
                           const std::string& body, const std::vector<std::string>& lines,
                           int64_t time) {
  std::lock_guard<std::mutex> lock(mu_);
  SqlBackend& b = *backend_;
  if (!b.Begin()) return false;
  bool ok = false;
  std::vector<SqlRow> rows = Query(
      "INSERT INTO reports(kind, serial, session, time, body) VALUES(?1, ?2, ?3, ?4, ?5) "
      "RETURNING id",
      {kind, SqlKey(serial), session, time, body}, &ok);
  ok = ok && rows.size() == 1;
  const int64_t report = ok ? rows[0].Int(0) : 0;
  for (size_t i = 0; ok && i < lines.size(); ++i) {
    ok = b.Run("INSERT INTO report_lines(report, idx, text) VALUES(?1, ?2, ?3)",
               {report, static_cast<int64_t>(i), lines[i]});
  }
  if (ok && b.Commit()) return true;
  b.Rollback();
  return false;
}

bool Database::StoreCal(int64_t session, uint64_t serial, const std::vector<CalPoint>& points,
                        int64_t time) {
  std::lock_guard<std::mutex> lock(mu_);
  SqlBackend& b = *backend_;
  if (!b.Begin()) return false;
  bool ok = false;
  std::vector<SqlRow> rows =
      Query("INSERT INTO cal_sets(serial, session, time) VALUES(?1, ?2, ?3) RETURNING id",
            {SqlKey(serial), session, time}, &ok);
  ok = ok && rows.size() == 1;
  const int64_t set = ok ? rows[0].Int(0) : 0;
  for (size_t i = 0; ok && i < points.size(); ++i) {
    ok = b.Run(
        "INSERT INTO cal_points(cal_set, idx, name, value_text, value) VALUES(?1, ?2, ?3, ?4, ?5)",
        {set, static_cast<int64_t>(i), points[i].name, points[i].value_text,
         SqlValue::Real(points[i].value)});
  }
  if (ok && b.Commit()) return true;
  b.Rollback();
  return false;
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

bool Database::Describe(uint64_t serial, std::string* text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  char line[256];
  std::snprintf(line, sizeof(line), "Device %llu (0x%016llx)\n",
                static_cast<unsigned long long>(serial), static_cast<unsigned long long>(serial));
  out += line;
  bool found = false;

  // The sessions that touched this device: its serial was handed out or reported in them.
  const char* const kSessions =
      "SELECT session FROM serials WHERE value = ?1 UNION SELECT session FROM reports WHERE "
      "serial = ?1 UNION SELECT session FROM cal_sets WHERE serial = ?1";

  out += "Serial number:\n";
  {
    bool any = false;
    for (const SqlRow& r : Query("SELECT s.time, x.station, x.peer FROM serials s JOIN sessions x "
                                 "ON x.id = s.session WHERE s.value = ?1",
                                 {SqlKey(serial)})) {
      any = found = true;
      out += "  handed out " + UtcTime(r.Int(0)) + " to " + Shown(r.Text(1)) + " at " +
             Shown(r.Text(2)) + "\n";
    }
    if (!any) out += "  not handed out by this server\n";
  }

  out += "MAC addresses handed out in this device's sessions:\n";
  {
    const std::string sql = std::string(
                                "SELECT m.value, m.time, x.station, x.peer FROM macs m JOIN "
                                "sessions x ON x.id = m.session WHERE m.session IN (") +
                            kSessions + ") ORDER BY m.value";
    bool any = false;
    for (const SqlRow& r : Query(sql, {SqlKey(serial)})) {
      any = found = true;
      out += "  " + FormatMac(static_cast<uint64_t>(r.Int(0))) + " handed out " +
             UtcTime(r.Int(1)) + " to " + Shown(r.Text(2)) + " at " + Shown(r.Text(3)) + "\n";
    }
    if (!any) out += "  none\n";
  }

  out += "Runs, newest first:\n";
  {
    bool any = false;
    for (const SqlRow& r :
         Query("SELECT r.id, r.kind, r.time, x.station, x.peer, (SELECT COUNT(*) FROM "
               "report_lines l WHERE l.report = r.id) FROM reports r JOIN sessions x ON x.id = "
               "r.session WHERE r.serial = ?1 ORDER BY r.id DESC",
               {SqlKey(serial)})) {
      any = found = true;
      out += "  " + r.Text(1) + " report " + UtcTime(r.Int(2)) + " from " + Shown(r.Text(3)) +
             " at " + Shown(r.Text(4)) + ", " + std::to_string(r.Int(5)) + " lines:\n";
      if (r.Int(5) > 0) out += "     #  -TEST-                      -RESULT-    -DETAILS-\n";
      for (const SqlRow& l :
           Query("SELECT idx, text FROM report_lines WHERE report = ?1 ORDER BY idx", {r.Int(0)})) {
        out += ResultRow(l.Int(0), l.Text(1));
      }
    }
    if (!any) out += "  none\n";
  }

  out += "Calibration points, newest first:\n";
  {
    bool any = false;
    for (const SqlRow& r : Query("SELECT c.id, c.time, x.station, x.peer FROM cal_sets c JOIN "
                                 "sessions x ON x.id = c.session WHERE c.serial = ?1 ORDER BY "
                                 "c.id DESC",
                                 {SqlKey(serial)})) {
      any = found = true;
      out += "  sent " + UtcTime(r.Int(1)) + " from " + Shown(r.Text(2)) + " at " +
             Shown(r.Text(3)) + ":\n";
      out += "  slot  -NAME-              -VALUE-\n";
      for (const SqlRow& p :
           Query("SELECT idx, name, value_text FROM cal_points WHERE cal_set = ?1 ORDER BY idx",
                 {r.Int(0)})) {
        std::snprintf(line, sizeof(line), "    %2lld  ", static_cast<long long>(p.Int(0)));
        out += line + Padded(Shown(p.Text(1)), 20) + Shown(p.Text(2)) + "\n";
      }
    }
    if (!any) out += "  none\n";
  }
  *text = out;
  return found;
}

std::string Database::DescribeHandedOut() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (PoolTable table : {PoolTable::kSerials, PoolTable::kMacs}) {
    const bool serials = table == PoolTable::kSerials;
    out += serials ? "Serial numbers handed out:\n" : "MAC addresses handed out:\n";
    bool any = false;
    for (const SqlRow& r : Query(std::string("SELECT v.value, v.time, x.station, x.peer FROM ") +
                                     PoolTableName(table) +
                                     " v JOIN sessions x ON x.id = v.session ORDER BY v.time, "
                                     "v.value",
                                 {})) {
      any = true;
      const uint64_t value = static_cast<uint64_t>(r.Int(0));
      out += "  " + (serials ? std::to_string(value) : FormatMac(value)) + " " + UtcTime(r.Int(1)) +
             " to " + Shown(r.Text(2)) + " at " + Shown(r.Text(3)) + "\n";
    }
    if (!any) out += "  none\n";
  }
  return out;
}

ImportResult Database::ImportRun(const ImportedRun& run, const std::string& file,
                                 const std::string& record, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  SqlBackend& b = *backend_;
  auto stored = [&] {
    bool found = false;
    return !Query("SELECT 1 FROM imported_runs WHERE run_id = ?1", {run.run_id}, &found).empty();
  };
  if (!b.Begin()) return ImportResult::kFailed;
  if (stored()) {
    b.Rollback();
    return ImportResult::kAlreadyStored;
  }
  bool ok = false;
  std::vector<SqlRow> rows =
      Query("INSERT INTO sessions(station, peer, time) VALUES(?1, 'import', ?2) RETURNING id",
            {"run record of " + run.program, now}, &ok);
  ok = ok && rows.size() == 1;
  const int64_t session = ok ? rows[0].Int(0) : 0;
  if (ok) {
    rows = Query(
        "INSERT INTO reports(kind, serial, session, time, body) VALUES(?1, ?2, ?3, ?4, ?5) "
        "RETURNING id",
        {run.kind, SqlKey(run.serial), session, run.end, run.body}, &ok);
    ok = ok && rows.size() == 1;
  }
  const int64_t report = ok ? rows[0].Int(0) : 0;
  for (size_t i = 0; ok && i < run.lines.size(); ++i) {
    ok = b.Run("INSERT INTO report_lines(report, idx, text) VALUES(?1, ?2, ?3)",
               {report, static_cast<int64_t>(i), run.lines[i]});
  }
  ok = ok && b.Run(
                 "INSERT INTO imported_runs(run_id, report, file, time, record) "
                 "VALUES(?1, ?2, ?3, ?4, ?5)",
                 {run.run_id, report, file, now, record});
  if (ok && b.Commit()) return ImportResult::kStored;
  b.Rollback();
  // Another import of the same run (on a database that several servers share) may have
  // committed first: then the run is stored, once.
  return stored() ? ImportResult::kAlreadyStored : ImportResult::kFailed;
}

}  // namespace tktest
