// What the web view knows of every run and every value handed out, kept in memory and brought
// up to date from the database before each page (Refresh). Reports, serials and MACs are only
// ever added, so each refresh reads only what is new: the reports above the last id seen (and
// a window below it, for a report that another server on a shared database committed late)
// and the values above the highest seen (below, within and above the view's pool: within a
// pool each value handed out is the lowest above the others), and the records stored onto a
// station's report after it (attached_runs, likewise with a window), which give that run its
// times; such a record is no run of its own, so it counts nowhere. As each run and value arrives
// it is added to what the pages read: per day and bench the runs, passes and first runs, per
// day the failing rows and their messages (an interrupted run is a run, but neither a device's
// first run nor its last for the yields, and its rows are no failures), per pool the values used,
// handed out per day and never reached. So a page sums at most the days of its period, never every
// run or value, and Overview() answers without touching the database.
//
// Thread-safe: one lock around the whole index.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "testserver/store/database.h"
#include "testserver/web/run_summary.h"

namespace tktest {

// Days are whole UTC days counted from 1970-01-01.
int64_t DayOf(int64_t unix_seconds);
// "YYYY-MM-DD".
std::string DayText(int64_t day);
// Reads "YYYY-MM-DD"; nullopt for anything else.
std::optional<int64_t> ParseDay(const std::string& text);

// A station's address as the view shows it: the peer without its port ("10.0.0.11:50000" is
// "10.0.0.11", "[::1]:5" is "::1"); any other peer ("import", a record directory) as it is.
std::string StationAddress(const std::string& peer);

struct RunSummary {
  int64_t id = 0;
  uint64_t serial = 0;
  int64_t time = 0;
  Bench bench = Bench::kFinal;
  bool passed = false;
  bool aborted = false;       // interrupted (RunAborted): listed, in no yield and no Pareto
  int who = 0;                // RunIndex::Who: the session's station text and address
  int64_t duration = -1;      // seconds, -1 when not known (from the record, or from the login)
  int64_t duration_s = -1;    // how long the run took, when its record says; -1 otherwise
                              // (both from the record once it is stored, also after the report)
  std::vector<int> failing;   // row names (RunIndex::RowName), in the order reported
  std::vector<int> messages;  // each failing row's message (RunIndex::Message)
};

struct BenchDay {
  int runs = 0;
  int passed = 0;
  // Devices whose first run on this bench was on this day, and those of them that passed it.
  int first_runs = 0;
  int first_passed = 0;
};

struct ParetoRow {
  std::string row;  // as reported
  int failures = 0;
  double cumulative_percent = 0;
  // The row's most frequent messages in the period ("status : details" as reported), most
  // first (at most kParetoMessages).
  std::vector<std::pair<std::string, int>> messages;
};

struct PoolFigures {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t size = 0;
  uint64_t used = 0;  // values of the pool handed out, ever
  uint64_t left = 0;
  int64_t in_period = 0;                  // handed out on the days of the period
  double per_day = 0;                     // in_period / days of the period
  std::map<int64_t, int> per_day_counts;  // day -> handed out that day (days of the period)
  // Handed out, ever, and never seen on a device: no report carries the serial, or no
  // "Ethernet MAC" row shows the MAC. A run still going counts until it reports.
  int64_t never_reached = 0;
  std::vector<HandedOutValue> never_reached_latest;  // newest first, at most kListLength
};

// Which runs the run list (and its CSV) shows: those of the period that match every filter
// given. serial: decimal digits the serial ends with (the whole serial finds just it).
struct OverviewFilter {
  std::optional<Bench> bench;
  std::optional<bool> passed;
  std::optional<std::string> address;  // StationAddress, exactly
  std::optional<std::string> serial;
};

struct ListedRun {
  RunSummary run;
  std::string station;  // the session's station text (its login, "run record of ...")
  std::string address;
  // The failing rows' names, each once, in the order first reported: at most
  // OverviewFigures::kLatestFailingNames, and more_failing when there are others.
  std::vector<std::string> failing;
  bool more_failing = false;
};

// Which runs the run list page (run_list_page.h) shows; an absent field lets every run through.
struct RunFilter {
  std::optional<Bench> bench;
  std::optional<bool> passed;
  std::optional<std::string> station;  // the station's address (StationAddress)
  std::optional<uint64_t> serial;
  int64_t from_day = 0;
  int64_t to_day = 0;  // inclusive
};

struct RunListEntry {
  RunSummary run;
  std::string station;
  std::vector<std::string> failing;
};

struct RunList {
  int64_t matching = 0;               // runs that pass the filter
  std::vector<RunListEntry> runs;     // newest first, the page asked for
  std::vector<std::string> stations;  // every station address known, in order
};

// One bench on one day (today at the top of the overview).
struct BenchToday {
  int runs = 0;
  int passed = 0;
  int devices = 0;         // tested on the bench that day
  int devices_passed = 0;  // of them, those whose last run there that day passed (final yield)
  int first_runs = 0;      // devices whose first run on the bench was that day
  int first_passed = 0;
};

struct OverviewFigures {
  static constexpr size_t kLatestFailingNames = 20;
  int64_t from_day = 0;
  int64_t to_day = 0;                                         // inclusive
  std::map<int64_t, std::array<BenchDay, kBenchCount>> days;  // every day of the period
  std::array<BenchDay, kBenchCount> period_totals{};
  int64_t runs_in_period = 0;
  std::vector<ParetoRow> pareto;  // every failing row of the period's runs, most first
  int64_t failures_in_period = 0;
  using LatestRun = ListedRun;
  std::vector<LatestRun> latest;  // newest first, at most kListLength, whatever the period
  int64_t runs_stored = 0;
  PoolFigures serials;
  PoolFigures macs;
  // Today (the UTC day of the server's clock), per bench.
  int64_t today = 0;
  std::array<BenchToday, kBenchCount> today_benches{};
  // The run list: the runs of the period that match the filter, newest first, one page.
  OverviewFilter filter;
  int64_t runs_matching = 0;
  int page = 1;  // from 1
  int pages = 1;
  std::vector<ListedRun> runs;
  std::vector<std::string> addresses;  // every station address seen, sorted (for the filter)
};

// What the index keeps of one run, for a page that shows only some of its lines.
struct RunVerdict {
  Bench bench = Bench::kFinal;
  bool passed = false;
  bool aborted = false;
  // The failing rows' names, each once, in the order first reported: at most
  // kMaxFailingNames, and more_failing when there are others.
  std::vector<std::string> failing;
  bool more_failing = false;
};

constexpr size_t kMaxFailingNames = 500;

class RunIndex {
 public:
  static constexpr size_t kListLength = 25;
  static constexpr int kPageLength = 50;
  static constexpr int64_t kMaxPeriodDays = 366;
  static constexpr size_t kParetoMessages = 3;

