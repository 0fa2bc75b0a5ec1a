// The SQLite store of the test server. Every statement binds its values; no outside text ever
// becomes part of an SQL text.

#include "testserver/database.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tktest {
namespace {

// The schema. Times are Unix seconds (UTC). Serials and MACs are the 64-bit values of the wire
// kept as SQLite's signed 64-bit integers (the same bit pattern). Rows are only ever added.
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
//
// Storing rules: a report or calibration set and all its lines or points are written in one
// transaction, committed before the reply, or not at all. A report is kept whatever its
// serial: a device serialised by another server, or still on its default serial, is still a
// device that was tested here ("show" says whether this server handed the serial out). The
// protocol carries no line count, and a station sends its lines unescaped: the lines are what
// the braces hold, cut at each ";" that starts a new summary line, so a message holding a ";"
// stays one line; the body keeps the report exactly as sent.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY, station TEXT NOT NULL, peer TEXT NOT NULL, time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS serials(
  value INTEGER PRIMARY KEY, session INTEGER NOT NULL, time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS macs(
  value INTEGER PRIMARY KEY, session INTEGER NOT NULL, time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS reports(
  id INTEGER PRIMARY KEY, kind TEXT NOT NULL, serial INTEGER NOT NULL,
  session INTEGER NOT NULL, time INTEGER NOT NULL, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS report_lines(
  report INTEGER NOT NULL, idx INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY(report, idx));
CREATE TABLE IF NOT EXISTS cal_sets(
  id INTEGER PRIMARY KEY, serial INTEGER NOT NULL, session INTEGER NOT NULL,
  time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS cal_points(
  cal_set INTEGER NOT NULL, idx INTEGER NOT NULL, name TEXT NOT NULL,
  value_text TEXT NOT NULL, value REAL, PRIMARY KEY(cal_set, idx));
CREATE INDEX IF NOT EXISTS reports_by_serial ON reports(serial);
CREATE INDEX IF NOT EXISTS cal_sets_by_serial ON cal_sets(serial);
)sql";

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return ok_; }
  Statement& Bind(int i, int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(st_, i, v) == SQLITE_OK;
    return *this;
  }
  Statement& Bind(int i, const std::string& v) {
    ok_ = ok_ && sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  // SQLite keeps no NaN: a value that is not a number is stored as NULL.
  Statement& BindDouble(int i, double v) {
    ok_ = ok_ &&
          (std::isnan(v) ? sqlite3_bind_null(st_, i) : sqlite3_bind_double(st_, i, v)) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error.
  int Step() { return ok_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }
  bool IsNull(int col) { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  double Double(int col) { return sqlite3_column_double(st_, col); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : "";
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool ok_ = false;
};

// Serials are unsigned 64-bit on the wire; SQLite keeps their bit pattern.
int64_t Key(uint64_t v) { return static_cast<int64_t>(v); }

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

std::unique_ptr<Database> Database::Open(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "cannot open database";
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Database> d(new Database(db));
  sqlite3_busy_timeout(db, 10000);
  if (!d->Exec("PRAGMA journal_mode=WAL;") || !d->Exec("PRAGMA synchronous=FULL;") ||
      !d->Exec(kSchema)) {
    *error = sqlite3_errmsg(db);
    return nullptr;
  }
  return d;
}

Database::~Database() { sqlite3_close(db_); }

bool Database::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Database::StartSession(const std::string& station, const std::string& peer, int64_t time,
                            int64_t* session) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, "INSERT INTO sessions(station, peer, time) VALUES(?, ?, ?)");
  if (!st.Bind(1, station).Bind(2, peer).Bind(3, time).Run()) return false;
  *session = sqlite3_last_insert_rowid(db_);
  return true;
}

AllocResult Database::Allocate(const char* table, int64_t session, const Pool& pool, int64_t time,
                               uint64_t* value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Exec("BEGIN IMMEDIATE")) return AllocResult::kFailed;
  std::string select =
      std::string("SELECT MAX(value) FROM ") + table + " WHERE value BETWEEN ? AND ?";
  uint64_t next = pool.first;
  {
    Statement st(db_, select.c_str());
    st.Bind(1, Key(pool.first)).Bind(2, Key(pool.last));
    if (st.Step() != SQLITE_ROW) {
      Exec("ROLLBACK");
      return AllocResult::kFailed;
    }
    if (!st.IsNull(0)) next = static_cast<uint64_t>(st.Int(0)) + 1;
  }
  if (next > pool.last || next < pool.first) {
    Exec("ROLLBACK");
    return AllocResult::kExhausted;
  }
  std::string insert =
      std::string("INSERT INTO ") + table + "(value, session, time) VALUES(?, ?, ?)";
  Statement st(db_, insert.c_str());
  if (!st.Bind(1, Key(next)).Bind(2, session).Bind(3, time).Run() || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    return AllocResult::kFailed;
  }
  *value = next;
  return AllocResult::kOk;
}

AllocResult Database::AllocateSerial(int64_t session, const Pool& pool, int64_t time,
                                     uint64_t* value) {
  return Allocate("serials", session, pool, time, value);
}

AllocResult Database::AllocateMac(int64_t session, const Pool& pool, int64_t time,
                                  uint64_t* value) {
  return Allocate("macs", session, pool, time, value);
}

bool Database::StoreReport(int64_t session, const std::string& kind, uint64_t serial,
                           const std::string& body, const std::vector<std::string>& lines,
                           int64_t time) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Exec("BEGIN IMMEDIATE")) return false;
  bool ok = false;
  {
    Statement st(db_, "INSERT INTO reports(kind, serial, session, time, body) VALUES(?,?,?,?,?)");
    ok = st.Bind(1, kind).Bind(2, Key(serial)).Bind(3, session).Bind(4, time).Bind(5, body).Run();
  }
  int64_t report = sqlite3_last_insert_rowid(db_);
  for (size_t i = 0; ok && i < lines.size(); ++i) {
    Statement st(db_, "INSERT INTO report_lines(report, idx, text) VALUES(?,?,?)");
    ok = st.Bind(1, report).Bind(2, static_cast<int64_t>(i)).Bind(3, lines[i]).Run();
  }
  if (ok && Exec("COMMIT")) return true;
  Exec("ROLLBACK");
  return false;
}

