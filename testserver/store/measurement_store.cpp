// The measurements stored (schema.cpp, step 3): those of an imported run record and the points
// of a calibration set, each with its run's bench, station, jig and day, and read back in id
// order for the web view's figures and, a strand at a time (step 6 indexes them), for its
// export.

#include <cctype>
#include <cmath>
#include <ctime>

#include "testserver/store/cal_nominals.h"
#include "testserver/store/database.h"

namespace tktest {
namespace {

std::string UtcDay(int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  char text[16] = "";
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

SqlValue OptionalReal(const std::optional<double>& v) {
  return SqlValue::Real(v ? *v : std::nan(""));
}

// "cal." and the slot's name in lower case with "_" for each blank: "cal.hs_10.0v_pslope".
std::string CalMeasurementName(const std::string& slot_name) {
  std::string name = "cal.";
  for (unsigned char c : slot_name) {
    name += c == ' ' ? '_' : static_cast<char>(std::tolower(c));
  }
  return name;
}

// The jig code a station's login text names ("... TKTJ:1234"), or "".
std::string JigOfLogin(const std::string& station) {
  const size_t at = station.find("TKTJ:");
  if (at == std::string::npos) return "";
  std::string code;
  for (size_t i = at + 5; i < station.size() && code.size() < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(station[i]))) break;
    code += station[i];
  }
  return code;
}

constexpr const char* kInsertMeasurement =
    "INSERT INTO measurements(report, serial, time, day, bench, station, jig, name, unit, value, "
    "low, high, nominal) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// The columns of a stored measurement, in the order MeasurementOf reads them.
constexpr const char* kMeasurementColumns =
    "SELECT id, report, serial, time, day, bench, station, jig, name, unit, value, low, high, "
    "nominal FROM measurements ";

StoredMeasurement MeasurementOf(const SqlRow& r) {
  StoredMeasurement m;
  m.id = r.Int(0);
  m.report = r.Int(1);
  m.serial = static_cast<uint64_t>(r.Int(2));
  m.time = r.Int(3);
  m.day = r.Text(4);
  m.bench = r.Text(5);
  m.station = r.Text(6);
  m.jig = r.Text(7);
  m.name = r.Text(8);
  m.unit = r.Text(9);
  m.value = r.Real(10);
  if (!r.IsNull(11)) m.low = r.Real(11);
  if (!r.IsNull(12)) m.high = r.Real(12);
  if (!r.IsNull(13)) m.nominal = r.Real(13);
  return m;
}

}  // namespace

bool Database::StoreRunMeasurements(const ImportedRun& run, int64_t report,
                                    const std::string& peer) {
  SqlBackend& b = *backend_;
  const std::string day = UtcDay(run.end);
  for (const ImportedMeasurement& m : run.measurements) {
    if (!b.Run(kInsertMeasurement,
               {report, SqlKey(run.serial), run.end, day, run.program, peer, run.jig, m.name,
                m.unit, SqlValue::Real(m.value), OptionalReal(m.low), OptionalReal(m.high),
                OptionalReal(m.nominal)})) {
      return false;
    }
  }
  return true;
}

bool Database::StoreCalMeasurements(int64_t session, uint64_t serial, int64_t set,
                                    const std::vector<CalPoint>& points, int64_t time) {
  SqlBackend& b = *backend_;
  bool ok = false;
  const std::vector<SqlRow> who =
      Query("SELECT station, peer FROM sessions WHERE id = ?1", {session}, &ok);
  if (!ok) return false;
  const std::string jig = who.empty() ? "" : JigOfLogin(who[0].Text(0));
  const std::string peer = who.empty() ? "" : who[0].Text(1);
  const std::string day = UtcDay(time);
  for (size_t i = 0; i < points.size(); ++i) {
    const CalNominal* c = CalNominalFor(static_cast<long long>(i), points[i].name);
    if (c == nullptr || !std::isfinite(points[i].value)) continue;
    double low = 0, high = 0;
    CalBounds(*c, &low, &high);
    if (!b.Run(kInsertMeasurement,
               {set, SqlKey(serial), time, day, "tktest_cal", peer, jig,
                CalMeasurementName(c->name), "", SqlValue::Real(points[i].value),
                SqlValue::Real(low), SqlValue::Real(high), SqlValue::Real(c->nominal)})) {
      return false;
    }
  }
  return true;
}