  RunIndex(Database* db, const Pool& serials, const Pool& macs)
      : db_(db), serial_pool_(serials), mac_pool_(macs) {}

  // Reads what is new. False when the database failed (what was read stays).
  bool Refresh();
  // Values handed out are read at most every ms (0: on every refresh); the pools' figures may
  // then be that much behind, while stations allocating thousands a second are not read again
  // for every page.
  void SetValuesReadEveryMs(int ms) { values_every_ms_ = ms; }
  // The overview of the days from_day..to_day (inclusive; at most kMaxPeriodDays), with page
  // (from 1) of the runs that match filter; today is the day shown at the top.
  OverviewFigures Overview(int64_t from_day, int64_t to_day, const OverviewFilter& filter = {},
                           int page = 1, std::optional<int64_t> today = std::nullopt);
  // Every run of the period that matches filter, newest first (for the CSV export).
  std::vector<ListedRun> MatchingRuns(int64_t from_day, int64_t to_day,
                                      const OverviewFilter& filter);
  // The runs that pass the filter, newest first: skip of them left out, then at most limit.
  RunList Runs(const RunFilter& filter, int64_t skip, int64_t limit);
  // True when some device's report carries the serial, or some "Ethernet MAC" row the MAC.
  bool SerialReached(uint64_t serial);
  bool MacReached(uint64_t mac);
  // The MACs the "Ethernet MAC" rows of the device's runs show, in the order first seen.
  std::vector<uint64_t> MacsOf(uint64_t serial);
  // The verdict of a run the index has read (Refresh first); nullopt for any other.
  std::optional<RunVerdict> Verdict(int64_t id);
  // Whether the run of a report passed; nullopt for a report not read.
  std::optional<bool> PassedOf(int64_t report);
  // The latest day with a run, or nullopt when there is none.
  std::optional<int64_t> LatestRunDay();