bool Database::StoreCal(int64_t session, uint64_t serial, const std::vector<CalPoint>& points,
                        int64_t time) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Exec("BEGIN IMMEDIATE")) return false;
  bool ok = false;
  {
    Statement st(db_, "INSERT INTO cal_sets(serial, session, time) VALUES(?,?,?)");
    ok = st.Bind(1, Key(serial)).Bind(2, session).Bind(3, time).Run();
  }
  int64_t set = sqlite3_last_insert_rowid(db_);
  for (size_t i = 0; ok && i < points.size(); ++i) {
    Statement st(db_,
                 "INSERT INTO cal_points(cal_set, idx, name, value_text, value) VALUES(?,?,?,?,?)");
    ok = st.Bind(1, set)
             .Bind(2, static_cast<int64_t>(i))
             .Bind(3, points[i].name)
             .Bind(4, points[i].value_text)
             .BindDouble(5, points[i].value)
             .Run();
  }
  if (ok && Exec("COMMIT")) return true;
  Exec("ROLLBACK");
  return false;
}

std::vector<uint64_t> Database::AllocatedValues(const char* table) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint64_t> values;
  std::string sql = std::string("SELECT value FROM ") + table + " ORDER BY value";
  Statement st(db_, sql.c_str());
  while (st.Step() == SQLITE_ROW) values.push_back(static_cast<uint64_t>(st.Int(0)));
  return values;
}