std::vector<StoredMeasurement> Database::MeasurementsOfDays(const std::string& from_day,
                                                            const std::string& to_day, int limit,
                                                            bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredMeasurement> out;
  for (const SqlRow& r :
       Query(std::string(kMeasurementColumns) + "WHERE day BETWEEN ?1 AND ?2 ORDER BY id LIMIT ?3",
             {from_day, to_day, static_cast<int64_t>(limit)}, ok)) {
    out.push_back(MeasurementOf(r));
  }
  return out;
}

std::vector<StoredMeasurement> Database::MeasurementsOfStrand(const MeasurementStrand& strand,
                                                              int64_t after, int limit, bool* ok) {
  // Built of fixed pieces alone: every value the strand holds is bound.
  std::string sql = std::string(kMeasurementColumns) + "WHERE day = ?1 AND bench = ?2";
  std::vector<SqlValue> values = {strand.day, strand.bench};
  auto bind = [&values](SqlValue v) {
    values.push_back(std::move(v));
    return "?" + std::to_string(values.size());
  };
  if (strand.station) sql += " AND station = " + bind(*strand.station);
  if (strand.serial_end) {
    // A serial is kept as the signed 64-bit value of its bits: one above 2^63 - 1 reads
    // negative, and its digits are for the caller to judge. Of the others, those with at least
    // as many digits as the end and whose last digits are it.
    const size_t digits = strand.serial_end->size();
    int64_t lowest = 0, modulus = 1, end = 0;
    for (size_t i = 1; i < digits && i < 19; ++i) lowest = lowest == 0 ? 10 : lowest * 10;
    if (digits <= 18) {
      for (size_t i = 0; i < digits; ++i) {
        modulus *= 10;
        end = end * 10 + ((*strand.serial_end)[i] - '0');
      }
    }
    sql += " AND (serial < 0 OR (serial >= " + bind(lowest) + " AND serial % " + bind(modulus) +
           " = " + bind(end) + "))";
  }
  sql += " AND id > " + bind(after) + " ORDER BY id LIMIT " + bind(static_cast<int64_t>(limit));
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredMeasurement> out;
  for (const SqlRow& r : Query(sql, values, ok)) out.push_back(MeasurementOf(r));
  return out;
}

std::optional<std::string> Database::NextStationOfDay(const std::string& day,
                                                      const std::string& bench,
                                                      const std::string& above,
                                                      const std::string& below, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<SqlRow> rows = Query(
      "SELECT station FROM measurements WHERE day = ?1 AND bench = ?2 AND station > ?3 AND "
      "station < ?4 ORDER BY station LIMIT 1",
      {day, bench, above, below}, ok);
  if (rows.empty()) return std::nullopt;
  return rows[0].Text(0);
}

std::vector<StoredMeasurement> Database::MeasurementsAfter(int64_t after, int limit, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredMeasurement> out;
  for (const SqlRow& r :
       Query(std::string(kMeasurementColumns) + "WHERE id > ?1 ORDER BY id LIMIT ?2",
             {after, static_cast<int64_t>(limit)}, ok)) {
    out.push_back(MeasurementOf(r));
  }
  return out;
}

std::vector<std::pair<int64_t, int64_t>> Database::RunDurationsAfter(int64_t after, int limit,
                                                                     bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const SqlRow& r :
       Query("SELECT report, end_time - start FROM run_times WHERE report > ?1 ORDER BY report "
             "LIMIT ?2",
             {after, static_cast<int64_t>(limit)}, ok)) {
    out.emplace_back(r.Int(0), r.Int(1));
  }
  return out;
}

}  // namespace tktest
