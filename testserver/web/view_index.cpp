#include "testserver/web/view_index.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tktest {
namespace {

// Reports read per statement, so that a first refresh over a large database does not hold the
// store's lock for long at a time.
constexpr int kReportsPerRead = 4000;
// Lines read at once at most (a few megabytes), however many lines the reports hold.
constexpr int64_t kLinesPerRead = 100000;
// A report committed late (another server on a shared database) is found if its id lies at
// most this far below the highest id seen.
constexpr int64_t kLateReportWindow = 1000;
// Values handed out are read again from this long before the last time seen, every
// kLateValueEverySeconds; in between only those of the last second seen and after are read, so
// that stations allocating thousands of values a second do not make every page read them all
// again. A value another server committed late is then counted within that time.
constexpr int64_t kLateValueSeconds = 300;
constexpr int64_t kLateValueEverySeconds = 30;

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
    if (RowFailed(row)) {
      run.failing.push_back(RowId(row.well_formed ? row.name : "(unreadable line)"));
      const std::string message = row.well_formed ? row.status + " : " + row.details : line;
      auto [it, added] = message_ids_.emplace(message, static_cast<int>(message_names_.size()));
      if (added) message_names_.push_back(message);
      run.failing_messages.push_back(it->second);
    }
  }
  if (report.lines.empty()) run.failing.push_back(RowId("(no rows reported)"));
  {
    auto [it, added] = station_ids_.emplace(report.peer, static_cast<int>(station_names_.size()));
    if (added) station_names_.push_back(report.peer);
    run.station = it->second;
  }
  if (reported_serials_.insert(report.serial).second) Reached(0, report.serial);
  if (std::optional<uint64_t> mac = MacOfRun(report.lines)) {
    if (reached_macs_.insert(*mac).second) Reached(1, *mac);
    std::vector<uint64_t>& own = macs_of_serial_[report.serial];
    if (std::find(own.begin(), own.end(), *mac) == own.end()) own.push_back(*mac);
  }
  const int b = static_cast<int>(run.bench);
  FirstRun& first = first_run_[b][run.serial];
  if (first.id == 0 || run.time < first.time || (run.time == first.time && run.id < first.id)) {
    if (first.id != 0) CountFirstRun(b, first, -1);
    first = {run.time, run.id, run.passed};
    CountFirstRun(b, first, +1);
  }
  const int64_t day = DayOf(run.time);
  DayFigures& figures = day_figures_[day];
  ++figures.runs;
  ++figures.benches[static_cast<size_t>(b)].runs;
  if (run.passed) ++figures.benches[static_cast<size_t>(b)].passed;
  for (size_t i = 0; i < run.failing.size(); ++i) {
    ++figures.failing_rows[run.failing[i]];
    ++figures.failures;
    if (i < run.failing_messages.size()) {
      ++figures.failing_messages[(static_cast<int64_t>(run.failing[i]) << 32) |
                                 static_cast<int64_t>(run.failing_messages[i])];
    }
  }
  if (!latest_run_day_ || day > *latest_run_day_) latest_run_day_ = day;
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
  const bool added = handed_out_[t].emplace(value.value, value).second;
  handed_out_max_time_[t] = std::max(handed_out_max_time_[t], value.time);
  if (!added) return;  // read again in the window for late values
  PoolCounts& counts = pool_counts_[t];
  const Pool& pool = t == 0 ? serial_pool_ : mac_pool_;
  if (value.value >= pool.first && value.value <= pool.last) ++counts.used;
  ++counts.per_day[DayOf(value.time)];
  const bool reached =
      t == 0 ? reported_serials_.count(value.value) > 0 : reached_macs_.count(value.value) > 0;
  if (!reached) counts.never.insert({value.time, value.value});
}

void RunIndex::Reached(int table, uint64_t value) {
  auto it = handed_out_[table].find(value);
  if (it != handed_out_[table].end()) pool_counts_[table].never.erase({it->second.time, value});
}

