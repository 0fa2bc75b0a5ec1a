#include "testserver/web/view_index.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tktest {
namespace {

// Reports read per statement, so that a first refresh over a large database does not hold the
// store's lock for long at a time.
constexpr int kReportsPerRead = 4000;
// A report committed late (another server on a shared database) is found if its id lies at
// most this far below the highest id seen.
constexpr int64_t kLateReportWindow = 1000;
// Values handed out are read again from this long before the last time seen.
constexpr int64_t kLateValueSeconds = 300;

int TableIndex(PoolTable table) { return table == PoolTable::kSerials ? 0 : 1; }

}  // namespace

int64_t DayOf(int64_t unix_seconds) {
  return unix_seconds >= 0 ? unix_seconds / 86400 : -((-unix_seconds + 86399) / 86400);
}

std::string DayText(int64_t day) {
  const time_t t = static_cast<time_t>(day * 86400);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &tm);
  return text;
}

std::optional<int64_t> ParseDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(8, 2));
  if (tm.tm_year < 70 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  const int64_t day = DayOf(static_cast<int64_t>(timegm(&tm)));
  if (DayText(day) != text) return std::nullopt;  // 2026-02-30 and the like
  return day;
}

int RunIndex::RowId(const std::string& name) {
  auto it = row_ids_.find(name);
  if (it != row_ids_.end()) return it->second;
  const int id = static_cast<int>(row_names_.size());
  row_names_.push_back(name);
  row_ids_.emplace(name, id);
  return id;
}

void RunIndex::Add(const StoredReport& report) {
  if (!run_ids_.insert(report.id).second) return;
  RunSummary run;
  run.id = report.id;
  run.serial = report.serial;
  run.time = report.time;
  run.bench = BenchOfRun(report.kind, report.station, report.lines);
  run.passed = RunPassed(report.lines);
  for (const std::string& line : report.lines) {
    const SummaryLineParts row = ParseSummaryLine(line);
    if (RowFailed(row))
      run.failing.push_back(RowId(row.well_formed ? row.name : "(unreadable line)"));
  }
  if (report.lines.empty()) run.failing.push_back(RowId("(no rows reported)"));
  reported_serials_.insert(report.serial);
  if (std::optional<uint64_t> mac = MacOfRun(report.lines)) {
    reached_macs_.insert(*mac);
    std::vector<uint64_t>& own = macs_of_serial_[report.serial];
    if (std::find(own.begin(), own.end(), *mac) == own.end()) own.push_back(*mac);
  }
  FirstRun& first = first_run_[static_cast<int>(run.bench)][run.serial];
  if (first.id == 0 || run.time < first.time || (run.time == first.time && run.id < first.id)) {
    first = {run.time, run.id, run.passed};
  }
  max_id_ = std::max(max_id_, run.id);
  if (runs_.empty() || runs_.back().id < run.id) {
    runs_.push_back(std::move(run));
  } else {
    auto at = std::lower_bound(runs_.begin(), runs_.end(), run.id,
                               [](const RunSummary& r, int64_t id) { return r.id < id; });
    runs_.insert(at, std::move(run));
  }
}

void RunIndex::AddHandedOut(PoolTable table, const HandedOutValue& value) {
  const int t = TableIndex(table);
  handed_out_[t].emplace(value.value, value);
  handed_out_max_time_[t] = std::max(handed_out_max_time_[t], value.time);
}

bool RunIndex::Refresh() {
  std::lock_guard<std::mutex> lock(mu_);
  bool ok = true;
  // A report committed after a higher id was read: its id is in the window below the highest
  // id seen (only ids are read for the window; a report is read whole once).
  if (max_id_ > 0) {
    bool read = false;
    for (int64_t id :
         db_->ReportIdsBetween(std::max<int64_t>(0, max_id_ - kLateReportWindow), max_id_, &read)) {
      if (run_ids_.count(id) != 0) continue;
      bool one = false;
      for (const StoredReport& r : db_->ReportsAfter(id - 1, 1, &one)) Add(r);
      if (!one) ok = false;
    }
    if (!read) ok = false;
  }
  int64_t after = max_id_;
  for (;;) {
    bool read = false;
    std::vector<StoredReport> reports = db_->ReportsAfter(after, kReportsPerRead, &read);
    for (const StoredReport& r : reports) Add(r);
    if (!read) ok = false;
    if (!read || reports.size() < static_cast<size_t>(kReportsPerRead)) break;
    after = reports.back().id;
  }
  for (PoolTable table : {PoolTable::kSerials, PoolTable::kMacs}) {
    const int t = TableIndex(table);
    const int64_t since = handed_out_[t].empty() ? 0 : handed_out_max_time_[t] - kLateValueSeconds;
    bool read = false;
    for (const HandedOutValue& v : db_->HandedOutSince(table, since, &read)) AddHandedOut(table, v);
    if (!read) ok = false;
  }
  return ok;
}

bool RunIndex::SerialReached(uint64_t serial) {
  std::lock_guard<std::mutex> lock(mu_);
  return reported_serials_.count(serial) > 0;
}

bool RunIndex::MacReached(uint64_t mac) {
  std::lock_guard<std::mutex> lock(mu_);
  return reached_macs_.count(mac) > 0;
}

