/*
 * Keeps a summary of the stored reports and of the handed-out serials and MACs in memory, and
 * answers the view's questions from it without going to the database. Refresh brings it up to
 * date: new reports go through Add, which updates the per-day counts as it goes, then come the
 * times of attached runs, then the handed-out values. Queries such as Overview and Runs only see
 * what the last Refresh read. One mutex guards it all: the entry points take it, while helpers
 * such as Add, PoolOf and EachMatching expect it to be held already. The summaries stay sorted by
 * id, which the binary searches rely on.
 */
#include "testserver/web/view_index.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>

namespace tktest {
namespace {

// Reports read per statement, so that a first refresh over a large database does not hold the
// store's lock for long at a time.
constexpr int kReportsPerRead = 4000;
// Lines read at once at most (a few megabytes), however many lines the reports hold.
constexpr int64_t kLinesPerRead = 40000;
// A report committed late (another server on a shared database) is found if its id lies at
// most this far below the highest id seen.
constexpr int64_t kLateReportWindow = 1000;
}  // namespace

int64_t DayOf(int64_t unix_seconds) {
  // Rounds down for times before 1970 too, where plain division would round towards zero: second
  // -1 gives -(86400 / 86400) = day -1, and second -86401 gives day -2.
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
  // With length, dashes and digits checked first, the std::stoi calls below cannot throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(8, 2));
  if (tm.tm_year < 70 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  // timegm accepts a day past the month's end and carries it over, so 30 February becomes a day in
  // March. Turning the result back into text shows the difference.
  const int64_t day = DayOf(static_cast<int64_t>(timegm(&tm)));
  if (DayText(day) != text) return std::nullopt;  // 2026-02-30 and the like
  return day;
}

// Takes the port off a peer so that one station's connections share an address. Brackets around an
// IPv6 address go too. Whatever does not clearly end in a port, such as a host name or a lone IPv6
// address, comes back unchanged.
std::string StationAddress(const std::string& peer) {
  if (!peer.empty() && peer[0] == '[') {
    const size_t close = peer.find("]:");
    if (close != std::string::npos &&
        peer.find_first_not_of("0123456789", close + 2) == std::string::npos) {
      return peer.substr(1, close - 1);
    }
    return peer;
  }
  const size_t colon = peer.rfind(':');
  if (colon == std::string::npos || colon + 1 == peer.size() ||
      peer.find(':') != colon ||  // a bare IPv6 address
      peer.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
      peer.find_first_not_of("0123456789.", 0) < colon) {
    return peer;
  }
  return peer.substr(0, colon);
}

// An id is the name's position in row_names_. Names are only appended, so ids held in summaries
// and day counts stay valid.
int RunIndex::RowId(const std::string& name) {
  auto it = row_ids_.find(name);
  if (it != row_ids_.end()) return it->second;
  const int id = static_cast<int>(row_names_.size());
  row_names_.push_back(name);
  row_ids_.emplace(name, id);
  return id;
}

int RunIndex::MessageId(const std::string& text) {
  auto it = message_ids_.find(text);
  if (it != message_ids_.end()) return it->second;
  const int id = static_cast<int>(messages_.size());
  messages_.push_back(text);
  message_ids_.emplace(text, id);
  return id;
}

int RunIndex::WhoId(const std::string& station, const std::string& address) {
  // Station and address together form the key, so a station seen at two addresses gets two
  // entries.
  auto key = std::make_pair(station, address);
  auto it = who_ids_.find(key);
  if (it != who_ids_.end()) return it->second;
  const int id = static_cast<int>(whos_.size());
  whos_.push_back({station, address});
  who_ids_.emplace(std::move(key), id);
  return id;
}

const RunSummary* RunIndex::RunById(int64_t id) const {
  auto at = std::lower_bound(runs_.begin(), runs_.end(), id,
                             [](const RunSummary& r, int64_t v) { return r.id < v; });
  // The pointer leads into runs_ and holds only until the next insertion there, so use it under
  // the same lock.
  return at != runs_.end() && at->id == id ? &*at : nullptr;
}

void RunIndex::Add(const StoredReport& report) {
  // Refresh may meet a report twice, through the window of late ids and through the normal read.
  // The counts below only add up, so a second pass would count the run double.
  if (!run_ids_.insert(report.id).second) return;
  RunSummary run;
  run.id = report.id;
  run.serial = report.serial;
  run.time = report.time;
  run.bench = BenchOfRun(report.kind, report.station, report.lines);
  run.passed = RunPassed(report.lines);
  run.aborted = RunAborted(report.lines);
  run.who = WhoId(report.station, StationAddress(report.peer));
  addresses_.insert(whos_[static_cast<size_t>(run.who)].address);
  // A run whose record is stored knows its start and end (the station's clock, exact); without
  // one, a station's report follows its login or its previous report in the same session. A
  // record stored later sets the run's times then (ReadAttachedRuns).
  int64_t& last = session_last_[report.session];
  if (report.start > 0 && report.end >= report.start) {
    run.duration = run.duration_s = report.end - report.start;
  } else {
    // With a login at 1000 and an earlier report at 1100, a report at 1160 took 60 seconds. This
    // estimate fills duration only; duration_s is left for times from a run's record.
    const int64_t began = std::max(report.session_time, last);
    if (began > 0 && began <= report.time) run.duration = report.time - began;
  }
  // A report that arrives out of order must not move the session's last time back.
  last = std::max(last, report.time);
  for (const std::string& line : report.lines) {
    const SummaryLineParts row = ParseSummaryLine(line);
    if (!RowFailed(row)) continue;
    // failing and messages grow in step: entry i of one belongs to entry i of the other, and the
    // day's message counts below depend on it.
    run.failing.push_back(RowId(row.well_formed ? row.name : "(unreadable line)"));
    // The message as reported: "status : details" ("Error : DAC0 low").
    run.messages.push_back(
        MessageId(row.well_formed ? row.status + " : " + row.details : row.details));
  }
  // A report without lines gets a placeholder in both lists, so it has a row to show and to count.
  if (report.lines.empty()) {
    run.failing.push_back(RowId("(no rows reported)"));
    run.messages.push_back(MessageId(""));
  }
  // Table 0 stands for serials and table 1 for MACs, here and in the pool methods.
  if (reported_serials_.insert(report.serial).second) Reached(0, report.serial);
  if (std::optional<uint64_t> mac = MacOfRun(report.lines)) {
    if (reached_macs_.insert(*mac).second) Reached(1, *mac);
    std::vector<uint64_t>& own = macs_of_serial_[report.serial];
    if (std::find(own.begin(), own.end(), *mac) == own.end()) own.push_back(*mac);
  }
  const int b = static_cast<int>(run.bench);
  const int64_t day = DayOf(run.time);
  // This is the day the run took place, which for a late report may lie well back.
  DayFigures& today = days_[day];
  ++today.cells[b].runs;
  if (run.passed) ++today.cells[b].passed;
  // An interrupted run's rows did not fail the board.
  for (size_t i = 0; !run.aborted && i < run.failing.size(); ++i) {
    ++today.failures[run.failing[i]];
    ++today.messages[{run.failing[i], run.messages[i]}];
  }
  // Reports mostly come in id order and are appended; a late one is inserted where its id belongs.
  if (today.run_ids.empty() || today.run_ids.back() < run.id) {
    today.run_ids.push_back(run.id);
  } else {
    today.run_ids.insert(std::lower_bound(today.run_ids.begin(), today.run_ids.end(), run.id),
                         run.id);
  }
  if (!latest_day_ || day > *latest_day_) latest_day_ = day;
  // The device's first run on the bench (an interrupted one is none): the day it counts on
  // moves when an earlier run comes.
  if (!run.aborted) {
    auto [first, is_new] = first_run_[b].try_emplace(run.serial);
    FirstRun& f = first->second;
    // Time decides and the id breaks ties, so the outcome is the same in whatever order the
    // reports arrive.
    if (is_new || run.time < f.time || (run.time == f.time && run.id < f.id)) {
      if (!is_new) {
        // The old day gives back its count before f is overwritten, since both its day and its
        // verdict are read from f. If a pass on day 2 is followed by an earlier failure on day 0,
        // day 2 loses a first run and a first pass, and day 0 gains a first run only.
        BenchDay& old = days_[DayOf(f.time)].cells[b];
        --old.first_runs;
        if (f.passed) --old.first_passed;
      }
      f = {run.time, run.id, run.passed};
      ++today.cells[b].first_runs;
      if (run.passed) ++today.cells[b].first_passed;
    }
  }
  max_id_ = std::max(max_id_, run.id);
  if (runs_.empty() || runs_.back().id < run.id) {
    // The run is moved away here, so this has to stay the last step that uses it.
    runs_.push_back(std::move(run));
  } else {
    auto at = std::lower_bound(runs_.begin(), runs_.end(), run.id,
                               [](const RunSummary& r, int64_t id) { return r.id < id; });
    runs_.insert(at, std::move(run));
  }
}

void RunIndex::Reached(int table, uint64_t value) {
  PoolState& p = pools_[table];
  auto it = p.values.find(value);
  // The set is ordered by time and value, so the stored time is needed to find the entry. A value
  // not known yet as handed out is skipped; AddHandedOut checks for its report when it comes.
  if (it != p.values.end()) p.never_reached.erase({it->second.time, value});
}

void RunIndex::AddHandedOut(int table, const Pool& pool, const HandedOutValue& v) {
  PoolState& p = pools_[table];
  const auto [it, added] = p.values.try_emplace(v.value);
  // A value read again must leave before the counts below are touched.
  if (!added) return;
  it->second = {v.time, WhoId(v.station, v.peer), v.session};
  // used counts values inside the pool only, while the per-day counts include those outside it.
  if (v.value >= pool.first && v.value <= pool.last) ++p.used;
  ++p.per_day[DayOf(v.time)];
  const bool reached =
      table == 0 ? reported_serials_.count(v.value) > 0 : reached_macs_.count(v.value) > 0;
  if (!reached) p.never_reached.insert({v.time, v.value});
}

// Within the view's pool a value handed out is the lowest above those before it, so reading
// above the highest one seen finds every new one; below and above the pool (other servers'
// pools) likewise for each of those ranges.
bool RunIndex::ReadHandedOut(int table, const Pool& pool) {
  constexpr int kValuesPerRead = 20000;
  const PoolTable which = table == 0 ? PoolTable::kSerials : PoolTable::kMacs;
  const uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // For a pool of 100 to 200 the ranges run from 0 to 99, from 99 to 200 and from 200 to the top.
  // The lower bound is where the cursor starts, and reading goes on above it.
  const uint64_t bounds[3][2] = {{0, pool.first > 0 ? pool.first - 1 : 0},
                                 {pool.first > 0 ? pool.first - 1 : 0, pool.last},
                                 {pool.last, top}};
  bool ok = true;
  for (int range = 0; range < 3; ++range) {
    uint64_t& cursor = pools_[table].cursor[range];
    cursor = std::max(cursor, bounds[range][0]);
    // A pool that starts at 0 has nothing below it.
    if (range == 0 && pool.first == 0) continue;
    for (;;) {
      bool read = false;
      std::vector<HandedOutValue> values =
          db_->HandedOutBetween(which, cursor, bounds[range][1], kValuesPerRead, &read);
      for (const HandedOutValue& v : values) {
        AddHandedOut(table, pool, v);
        cursor = std::max(cursor, v.value);
      }
      if (!read) ok = false;
      // A short batch means the range is read to its end. After a failed read the cursor stays at
      // the last value taken in, so the next refresh goes on from there.
      if (!read || values.size() < static_cast<size_t>(kValuesPerRead)) break;
    }
  }
  return ok;
}

bool RunIndex::ReadAttachedRuns() {
  // An attachment committed late (another server on a shared database) lies at most the window
  // below the highest id seen; reading one again sets the same times.
  int64_t after = std::max<int64_t>(0, attached_max_ - kLateReportWindow);
  for (;;) {
    bool read = false;
    const std::vector<AttachedRun> attached = db_->AttachedRunsAfter(after, kReportsPerRead, &read);
    for (const AttachedRun& a : attached) {
      // The next batch starts above the last id of this one, which requires batches in ascending
      // id order.
      after = a.id;
      attached_max_ = std::max(attached_max_, a.id);
      auto at = std::lower_bound(runs_.begin(), runs_.end(), a.report,
                                 [](const RunSummary& r, int64_t id) { return r.id < id; });
      // A report not read yet brings its times when it is.
      if (at != runs_.end() && at->id == a.report && a.duration >= 0) {
        at->duration = at->duration_s = a.duration;
      }
    }
    if (!read) return false;
    if (attached.size() < static_cast<size_t>(kReportsPerRead)) return true;
  }
}

// A failed read does not stop the other steps. The result is then false, but what was read is kept
// and the next call picks up the rest.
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
      // Asking for one report above id - 1 fetches the report with this id.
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
    // Only an empty batch ends the loop. A short one proves nothing, because the limit on lines
    // can end a batch before it holds kReportsPerRead reports.
    if (!read || reports.empty()) break;
    after = reports.back().id;
  }
  // Must follow the reports, since the times are written into summaries that already exist.
  if (!ReadAttachedRuns()) ok = false;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  // Handed-out values are read at most once per interval, so pool figures can lag behind the runs.
  // The steady clock keeps the interval right when the system time is changed.
  if (now_ms - values_read_ms_ < values_every_ms_) return ok;
  // Set before reading, so a failed read also waits for the next interval.
  values_read_ms_ = now_ms;
  if (!ReadHandedOut(0, serial_pool_)) ok = false;
  if (!ReadHandedOut(1, mac_pool_)) ok = false;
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
  // Returns a copy, which the caller can use after the lock is released.
  return it == macs_of_serial_.end() ? std::vector<uint64_t>{} : it->second;
}