void RunIndex::CountFirstRun(int bench, const FirstRun& first, int sign) {
  BenchDay& cell = day_figures_[DayOf(first.time)].benches[static_cast<size_t>(bench)];
  cell.first_runs += sign;
  if (first.passed) cell.first_passed += sign;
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
    std::vector<StoredReport> reports =
        db_->ReportsAfter(after, kReportsPerRead, kLinesPerRead, &read);
    for (const StoredReport& r : reports) Add(r);
    if (!read) ok = false;
    if (!read || reports.empty()) break;
    after = reports.back().id;
  }
  // How long the runs took whose record was stored (an import commits its report and its time
  // together, so the times follow the reports read above).
  for (;;) {
    bool read = false;
    const std::vector<std::pair<int64_t, int64_t>> times =
        db_->RunDurationsAfter(durations_after_, kReportsPerRead, &read);
    if (!read) {
      ok = false;
      break;
    }
    for (const auto& [report, seconds] : times) {
      auto at = std::lower_bound(runs_.begin(), runs_.end(), report,
                                 [](const RunSummary& r, int64_t id) { return r.id < id; });
      if (at != runs_.end() && at->id == report) at->duration_s = seconds;
      durations_after_ = report;
    }
    if (times.size() < static_cast<size_t>(kReportsPerRead)) break;
  }
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  if (now_ms - values_read_ms_ < values_every_ms_) return ok;
  values_read_ms_ = now_ms;
  for (PoolTable table : {PoolTable::kSerials, PoolTable::kMacs}) {
    const int t = TableIndex(table);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const bool window = now - late_window_read_[t] >= kLateValueEverySeconds;
    int64_t since = 0;
    if (!handed_out_[t].empty()) {
      since = handed_out_max_time_[t] - (window ? kLateValueSeconds : 0);
    }
    if (window) late_window_read_[t] = now;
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

std::vector<std::string> RunIndex::FailingNames(const RunSummary& run, size_t max,
                                                bool* more) const {
  std::vector<std::string> names;
  std::unordered_set<int> seen;
  *more = false;
  for (int row : run.failing) {
    if (!seen.insert(row).second) continue;
    if (names.size() == max) {
      *more = true;
      break;
    }
    names.push_back(row_names_[static_cast<size_t>(row)]);
  }
  return names;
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
  v.failing = FailingNames(*at, kMaxFailingNames, &v.more_failing);
  return v;
}

std::optional<int64_t> RunIndex::LatestRunDay() {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_run_day_;
}

PoolFigures RunIndex::PoolOf(PoolTable table, const Pool& pool, int64_t from_day,
                             int64_t to_day) const {
  const PoolCounts& counts = pool_counts_[TableIndex(table)];
  PoolFigures f;
  f.first = pool.first;
  f.last = pool.last;
  f.size = pool.last - pool.first + 1;
  f.used = counts.used;
  for (auto it = counts.per_day.lower_bound(from_day);
       it != counts.per_day.end() && it->first <= to_day; ++it) {
    f.in_period += it->second;
    f.per_day_counts[it->first] = static_cast<int>(it->second);
  }
  f.left = f.size - std::min(f.size, f.used);
  f.per_day = static_cast<double>(f.in_period) / static_cast<double>(to_day - from_day + 1);
  f.never_reached = static_cast<int64_t>(counts.never.size());
  const auto& values = handed_out_[TableIndex(table)];
  for (auto it = counts.never.rbegin();
       it != counts.never.rend() && f.never_reached_latest.size() < kListLength; ++it) {
    f.never_reached_latest.push_back(values.at(it->second));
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
  std::unordered_map<int64_t, int> messages;
  for (auto it = day_figures_.lower_bound(o.from_day);
       it != day_figures_.end() && it->first <= o.to_day; ++it) {
    const DayFigures& d = it->second;
    for (int b = 0; b < kBenchCount; ++b) {
      const BenchDay& from = d.benches[static_cast<size_t>(b)];
      BenchDay& cell = o.days[it->first][static_cast<size_t>(b)];
      BenchDay& total = o.period_totals[static_cast<size_t>(b)];
      cell = from;
      total.runs += from.runs;
      total.passed += from.passed;
      total.first_runs += from.first_runs;
      total.first_passed += from.first_passed;
    }
    o.runs_in_period += d.runs;
    o.failures_in_period += d.failures;
    for (const auto& [row, n] : d.failing_rows) failures[static_cast<size_t>(row)] += n;
    for (const auto& [key, n] : d.failing_messages) messages[key] += n;
  }
  for (size_t i = 0; i < failures.size(); ++i) {
    if (failures[i] > 0) o.pareto.push_back({row_names_[i], failures[i], 0});
  }
  std::sort(o.pareto.begin(), o.pareto.end(), [](const ParetoRow& a, const ParetoRow& b) {
    return a.failures != b.failures ? a.failures > b.failures : a.row < b.row;
  });
  // Each row's messages, most first (ties by text).
  std::unordered_map<std::string, std::vector<std::pair<std::string, int>>> by_row;
  for (const auto& [key, n] : messages) {
    by_row[row_names_[static_cast<size_t>(key >> 32)]].push_back(
        {message_names_[static_cast<size_t>(key & 0xFFFFFFFF)], n});
  }
  for (ParetoRow& p : o.pareto) {
    std::vector<std::pair<std::string, int>>& m = by_row[p.row];
    std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (m.size() > kParetoMessages) m.resize(kParetoMessages);
    p.messages = std::move(m);
  }
  int64_t running = 0;
  for (ParetoRow& p : o.pareto) {
    running += p.failures;
    p.cumulative_percent = 100.0 * static_cast<double>(running) /
                           static_cast<double>(std::max<int64_t>(1, o.failures_in_period));
  }
  for (auto it = runs_.rbegin(); it != runs_.rend() && o.latest.size() < kListLength; ++it) {
    OverviewFigures::LatestRun latest{*it, {}, false};
    latest.failing = FailingNames(*it, OverviewFigures::kLatestFailingNames, &latest.more_failing);
    o.latest.push_back(std::move(latest));
  }
  o.runs_stored = static_cast<int64_t>(runs_.size());
  o.serials = PoolOf(PoolTable::kSerials, serial_pool_, o.from_day, o.to_day);
  o.macs = PoolOf(PoolTable::kMacs, mac_pool_, o.from_day, o.to_day);
  return o;
}

RunList RunIndex::Runs(const RunFilter& filter, int64_t skip, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  RunList list;
  std::optional<int> station;
  if (filter.station) {
    auto it = station_ids_.find(*filter.station);
    station = it == station_ids_.end() ? -1 : it->second;
  }
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    const RunSummary& r = *it;
    const int64_t day = DayOf(r.time);
    if (day < filter.from_day || day > filter.to_day) continue;
    if (filter.bench && r.bench != *filter.bench) continue;
    if (filter.passed && r.passed != *filter.passed) continue;
    if (station && r.station != *station) continue;
    if (filter.serial && r.serial != *filter.serial) continue;
    ++list.matching;
    if (list.matching <= skip || static_cast<int64_t>(list.runs.size()) >= limit) continue;
    RunListEntry e{r, station_names_[static_cast<size_t>(r.station)], {}};
    for (int row : r.failing) e.failing.push_back(row_names_[static_cast<size_t>(row)]);
    list.runs.push_back(std::move(e));
  }
  list.stations = station_names_;
  std::sort(list.stations.begin(), list.stations.end());
  return list;
}

}  // namespace tktest
