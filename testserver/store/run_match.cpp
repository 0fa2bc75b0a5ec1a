// The station's own report of a run whose record arrives: a station that reached the server sent
// its results ("Report Test Results") and then wrote its record, so the record of such a run is
// stored onto that report (import_store.cpp) and the run stays one run.
//
// A report is the run's when all of these hold, so that two runs are never taken for one:
// - the record says its report was taken: its "Report Test Results" row passed with "Sent N
//   results." (a run whose report failed, or an interrupted run, has no report to find);
// - the report is of the same device, of the kind the record's bench sends ("test" from the
//   calibration bench, "qtest" from the final-test bench; the quick-check bench sends none);
// - its body is what the station sent for the record's rows: the summary lines of the first N
//   rows (the rows before the report row that ran, in order), each ";" as ",", each "}" as ")"
//   and each line end as a blank, joined by ";";
// - no record is stored with it yet (a record of its own, or another run's);
// - it was stored within an hour of the record's end: the station's and the server's clocks
//   may differ by minutes, not by hours.
// Of several such reports (the same device tested again with the same results), the one
// nearest the record's end in time is the run's.

#include <cstdlib>
#include <string_view>

#include "testserver/store/database.h"

namespace tktest {
namespace {

constexpr std::string_view kReportTaken = "Report Test Results : Passed : Sent ";
constexpr int64_t kClockDifferenceMax = 3600;

// A byte of a summary line as the station sends it: nothing in a line may end the request, start
// another line or close the braces.
char SentByte(char c) {
  switch (c) {
    case '\r':
    case '\n':
      return ' ';
    case ';':
      return ',';
    case '}':
      return ')';
    default:
      return c;
  }
}

// The number of results a report row's line says were sent ("... Sent 17 results. "), or -1.
long long ResultsSent(const std::string& line) {
  if (line.compare(0, kReportTaken.size(), kReportTaken) != 0) return -1;
  size_t at = kReportTaken.size();
  long long n = 0;
  const size_t digits = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - digits < 6) {
    n = n * 10 + (line[at++] - '0');
  }
  if (at == digits) return -1;
  std::string_view rest(line);
  rest.remove_prefix(at);
  if (rest.compare(0, 9, " results.") != 0) return -1;
  return rest.find_first_not_of(' ', 9) == std::string_view::npos ? n : -1;
}

// The kind and body of the report the station sent for the record's run; false when the record
// says none was taken.
bool SentReport(const ImportedRun& run, std::string* kind, std::string* body) {
  if (run.program == "tktest_cal") {
    *kind = "test";
  } else if (run.program == "tktest_final") {
    *kind = "qtest";
  } else {
    return false;
  }
  long long sent = -1;
  size_t report_line = 0;
  for (size_t i = 0; i < run.lines.size(); ++i) {
    const long long n = ResultsSent(run.lines[i]);
    if (n < 0) continue;
    if (sent >= 0) return false;  // one report row to a run
    sent = n;
    report_line = i;
  }
  if (sent < 0 || static_cast<size_t>(sent) > report_line) return false;
  body->clear();
  for (size_t i = 0; i < static_cast<size_t>(sent); ++i) {
    if (i > 0) *body += ';';
    for (char c : run.lines[i]) *body += SentByte(c);
  }
  return true;
}

}  // namespace

bool Database::StationReportOfRun(const ImportedRun& run, int64_t* report, std::string* peer) {
  *report = 0;
  std::string kind, body;
  if (!SentReport(run, &kind, &body)) return true;
  bool ok = false;
  const std::vector<SqlRow> rows = Query(
      "SELECT r.id, r.time, x.peer FROM reports r JOIN sessions x ON x.id = r.session WHERE "
      "r.serial = ?1 AND r.kind = ?2 AND r.time BETWEEN ?3 AND ?4 AND r.body = ?5 AND NOT EXISTS "
      "(SELECT 1 FROM imported_runs i WHERE i.report = r.id) AND NOT EXISTS (SELECT 1 FROM "
      "run_times t WHERE t.report = r.id) ORDER BY r.id",
      {SqlKey(run.serial), kind, run.start - kClockDifferenceMax, run.end + kClockDifferenceMax,
       body},
      &ok);
  if (!ok) return false;
  int64_t nearest = 0;
  for (const SqlRow& r : rows) {
    const int64_t off = std::llabs(r.Int(1) - run.end);
    if (*report == 0 || off < nearest) {
      *report = r.Int(0);
      *peer = r.Text(2);
      nearest = off;
    }
  }
  return true;
}

std::vector<AttachedRun> Database::AttachedRunsAfter(int64_t after, int limit, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AttachedRun> out;
  for (const SqlRow& r :
       Query("SELECT a.id, a.report, t.end_time - t.start FROM attached_runs a JOIN run_times t ON "
             "t.report = a.report WHERE a.id > ?1 ORDER BY a.id LIMIT ?2",
             {after, static_cast<int64_t>(limit)}, ok)) {
    out.push_back({r.Int(0), r.Int(1), r.Int(2)});
  }
  return out;
}

}  // namespace tktest