std::optional<RunVerdict> RunIndex::Verdict(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto at = std::lower_bound(runs_.begin(), runs_.end(), id,
                             [](const RunSummary& r, int64_t wanted) { return r.id < wanted; });
  // No value means the id is not in the index, which a caller must tell apart from a failed run.
  if (at == runs_.end() || at->id != id) return std::nullopt;
  RunVerdict v;
  v.bench = at->bench;
  v.passed = at->passed;
  v.aborted = at->aborted;
  v.failing = FailingNames(*at, kMaxFailingNames, &v.more_failing);
  return v;
}

std::optional<bool> RunIndex::PassedOf(int64_t report) {
  std::lock_guard<std::mutex> lock(mu_);
  const RunSummary* run = RunById(report);
  return run ? std::optional<bool>(run->passed) : std::nullopt;
}

std::optional<int64_t> RunIndex::LatestRunDay() {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_day_;
}

// Both days count, so to_day must not lie before from_day, or the average below would divide by
// zero or less.
PoolFigures RunIndex::PoolOf(int table, const Pool& pool, int64_t from_day, int64_t to_day) const {
  const PoolState& p = pools_[table];
  PoolFigures f;
  f.first = pool.first;
  f.last = pool.last;
  // Both ends belong to the pool: 470010002 to 470019999 makes 9998 values.
  f.size = pool.last - pool.first + 1;
  f.used = p.used;
  for (auto it = p.per_day.lower_bound(from_day); it != p.per_day.end() && it->first <= to_day;
       ++it) {
    f.in_period += it->second;
    f.per_day_counts[it->first] = it->second;
  }
  // The sizes are unsigned, so used is capped at the size to keep the difference from wrapping
  // round.
  f.left = f.size - std::min(f.size, f.used);
  f.per_day = static_cast<double>(f.in_period) / static_cast<double>(to_day - from_day + 1);
  f.never_reached = static_cast<int64_t>(p.never_reached.size());
  // The set is sorted by time, so walking it backwards lists the latest first.
  for (auto it = p.never_reached.rbegin();
       it != p.never_reached.rend() && f.never_reached_latest.size() < kListLength; ++it) {
    // at() finds each entry, because AddHandedOut stores a value in values before it puts it in
    // never_reached.
    const Handed& h = p.values.at(it->second);
    const Who& who = whos_[static_cast<size_t>(h.who)];
    f.never_reached_latest.push_back({it->second, h.time, h.session, who.station, who.address});
  }
  return f;
}

