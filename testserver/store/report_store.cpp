// The "test", "qtest" and "cal" reports stored: each with all its lines or points in one
// transaction, or not at all (the storing rules are with the schema, schema.cpp).

#include "testserver/store/database.h"

namespace tktest {

// Writes a report or a calibration set as one parent row and its child rows, numbered from 0, in a
// single transaction under mu_. The parent's insert returns the id the children carry, and the
// first failure clears ok, which skips the remaining writes and leads to Rollback. Both methods
// lock mu_ themselves, so a caller must not already hold it.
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
  // A commit that fails also falls through to the rollback and returns false.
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
  // Runs before the commit, so a failed measurement undoes the set and its points too. It takes no
  // lock and opens no transaction, relying on this method for both.
  ok = ok && StoreCalMeasurements(session, serial, set, points, time);
  if (ok && b.Commit()) return true;
  b.Rollback();
  return false;
}

}  // namespace tktest