std::vector<uint64_t> RunIndex::MacsOf(uint64_t serial) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = macs_of_serial_.find(serial);
  return it == macs_of_serial_.end() ? std::vector<uint64_t>{} : it->second;
}

std::optional<RunVerdict> RunIndex::Verdict(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto at = std::lower_bound(runs_.begin(), runs_.end(), id,
                             [](const RunSummary& r, int64_t wanted) { return r.id < wanted; });
  if (at == runs_.end() || at->id != id) return std::nullopt;
  RunVerdict v;
  v.bench = at->bench;
  v.passed = at->passed;
  for (int row : at->failing) v.failing.push_back(row_names_[static_cast<size_t>(row)]);
  return v;
}

std::optional<int64_t> RunIndex::LatestRunDay() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<int64_t> latest;
  for (const RunSummary& r : runs_) {
    if (!latest || DayOf(r.time) > *latest) latest = DayOf(r.time);
  }
  return latest;
}

PoolFigures RunIndex::PoolOf(PoolTable table, const Pool& pool, int64_t from_day,
                             int64_t to_day) const {
  const int t = TableIndex(table);
  const bool serials = table == PoolTable::kSerials;
  PoolFigures f;
  f.first = pool.first;
  f.last = pool.last;
  f.size = pool.last - pool.first + 1;
  std::vector<const HandedOutValue*> never;
  for (const auto& [value, v] : handed_out_[t]) {
    if (value >= pool.first && value <= pool.last) ++f.used;
    const int64_t day = DayOf(v.time);
    if (day >= from_day && day <= to_day) {
      ++f.in_period;
      ++f.per_day_counts[day];
    }
    const bool reached =
        serials ? reported_serials_.count(value) > 0 : reached_macs_.count(value) > 0;
    if (!reached) never.push_back(&v);
  }
  f.left = f.size - std::min(f.size, f.used);
  f.per_day = static_cast<double>(f.in_period) / static_cast<double>(to_day - from_day + 1);
  f.never_reached = static_cast<int64_t>(never.size());
  std::sort(never.begin(), never.end(), [](const HandedOutValue* a, const HandedOutValue* b) {
    return a->time != b->time ? a->time > b->time : a->value > b->value;
  });
  for (size_t i = 0; i < never.size() && i < kListLength; ++i) {
    f.never_reached_latest.push_back(*never[i]);
  }
  return f;
}

OverviewFigures RunIndex::Overview(int64_t from_day, int64_t to_day) {
  std::lock_guard<std::mutex> lock(mu_);
  OverviewFigures o;
  o.from_day = from_day;
  o.to_day = std::min(to_day, from_day + kMaxPeriodDays - 1);
  for (int64_t d = o.from_day; d <= o.to_day; ++d) o.days[d];
  std::vector<int> failures(row_names_.size(), 0);
  for (const RunSummary& r : runs_) {
    const int64_t day = DayOf(r.time);
    if (day < o.from_day || day > o.to_day) continue;
    const int b = static_cast<int>(r.bench);
    BenchDay& cell = o.days[day][b];
    ++cell.runs;
    ++o.period_totals[b].runs;
    ++o.runs_in_period;
    if (r.passed) {
      ++cell.passed;
      ++o.period_totals[b].passed;
    }
    for (int row : r.failing) {
      ++failures[static_cast<size_t>(row)];
      ++o.failures_in_period;
    }
  }
  for (int b = 0; b < kBenchCount; ++b) {
    for (const auto& [serial, first] : first_run_[b]) {
      const int64_t day = DayOf(first.time);
      if (day < o.from_day || day > o.to_day) continue;
      BenchDay& cell = o.days[day][b];
      ++cell.first_runs;
      ++o.period_totals[b].first_runs;
      if (first.passed) {
        ++cell.first_passed;
        ++o.period_totals[b].first_passed;
      }
    }
  }
  for (size_t i = 0; i < failures.size(); ++i) {
    if (failures[i] > 0) o.pareto.push_back({row_names_[i], failures[i], 0});
  }
  std::sort(o.pareto.begin(), o.pareto.end(), [](const ParetoRow& a, const ParetoRow& b) {
    return a.failures != b.failures ? a.failures > b.failures : a.row < b.row;
  });
  int64_t running = 0;
  for (ParetoRow& p : o.pareto) {
    running += p.failures;
    p.cumulative_percent = 100.0 * static_cast<double>(running) /
                           static_cast<double>(std::max<int64_t>(1, o.failures_in_period));
  }
  for (auto it = runs_.rbegin(); it != runs_.rend() && o.latest.size() < kListLength; ++it) {
    OverviewFigures::LatestRun latest{*it, {}};
    for (int row : it->failing) latest.failing.push_back(row_names_[static_cast<size_t>(row)]);
    o.latest.push_back(std::move(latest));
  }
  o.runs_stored = static_cast<int64_t>(runs_.size());
  o.serials = PoolOf(PoolTable::kSerials, serial_pool_, o.from_day, o.to_day);
  o.macs = PoolOf(PoolTable::kMacs, mac_pool_, o.from_day, o.to_day);
  return o;
}

}  // namespace tktest
