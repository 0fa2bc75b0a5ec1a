// Run records stored by "tktest_server import" and --records: each once, under its run id. A
// record whose station's own report of the run is stored (run_match.cpp) is stored onto that
// report: its start and end, its measurements and its run id go with it, so the run is one run.
// Any other record becomes a report like a station's, in a session of its own.

#include "testserver/store/database.h"

namespace tktest {

ImportResult Database::ImportRun(const ImportedRun& run, const std::string& file,
                                 const std::string& record, int64_t now, const std::string& peer) {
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
  int64_t report = 0;
  std::string station_peer;
  bool ok = StationReportOfRun(run, &report, &station_peer);
  if (ok && report != 0) {
    // The measurements are the station's, as its report is.
    ok = b.Run("INSERT INTO attached_runs(report) VALUES(?1)", {report}) &&
         StoreRunMeasurements(run, report, station_peer);
  } else if (ok) {
    std::vector<SqlRow> rows =
        Query("INSERT INTO sessions(station, peer, time) VALUES(?1, ?2, ?3) RETURNING id",
              {"run record of " + run.program, peer, now}, &ok);
    ok = ok && rows.size() == 1;
    const int64_t session = ok ? rows[0].Int(0) : 0;
    if (ok) {
      rows = Query(
          "INSERT INTO reports(kind, serial, session, time, body) VALUES(?1, ?2, ?3, ?4, ?5) "
          "RETURNING id",
          {run.kind, SqlKey(run.serial), session, run.end, run.body}, &ok);
      ok = ok && rows.size() == 1;
    }
    report = ok ? rows[0].Int(0) : 0;
    for (size_t i = 0; ok && i < run.lines.size(); ++i) {
      ok = b.Run("INSERT INTO report_lines(report, idx, text) VALUES(?1, ?2, ?3)",
                 {report, static_cast<int64_t>(i), run.lines[i]});
    }
    ok = ok && StoreRunMeasurements(run, report, peer);
  }
  ok = ok && b.Run("INSERT INTO run_times(report, start, end_time) VALUES(?1, ?2, ?3)",
                   {report, run.start, run.end});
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