int64_t Database::CountRows(const char* table) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
  Statement st(db_, sql.c_str());
  return st.Step() == SQLITE_ROW ? st.Int(0) : -1;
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
    Statement st(db_,
                 "SELECT s.time, x.station, x.peer FROM serials s JOIN sessions x ON x.id = "
                 "s.session WHERE s.value = ?");
    st.Bind(1, Key(serial));
    bool any = false;
    while (st.Step() == SQLITE_ROW) {
      any = found = true;
      out += "  handed out " + UtcTime(st.Int(0)) + " to " + Shown(st.Text(1)) + " at " +
             Shown(st.Text(2)) + "\n";
    }
    if (!any) out += "  not handed out by this server\n";
  }

  out += "MAC addresses handed out in this device's sessions:\n";
  {
    std::string sql = std::string(
                          "SELECT m.value, m.time, x.station, x.peer FROM macs m JOIN sessions x "
                          "ON x.id = m.session WHERE m.session IN (") +
                      kSessions + ") ORDER BY m.value";
    Statement st(db_, sql.c_str());
    st.Bind(1, Key(serial));
    bool any = false;
    while (st.Step() == SQLITE_ROW) {
      any = found = true;
      out += "  " + FormatMac(static_cast<uint64_t>(st.Int(0))) + " handed out " +
             UtcTime(st.Int(1)) + " to " + Shown(st.Text(2)) + " at " + Shown(st.Text(3)) + "\n";
    }
    if (!any) out += "  none\n";
  }

  out += "Runs, newest first:\n";
  {
    Statement st(db_,
                 "SELECT r.id, r.kind, r.time, x.station, x.peer, (SELECT COUNT(*) FROM "
                 "report_lines l WHERE l.report = r.id) FROM reports r JOIN sessions x ON x.id = "
                 "r.session WHERE r.serial = ? ORDER BY r.id DESC");
    st.Bind(1, Key(serial));
    bool any = false;
    while (st.Step() == SQLITE_ROW) {
      any = found = true;
      out += "  " + st.Text(1) + " report " + UtcTime(st.Int(2)) + " from " + Shown(st.Text(3)) +
             " at " + Shown(st.Text(4)) + ", " + std::to_string(st.Int(5)) + " lines:\n";
      if (st.Int(5) > 0) out += "     #  -TEST-                      -RESULT-    -DETAILS-\n";
      Statement lines(db_, "SELECT idx, text FROM report_lines WHERE report = ? ORDER BY idx");
      lines.Bind(1, st.Int(0));
      while (lines.Step() == SQLITE_ROW) out += ResultRow(lines.Int(0), lines.Text(1));
    }
    if (!any) out += "  none\n";
  }

  out += "Calibration points, newest first:\n";
  {
    Statement st(db_,
                 "SELECT c.id, c.time, x.station, x.peer FROM cal_sets c JOIN sessions x ON "
                 "x.id = c.session WHERE c.serial = ? ORDER BY c.id DESC");
    st.Bind(1, Key(serial));
    bool any = false;
    while (st.Step() == SQLITE_ROW) {
      any = found = true;
      out += "  sent " + UtcTime(st.Int(1)) + " from " + Shown(st.Text(2)) + " at " +
             Shown(st.Text(3)) + ":\n";
      Statement points(db_,
                       "SELECT idx, name, value_text FROM cal_points WHERE cal_set = ? ORDER BY "
                       "idx");
      points.Bind(1, st.Int(0));
      out += "  slot  -NAME-              -VALUE-\n";
      while (points.Step() == SQLITE_ROW) {
        std::snprintf(line, sizeof(line), "    %2lld  ", static_cast<long long>(points.Int(0)));
        out += line + Padded(Shown(points.Text(1)), 20) + Shown(points.Text(2)) + "\n";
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
  for (const char* kind : {"serial", "mac"}) {
    const bool serials = std::string(kind) == "serial";
    out += serials ? "Serial numbers handed out:\n" : "MAC addresses handed out:\n";
    Statement st(db_, serials ? "SELECT v.value, v.time, x.station, x.peer FROM serials v JOIN "
                                "sessions x ON x.id = v.session ORDER BY v.time, v.value"
                              : "SELECT v.value, v.time, x.station, x.peer FROM macs v JOIN "
                                "sessions x ON x.id = v.session ORDER BY v.time, v.value");
    bool any = false;
    while (st.Step() == SQLITE_ROW) {
      any = true;
      const uint64_t value = static_cast<uint64_t>(st.Int(0));
      out += "  " + (serials ? std::to_string(value) : FormatMac(value)) + " " +
             UtcTime(st.Int(1)) + " to " + Shown(st.Text(2)) + " at " + Shown(st.Text(3)) + "\n";
    }
    if (!any) out += "  none\n";
  }
  return out;
}

}  // namespace tktest
