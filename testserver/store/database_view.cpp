// The web view's read queries (database.h). Only SELECT statements, every value bound, one SQL
// text for SQLite and PostgreSQL.

#include <algorithm>

#include "testserver/store/database.h"

namespace tktest {
namespace {

// The sessions that touched a device: its serial was handed out or reported in them.
constexpr const char* kSessionsOfDevice =
    "SELECT session FROM serials WHERE value = ?1 UNION SELECT session FROM reports WHERE "
    "serial = ?1 UNION SELECT session FROM cal_sets WHERE serial = ?1";

// ReportOf reads these columns by position, so the two must change together. The LEFT JOIN keeps
// reports that have no run_times row, with null in the last two columns. The text ends in a space
// because callers append their WHERE clause to it.
constexpr const char* kReportColumns =
    "SELECT r.id, r.kind, r.serial, r.time, r.session, x.station, x.peer, x.time, s.start, "
    "s.end_time FROM reports r JOIN sessions x ON x.id = r.session LEFT JOIN run_times s ON "
    "s.report = r.id ";

// Fills everything but the lines, which callers read separately. start and end are set only when
// the row has them, so a report without run times differs from one that started at 0.
StoredReport ReportOf(const SqlRow& r) {
  StoredReport report;
  report.id = r.Int(0);
  report.kind = r.Text(1);
  report.serial = static_cast<uint64_t>(r.Int(2));
  report.time = r.Int(3);
  report.session = r.Int(4);
  report.station = r.Text(5);
  report.peer = r.Text(6);
  report.session_time = r.Int(7);
  if (!r.IsNull(8)) report.start = r.Int(8);
  if (!r.IsNull(9)) report.end = r.Int(9);
  return report;
}

// Expects value, time, session, station and peer in that order, as the HandedOut queries below
// select them.
HandedOutValue HandedOutOf(const SqlRow& r) {
  HandedOutValue v;
  v.value = static_cast<uint64_t>(r.Int(0));
  v.time = r.Int(1);
  v.session = r.Int(2);
  v.station = r.Text(3);
  v.peer = r.Text(4);
  return v;
}

}  // namespace

// Reads reports in id order, so a caller can go on by passing the last id it got as after. If only
// the lines fail to load, the reports are still returned and ok is false.
std::vector<StoredReport> Database::ReportsAfter(int64_t after, int limit, bool* ok) {
  // Held across both statements, so no other method that takes mu_ can use this Database between
  // the reports and their lines.
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredReport> reports;
  bool ran = false;
  for (const SqlRow& r :
       Query(std::string(kReportColumns) + "WHERE r.id > ?1 ORDER BY r.id LIMIT ?2",
             {after, static_cast<int64_t>(limit)}, &ran)) {
    reports.push_back(ReportOf(r));
  }
  *ok = ran;
  // front() and back() below need at least one report. Finding none is a success: ok is already
  // true then.
  if (!ran || reports.empty()) return reports;
  // The lines of all of them in one statement, in the order of the reports.
  size_t at = 0;
  for (const SqlRow& l :
       Query("SELECT report, text FROM report_lines WHERE report BETWEEN ?1 AND ?2 ORDER BY "
             "report, idx",
             {reports.front().id, reports.back().id}, &ran)) {
    // Both lists rise by report id, so one forward pass pairs them. With reports 5 and 8 and lines
    // of 5, 5, 8, at stays on 5 for two lines and then moves to 8. A line of a report outside the
    // list, say 6, matches nothing and is dropped.
    const int64_t report = l.Int(0);
    while (at < reports.size() && reports[at].id < report) ++at;
    if (at < reports.size() && reports[at].id == report) reports[at].lines.push_back(l.Text(1));
  }
  *ok = ran;
  return reports;
}

// Like the overload above, but bounded by lines as well: it returns whole reports only, and fewer
// than limit when their lines would pass max_lines. Callers go on from the last id returned, not
// from after + limit.
std::vector<StoredReport> Database::ReportsAfter(int64_t after, int limit, int64_t max_lines,
                                                 bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredReport> reports;
  bool ran = false;
  for (const SqlRow& r :
       Query(std::string(kReportColumns) + "WHERE r.id > ?1 ORDER BY r.id LIMIT ?2",
             {after, static_cast<int64_t>(limit)}, &ran)) {
    reports.push_back(ReportOf(r));
  }
  *ok = ran;
  if (!ran || reports.empty()) return reports;
  // One line more than allowed is asked for, since getting it is what tells a cut-off result from
  // one that just fits.
  const std::vector<SqlRow> lines = Query(
      "SELECT report, text FROM report_lines WHERE report BETWEEN ?1 AND ?2 ORDER BY "
      "report, idx LIMIT ?3",
      {reports.front().id, reports.back().id, max_lines + 1}, &ran);
  *ok = ran;
  // Unlike the overload above, a failure here returns no reports, so none appears without its
  // lines.
  if (!ran) return {};
  // Take max_lines 3 and reports 5, 8, 9 with 2, 2 and 1 lines. Four lines come back, the last of
  // report 8, so 8 and 9 are removed and 5 is returned with both its lines.
  if (static_cast<int64_t>(lines.size()) > max_lines) {
    // The report of the last line read may go on: it and those after it wait for the next
    // read; a first report that alone has more lines is read by itself.
    const int64_t unfinished = lines.back().Int(0);
    // Copied before the loop, which may remove this report too.
    StoredReport first = reports.front();
    while (!reports.empty() && reports.back().id >= unfinished) reports.pop_back();
    // The first report alone passes the limit. It is read whole, beyond max_lines, because
    // returning nothing would make the caller ask for the same report forever.
    if (reports.empty()) {
      for (const SqlRow& l : Query("SELECT text FROM report_lines WHERE report = ?1 ORDER BY idx",
                                   {first.id}, &ran)) {
        first.lines.push_back(l.Text(0));
      }
      *ok = ran;
      return {first};
    }
  }
  size_t at = 0;
  for (const SqlRow& l : lines) {
    const int64_t report = l.Int(0);
    while (at < reports.size() && reports[at].id < report) ++at;
    // Lines from here on belong to reports removed above.
    if (at == reports.size()) break;
    if (reports[at].id == report) reports[at].lines.push_back(l.Text(1));
  }
  return reports;
}

// after is excluded and upto included, so ranges that follow each other neither overlap nor miss
// an id.
std::vector<int64_t> Database::ReportIdsBetween(int64_t after, int64_t upto, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int64_t> ids;
  for (const SqlRow& r :
       Query("SELECT id FROM reports WHERE id > ?1 AND id <= ?2 ORDER BY id", {after, upto}, ok)) {
    ids.push_back(r.Int(0));
  }
  return ids;
}

// Newest first by id, each report with all its lines, read by one statement per report.
std::vector<StoredReport> Database::ReportsOfDevice(uint64_t serial, int limit, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredReport> reports;
  bool ran = false;
  for (const SqlRow& r :
       Query(std::string(kReportColumns) + "WHERE r.serial = ?1 ORDER BY r.id DESC LIMIT ?2",
             {SqlKey(serial), static_cast<int64_t>(limit)}, &ran)) {
    reports.push_back(ReportOf(r));
  }
  for (StoredReport& report : reports) {
    bool lines_ran = false;
    for (const SqlRow& l : Query("SELECT text FROM report_lines WHERE report = ?1 ORDER BY idx",
                                 {report.id}, &lines_ran)) {
      report.lines.push_back(l.Text(0));
    }
    // One failure keeps ok false to the end, yet the remaining reports still get their lines.
    ran = ran && lines_ran;
  }
  *ok = ran;
  return reports;
}

// Takes no lock itself: the callers here already hold mu_, and locking a std::mutex again on the
// same thread is undefined. line_count is the report's total, whatever part is read, so a reader
// can tell that more lines exist.
bool Database::ReadSomeLines(StoredReport* report, int first, int max_lines) {
  bool counted = false, read = false;
  const std::vector<SqlRow> count =
      Query("SELECT COUNT(*) FROM report_lines WHERE report = ?1", {report->id}, &counted);
  // A failed count leaves 0, the same as a report without lines; only the return value tells them
  // apart.
  report->line_count = counted && count.size() == 1 ? count[0].Int(0) : 0;
  for (const SqlRow& l :
       Query("SELECT text FROM report_lines WHERE report = ?1 AND idx >= ?2 ORDER BY idx LIMIT ?3",
             {report->id, static_cast<int64_t>(first), static_cast<int64_t>(max_lines)}, &read)) {
    report->lines.push_back(l.Text(0));
  }
  return counted && read;
}

// Pages through a device's reports: limit 20 with skip 40 gives the third page. A report stored
// between two reads shifts the later pages by one. Each report gets at most max_lines lines from
// its start.
std::vector<StoredReport> Database::ReportsOfDevice(uint64_t serial, int limit, int skip,
                                                    int max_lines, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredReport> reports;
  bool ran = false;
  for (const SqlRow& r :
       Query(std::string(kReportColumns) +
                 "WHERE r.serial = ?1 ORDER BY r.id DESC LIMIT ?2 OFFSET ?3",
             {SqlKey(serial), static_cast<int64_t>(limit), static_cast<int64_t>(skip)}, &ran)) {
    reports.push_back(ReportOf(r));
  }
  // The call stands before && ran so that it runs for every report; the other way round, one
  // failure would leave all later reports without lines.
  for (StoredReport& report : reports) ran = ReadSomeLines(&report, 0, max_lines) && ran;
  *ok = ran;
  return reports;
}

int64_t Database::ReportCountOfDevice(uint64_t serial) {
  std::lock_guard<std::mutex> lock(mu_);
  bool ran = false;
  const std::vector<SqlRow> rows =
      Query("SELECT COUNT(*) FROM reports WHERE serial = ?1", {SqlKey(serial)}, &ran);
  // -1 means the count could not be read, while 0 means the device has no reports.
  return ran && rows.size() == 1 ? rows[0].Int(0) : -1;
}

// No value with ok true means there is no such report; no value with ok false means the query
// failed. A report with ok false was found, but its lines or their count could not be read.
std::optional<StoredReport> Database::ReportById(int64_t id, int first_line, int max_lines,
                                                 bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  bool ran = false;
  const std::vector<SqlRow> rows =
      Query(std::string(kReportColumns) + "WHERE r.id = ?1", {id}, &ran);
  *ok = ran;
  if (!ran || rows.size() != 1) return std::nullopt;
  StoredReport report = ReportOf(rows[0]);
  *ok = ReadSomeLines(&report, first_line, max_lines);
  return report;
}

// The newest sets come first, each with its points in idx order. As with the reports, a set whose
// points fail to load stays in the result and turns ok false.
std::vector<StoredCalSet> Database::CalSetsOfDevice(uint64_t serial, int limit, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredCalSet> sets;
  bool ran = false;
  for (const SqlRow& r : Query("SELECT c.id, c.time, x.station, x.peer FROM cal_sets c JOIN "
                               "sessions x ON x.id = c.session WHERE c.serial = ?1 ORDER BY "
                               "c.id DESC LIMIT ?2",
                               {SqlKey(serial), static_cast<int64_t>(limit)}, &ran)) {
    StoredCalSet set;
    set.id = r.Int(0);
    set.time = r.Int(1);
    set.station = r.Text(2);
    set.peer = r.Text(3);
    sets.push_back(std::move(set));
  }
  for (StoredCalSet& set : sets) {
    bool points_ran = false;
    for (const SqlRow& p :
         Query("SELECT idx, name, value_text, value FROM cal_points WHERE cal_set = ?1 ORDER BY "
               "idx",
               {set.id}, &points_ran)) {
      StoredCalPoint point;
      point.slot = p.Int(0);
      point.name = p.Text(1);
      point.value_text = p.Text(2);
      // A point without a number keeps value unset, so it is not mistaken for a measured 0; its
      // text is still in value_text.
      if (!p.IsNull(3)) point.value = p.Real(3);
      set.points.push_back(std::move(point));
    }
    ran = ran && points_ran;
  }
  *ok = ran;
  return sets;
}

// A table name cannot be bound like a value, so it is chosen by the PoolTable and joined into the
// text. since is included, and values of the same time are ordered by value to keep the result
// stable.
std::vector<HandedOutValue> Database::HandedOutSince(PoolTable table, int64_t since, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HandedOutValue> values;
  for (const SqlRow& r : Query(std::string("SELECT v.value, v.time, v.session, x.station, x.peer "
                                           "FROM ") +
                                   PoolTableName(table) +
                                   " v JOIN sessions x ON x.id = v.session WHERE v.time >= ?1 "
                                   "ORDER BY v.time, v.value",
                               {since}, ok)) {
    values.push_back(HandedOutOf(r));
  }
  return values;
}

// Passing the last value received as the next after continues the list without repeating it, since
// after is excluded and upto included.
std::vector<HandedOutValue> Database::HandedOutBetween(PoolTable table, uint64_t after,
                                                       uint64_t upto, int limit, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HandedOutValue> values;
  for (const SqlRow& r : Query(std::string("SELECT v.value, v.time, v.session, x.station, x.peer "
                                           "FROM ") +
                                   PoolTableName(table) +
                                   " v JOIN sessions x ON x.id = v.session WHERE v.value > ?1 AND "
                                   "v.value <= ?2 ORDER BY v.value LIMIT ?3",
                               {SqlKey(after), SqlKey(upto), static_cast<int64_t>(limit)}, ok)) {
    values.push_back(HandedOutOf(r));
  }
  return values;
}

// Gives what was handed out in the sessions that touched this device, which can include values
// meant for other devices. The nested query uses ?1 for the serial, so the limit has to be ?2.
// Oldest come first, so a limit cuts off the latest.
std::vector<HandedOutValue> Database::HandedOutInSessionsOf(PoolTable table, uint64_t serial,
                                                            int limit, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HandedOutValue> values;
  for (const SqlRow& r :
       Query(std::string("SELECT v.value, v.time, v.session, x.station, x.peer FROM ") +
                 PoolTableName(table) +
                 " v JOIN sessions x ON x.id = v.session WHERE v.session IN (" + kSessionsOfDevice +
                 ") ORDER BY v.time, v.value LIMIT ?2",
             {SqlKey(serial), static_cast<int64_t>(limit)}, ok)) {
    values.push_back(HandedOutOf(r));
  }
  return values;
}

}  // namespace tktest
