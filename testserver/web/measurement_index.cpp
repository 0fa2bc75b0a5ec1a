/*
 * Keeps running figures per measurement name and jig in memory, so pages are answered without
 * reading rows again. Refresh passes new database rows to Add, which updates day moments and a
 * bounded list of recent values; FiguresOf combines both for Series and Alarms. Queries see only
 * what Refresh has already added.
 */
#include "testserver/web/measurement_index.h"

#include <algorithm>

#include "testserver/web/view_index.h"

namespace tktest {

bool IsMeasurementNameText(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}

// Holding refresh_mu_ throughout keeps two callers from adding the same rows twice, while mu_ is
// released during the database read so queries can go on. After a failure, batches already added
// stay and the next call resumes after them.
bool MeasurementIndex::Refresh() {
  std::lock_guard<std::mutex> reading(refresh_mu_);
  constexpr int kBatch = 20000;
  for (;;) {
    int64_t after = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      after = last_id_;
    }
    bool ok = false;
    const std::vector<StoredMeasurement> rows = db_->MeasurementsAfter(after, kBatch, &ok);
    if (!ok) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const StoredMeasurement& m : rows) Add(m);
      // The next read starts after this id, so rows must come in ascending id order.
      if (!rows.empty()) last_id_ = rows.back().id;
    }
    // A full batch may have more behind it: 40000 new rows take three reads, the last one empty.
    if (rows.size() < static_cast<size_t>(kBatch)) return true;
  }
}

// The caller must hold mu_.
void MeasurementIndex::Add(const StoredMeasurement& m) {
  SeriesData& s = series_[m.name][m.jig];
  s.unit = m.unit;
  s.limits = {m.low, m.high};
  const int64_t day = DayOf(m.time);
  s.days[day].Add(m.value);
  // In run order: a record imported late (a station that was away) goes where its time is.
  const MeasurementPoint point{m.time, day, m.serial, m.value};
  if (s.recent.empty() || s.recent.back().time <= m.time) {
    s.recent.push_back(point);
  } else {
    auto at = std::upper_bound(s.recent.begin(), s.recent.end(), m.time,
                               [](int64_t t, const MeasurementPoint& p) { return t < p.time; });
    s.recent.insert(at, point);
  }
  // In a full list, a late record older than all the others is inserted at the front and dropped
  // here at once, yet it still counts in its day's moments.
  if (s.recent.size() > kRecentValues) s.recent.pop_front();
  ++s.values;
  ++stored_;
  if (!latest_day_ || day > *latest_day_) latest_day_ = day;
}

SeriesFigures MeasurementIndex::FiguresOf(const std::string& name, const std::string& jig,
                                          const SeriesData& s, int64_t from_day, int64_t to_day,
                                          bool with_points) const {
  SeriesFigures f;
  f.name = name;
  f.jig = jig;
  f.unit = s.unit;
  f.limits = s.limits;
  for (auto it = s.days.lower_bound(from_day); it != s.days.end() && it->first <= to_day; ++it) {
    f.moments.Merge(it->second);
  }
  f.capability = CapabilityOf(f.moments, f.limits);
  if (with_points) {
    for (const MeasurementPoint& p : s.recent) {
      if (p.day >= from_day && p.day <= to_day) f.recent.push_back(p);
    }
  }
  // The latest values of the period, oldest first, for the drift rules.
  std::vector<double> latest;
  // Walks back from the newest; recent is in time order, so the first day before from_day ends the
  // search. Of 500 kept values in the period, the newest 200 are taken.
  for (auto it = s.recent.rbegin(); it != s.recent.rend() && latest.size() < kTrendValues; ++it) {
    if (it->day > to_day) continue;
    if (it->day < from_day) break;
    latest.push_back(it->value);
  }
  std::reverse(latest.begin(), latest.end());
  // With 5 values the alarm stays empty, so Alarms leaves the series out.
  if (f.moments.n >= kAlarmMinValues) {
    f.drift = DriftOf(latest, f.moments.mean);
    f.alarm = AlarmText(f.capability, f.drift, f.limits);
  }
  return f;
}

std::vector<MeasurementName> MeasurementIndex::Names() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<MeasurementName> names;
  for (const auto& [name, jigs] : series_) {
    MeasurementName n;
    n.name = name;
    for (const auto& [jig, s] : jigs) {
      n.unit = s.unit;
      n.values += s.values;
      n.jigs.push_back(jig);
    }
    names.push_back(std::move(n));
  }
  return names;
}

std::vector<SeriesFigures> MeasurementIndex::Series(const std::string& name, int64_t from_day,
                                                    int64_t to_day,
                                                    const std::optional<std::string>& jig) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SeriesFigures> out;
  auto found = series_.find(name);
  if (found == series_.end()) return out;
  for (const auto& [j, s] : found->second) {
    // An empty string picks the series without a jig; nullopt keeps them all.
    if (jig && *jig != j) continue;
    out.push_back(FiguresOf(name, j, s, from_day, to_day, true));
  }
  return out;
}

std::vector<SeriesFigures> MeasurementIndex::Alarms(int64_t from_day, int64_t to_day) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SeriesFigures> out;
  for (const auto& [name, jigs] : series_) {
    for (const auto& [jig, s] : jigs) {
      // Leaving out the points saves copying up to 2000 per series; drift is still judged, from
      // s.recent.
      SeriesFigures f = FiguresOf(name, jig, s, from_day, to_day, false);
      if (f.alarm.empty()) continue;
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::optional<int64_t> MeasurementIndex::LatestDay() {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_day_;
}

long long MeasurementIndex::Stored() {
  std::lock_guard<std::mutex> lock(mu_);
  return stored_;
}

}  // namespace tktest