 private:
  struct Who {
    std::string station;
    std::string address;
  };
  // What is kept of each day as runs arrive, so that a page sums days rather than runs.
  struct DayFigures {
    std::array<BenchDay, kBenchCount> cells{};
    std::vector<int64_t> run_ids;                 // in id order
    std::unordered_map<int, int> failures;        // row -> failures that day
    std::map<std::pair<int, int>, int> messages;  // (row, message) -> failures that day
  };
  // A value handed out, as the pool figures need it.
  struct Handed {
    int64_t time = 0;
    int who = 0;
    int64_t session = 0;
  };
  struct PoolState {
    std::unordered_map<uint64_t, Handed> values;
    std::map<int64_t, int> per_day;                        // day -> handed out that day
    std::set<std::pair<int64_t, uint64_t>> never_reached;  // (time, value)
    uint64_t used = 0;                                     // of the view's pool
    uint64_t cursor[3] = {0, 0, 0};  // the highest value read below, in and above the pool
  };

  void Add(const StoredReport& report);
  // The times of the runs whose record was stored onto a report already read.
  bool ReadAttachedRuns();
  void AddHandedOut(int table, const Pool& pool, const HandedOutValue& value);
  void Reached(int table, uint64_t value);
  bool ReadHandedOut(int table, const Pool& pool);
  PoolFigures PoolOf(int table, const Pool& pool, int64_t from_day, int64_t to_day) const;
  int RowId(const std::string& name);
  int MessageId(const std::string& text);
  int WhoId(const std::string& station, const std::string& address);
  const RunSummary* RunById(int64_t id) const;
  bool Matches(const RunSummary& run, const OverviewFilter& filter) const;
  ListedRun Listed(const RunSummary& run) const;
  // (mu_ held) The run's failing rows' names, each once, at most max; *more when others.
  std::vector<std::string> FailingNames(const RunSummary& run, size_t max, bool* more) const;
  // Visits the runs of the period that match, newest first, until visit returns false.
  template <typename Visit>
  void EachMatching(int64_t from_day, int64_t to_day, const OverviewFilter& filter,
                    Visit visit) const;

  Database* db_;
  Pool serial_pool_;
  Pool mac_pool_;
  std::mutex mu_;
  std::vector<RunSummary> runs_;  // in id order
  std::unordered_set<int64_t> run_ids_;
  int64_t max_id_ = 0;
  int64_t attached_max_ = 0;  // the highest attached_runs id read
  std::optional<int64_t> latest_day_;
  std::map<int64_t, DayFigures> days_;
  std::vector<std::string> row_names_;
  std::unordered_map<std::string, int> row_ids_;
  std::vector<std::string> messages_;
  std::unordered_map<std::string, int> message_ids_;
  std::vector<Who> whos_;
  std::map<std::pair<std::string, std::string>, int> who_ids_;
  std::set<std::string> addresses_;
  // session -> when its latest report so far was made (a run lasts from the one before).
  std::unordered_map<int64_t, int64_t> session_last_;
  std::unordered_set<uint64_t> reported_serials_;
  std::unordered_set<uint64_t> reached_macs_;
  std::unordered_map<uint64_t, std::vector<uint64_t>> macs_of_serial_;
  // serial -> the device's first run on a bench (earliest time, then lowest id).
  struct FirstRun {
    int64_t time = 0;
    int64_t id = 0;
    bool passed = false;
  };
  std::unordered_map<uint64_t, FirstRun> first_run_[kBenchCount];
  PoolState pools_[2];  // serials, MACs
  int values_every_ms_ = 0;
  int64_t values_read_ms_ = INT64_MIN / 2;  // steady milliseconds of the last read
};

}  // namespace tktest