bool RunIndex::Matches(const RunSummary& r, const OverviewFilter& filter) const {
  if (filter.bench && r.bench != *filter.bench) return false;
  if (filter.passed && r.passed != *filter.passed) return false;
  if (filter.address && whos_[static_cast<size_t>(r.who)].address != *filter.address) return false;
  if (filter.serial) {
    const std::string serial = std::to_string(r.serial);
    const std::string& end = *filter.serial;
    // Matches the end of the serial: 0500 finds 470010500. The length is compared first because
    // the subtraction is unsigned.
    if (end.size() > serial.size() || serial.compare(serial.size() - end.size(), end.size(), end))
      return false;
  }
  return true;
}

// Names each row once, in the order of the report. more becomes true only when a further distinct
// name exists: with max 2, rows A, B, A leave it false, and A, B, C set it.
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

ListedRun RunIndex::Listed(const RunSummary& run) const {
  ListedRun l{run,
              whos_[static_cast<size_t>(run.who)].station,
              whos_[static_cast<size_t>(run.who)].address,
              {},
              false};
  l.failing = FailingNames(run, OverviewFigures::kLatestFailingNames, &l.more_failing);
  return l;
}

RunList RunIndex::Runs(const RunFilter& filter, int64_t skip, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  RunList list;
  OverviewFilter f;
  f.bench = filter.bench;
  f.passed = filter.passed;
  f.address = filter.station;
  EachMatching(filter.from_day, std::min(filter.to_day, filter.from_day + kMaxPeriodDays - 1), f,
               [&](const RunSummary& r) {
                 // Here the serial must match in full, unlike the filter in Matches, which
                 // compares only its end.
                 if (filter.serial && r.serial != *filter.serial) return true;
                 ++list.matching;
                 // Counted before the page is cut, so matching is the total. With skip 1, limit 1
                 // and three matches, the second is listed and matching ends at 3.
                 if (list.matching <= skip || static_cast<int64_t>(list.runs.size()) >= limit) {
                   return true;
                 }
                 bool more = false;
                 list.runs.push_back({r, whos_[static_cast<size_t>(r.who)].address,
                                      FailingNames(r, kMaxFailingNames, &more)});
                 return true;
               });
  list.stations.assign(addresses_.begin(), addresses_.end());
  return list;
}

// The visitor returns false to end the walk. It runs with the mutex held, so it must not call a
// method that locks it again.
template <typename Visit>
void RunIndex::EachMatching(int64_t from_day, int64_t to_day, const OverviewFilter& filter,
                            Visit visit) const {
  // Newest first as stored (by id), the order of the latest runs; a walk over the summaries in
  // memory, never the database.
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    const int64_t day = DayOf(it->time);
    // Days outside the period are skipped and do not end the walk, because a run stored late can
    // have a high id and an early day.
    if (day < from_day || day > to_day || !Matches(*it, filter)) continue;
    if (!visit(*it)) return;
  }
}

std::vector<ListedRun> RunIndex::MatchingRuns(int64_t from_day, int64_t to_day,
                                              const OverviewFilter& filter) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ListedRun> out;
  EachMatching(from_day, std::min(to_day, from_day + kMaxPeriodDays - 1), filter,
               [&](const RunSummary& r) {
                 out.push_back(Listed(r));
                 return true;
               });
  return out;
}

// Everything is gathered under one lock, so the figures agree with each other. The filter and page
// affect the run list only; yields, failures and pools cover the whole period.
OverviewFigures RunIndex::Overview(int64_t from_day, int64_t to_day, const OverviewFilter& filter,
                                   int page, std::optional<int64_t> today) {
  std::lock_guard<std::mutex> lock(mu_);
  OverviewFigures o;
  o.from_day = from_day;
  o.to_day = std::min(to_day, from_day + kMaxPeriodDays - 1);
  // Creates an empty entry for each day, so that days without runs keep their place in the chart.
  for (int64_t d = o.from_day; d <= o.to_day; ++d) o.days[d];
  std::unordered_map<int, int> failures;
  std::map<std::pair<int, int>, int> messages;
  for (auto it = days_.lower_bound(o.from_day); it != days_.end() && it->first <= o.to_day; ++it) {
    const DayFigures& day = it->second;
    o.days[it->first] = day.cells;
    for (int b = 0; b < kBenchCount; ++b) {
      const BenchDay& c = day.cells[static_cast<size_t>(b)];
      BenchDay& t = o.period_totals[static_cast<size_t>(b)];
      t.runs += c.runs;
      t.passed += c.passed;
      t.first_runs += c.first_runs;
      t.first_passed += c.first_passed;
      o.runs_in_period += c.runs;
    }
    for (const auto& [row, n] : day.failures) {
      failures[row] += n;
      o.failures_in_period += n;
    }
    for (const auto& [key, n] : day.messages) messages[key] += n;
  }
  for (const auto& [row, n] : failures) {
    o.pareto.push_back({row_names_[static_cast<size_t>(row)], n, 0, {}});
  }
  std::sort(o.pareto.begin(), o.pareto.end(), [](const ParetoRow& a, const ParetoRow& b) {
    // Ties go by name because the unordered map gives no fixed order.
    return a.failures != b.failures ? a.failures > b.failures : a.row < b.row;
  });
  // Each row's messages, most first (ties by text).
  std::unordered_map<std::string, std::vector<std::pair<std::string, int>>> by_row;
  for (const auto& [key, n] : messages) {
    by_row[row_names_[static_cast<size_t>(key.first)]].emplace_back(
        messages_[static_cast<size_t>(key.second)], n);
  }
  int64_t running = 0;
  for (ParetoRow& p : o.pareto) {
    running += p.failures;
    // Rows with 6, 3 and 1 failures get 60, 90 and 100 percent.
    p.cumulative_percent = 100.0 * static_cast<double>(running) /
                           static_cast<double>(std::max<int64_t>(1, o.failures_in_period));
    std::vector<std::pair<std::string, int>>& m = by_row[p.row];
    std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (m.size() > kParetoMessages) m.resize(kParetoMessages);
    p.messages = std::move(m);
  }
  // The latest runs are taken from the whole index, whatever the period and the filter.
  for (auto it = runs_.rbegin(); it != runs_.rend() && o.latest.size() < kListLength; ++it) {
    o.latest.push_back(Listed(*it));
  }
  o.runs_stored = static_cast<int64_t>(runs_.size());
  o.serials = PoolOf(0, serial_pool_, o.from_day, o.to_day);
  o.macs = PoolOf(1, mac_pool_, o.from_day, o.to_day);

  // Today: its first runs are kept per day; the final yield reads that day's runs.
  o.today = today.value_or(latest_day_.value_or(0));
  auto day = days_.find(o.today);
  if (day != days_.end()) {
    std::unordered_map<uint64_t, const RunSummary*> last[kBenchCount];
    for (int64_t id : day->second.run_ids) {
      const RunSummary* r = RunById(id);
      if (!r) continue;
      const int b = static_cast<int>(r->bench);
      BenchToday& t = o.today_benches[static_cast<size_t>(b)];
      ++t.runs;
      if (r->passed) ++t.passed;
      if (r->aborted) continue;  // a device's last run for the final yield is one that finished
      // A reference to the map's own pointer, null for a device not met before, so the assignment
      // below updates the map. The later run wins, and equal times go by id.
      const RunSummary*& l = last[b][r->serial];
      if (!l || r->time > l->time || (r->time == l->time && r->id > l->id)) l = r;
    }
    for (int b = 0; b < kBenchCount; ++b) {
      BenchToday& t = o.today_benches[static_cast<size_t>(b)];
      t.first_runs = day->second.cells[static_cast<size_t>(b)].first_runs;
      t.first_passed = day->second.cells[static_cast<size_t>(b)].first_passed;
      // This can exceed first_runs: a device first tested on an earlier day and run again today
      // counts here but not there.
      t.devices = static_cast<int>(last[b].size());
      for (const auto& [serial, r] : last[b]) {
        if (r->passed) ++t.devices_passed;
      }
    }
  }

  // The run list: one page of the matching runs (the count walks the period's runs in memory).
  o.filter = filter;
  // Page numbers start at 1, and anything lower is read as page 1.
  const int64_t skip = static_cast<int64_t>(std::max(1, page) - 1) * kPageLength;
  EachMatching(o.from_day, o.to_day, filter, [&](const RunSummary& r) {
    if (o.runs_matching >= skip && o.runs.size() < static_cast<size_t>(kPageLength)) {
      o.runs.push_back(Listed(r));
    }
    // Counting goes on after the page is full, because the number of pages needs the total.
    ++o.runs_matching;
    return true;
  });
  // Rounds up and gives at least one page: with 50 to a page, 101 runs would make 150 / 50 = 3
  // pages.
  o.pages =
      static_cast<int>(std::max<int64_t>(1, (o.runs_matching + kPageLength - 1) / kPageLength));
  o.page = std::min(std::max(1, page), o.pages);
  if (o.page != std::max(1, page)) {
    // Past the last page: the last one.
    o.runs.clear();
    const int64_t from = static_cast<int64_t>(o.page - 1) * kPageLength;
    int64_t at = 0;
    // The last page can only be placed once the total is known, hence a second walk, which stops
    // when the page is full.
    EachMatching(o.from_day, o.to_day, filter, [&](const RunSummary& r) {
      if (at++ >= from) o.runs.push_back(Listed(r));
      return o.runs.size() < static_cast<size_t>(kPageLength);
    });
  }
  // Lists every address seen in the index, so the choice of stations does not shrink with the
  // period or filter.
  o.addresses.assign(addresses_.begin(), addresses_.end());
  return o;
}

}  // namespace tktest
