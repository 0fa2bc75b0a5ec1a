// What the web view knows of every run and every value handed out, kept in memory and brought
// up to date from the database before each page (Refresh). Reports, serials and MACs are only
// ever added, so each refresh reads only what is new: the reports above the last id seen (and
// a window below it, for a report that another server on a shared database committed late)
// and the values handed out since a little before the last time seen. From it, Overview()
// answers the overview page without scanning the database.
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

struct RunSummary {
  int64_t id = 0;
  uint64_t serial = 0;
  int64_t time = 0;
  Bench bench = Bench::kFinal;
  bool passed = false;
  std::vector<int> failing;           // row names (RunIndex::RowName), in the order reported
  std::vector<int> failing_messages;  // each failing row's message (RunIndex's interned texts)
  int station = 0;                    // the station's address (RunIndex's interned peer texts)
  int64_t duration_s = -1;            // how long the run took, when its record says; -1 otherwise
};

// Which runs a list shows; an absent field lets every run through.
struct RunFilter {
  std::optional<Bench> bench;
  std::optional<bool> passed;
  std::optional<std::string> station;  // the station's address, as stored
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
  // Its most frequent failure messages ("status : details" as reported), most first, at most
  // kParetoMessages, each with its count.
  std::vector<std::pair<std::string, int>> messages;
};
constexpr size_t kParetoMessages = 3;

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

struct OverviewFigures {
  int64_t from_day = 0;
  int64_t to_day = 0;                                         // inclusive
  std::map<int64_t, std::array<BenchDay, kBenchCount>> days;  // every day of the period
  std::array<BenchDay, kBenchCount> period_totals{};
  int64_t runs_in_period = 0;
  std::vector<ParetoRow> pareto;  // every failing row of the period's runs, most first
  int64_t failures_in_period = 0;
  struct LatestRun {
    RunSummary run;
    // The failing rows' names, each once, in the order first reported: at most
    // kLatestFailingNames, and more_failing when there are others.
    std::vector<std::string> failing;
    bool more_failing = false;
  };
  static constexpr size_t kLatestFailingNames = 20;
  std::vector<LatestRun> latest;  // newest first, at most kListLength, whatever the period
  int64_t runs_stored = 0;
  PoolFigures serials;
  PoolFigures macs;
};

// What the index keeps of one run, for a page that shows only some of its lines.
struct RunVerdict {
  Bench bench = Bench::kFinal;
  bool passed = false;
  // The failing rows' names, each once, in the order first reported: at most
  // kMaxFailingNames, and more_failing when there are others.
  std::vector<std::string> failing;
  bool more_failing = false;
};
constexpr size_t kMaxFailingNames = 500;

class RunIndex {
 public:
  static constexpr size_t kListLength = 25;
  static constexpr int64_t kMaxPeriodDays = 366;

  RunIndex(Database* db, const Pool& serials, const Pool& macs)
      : db_(db), serial_pool_(serials), mac_pool_(macs) {}
  // Values handed out are read at most every ms (0: on every refresh); the pools' figures may
  // then be that much behind, while stations allocating thousands a second are not read again
  // for every page.
  void SetValuesReadEveryMs(int ms) { values_every_ms_ = ms; }

  // Reads what is new. False when the database failed (what was read stays).
  bool Refresh();
  // The overview of the days from_day..to_day (inclusive; at most kMaxPeriodDays).
  OverviewFigures Overview(int64_t from_day, int64_t to_day);
  // The runs that pass the filter, newest first: skip of them left out, then at most limit.
  RunList Runs(const RunFilter& filter, int64_t skip, int64_t limit);
  // True when some device's report carries the serial, or some "Ethernet MAC" row the MAC.
  bool SerialReached(uint64_t serial);
  bool MacReached(uint64_t mac);
  // The MACs the "Ethernet MAC" rows of the device's runs show, in the order first seen.
  std::vector<uint64_t> MacsOf(uint64_t serial);
  // The verdict of a run the index has read (Refresh first); nullopt for any other.
  std::optional<RunVerdict> Verdict(int64_t id);
  // The latest day with a run, or nullopt when there is none.
  std::optional<int64_t> LatestRunDay();

 private:
  void Add(const StoredReport& report);
  void AddHandedOut(PoolTable table, const HandedOutValue& value);
  PoolFigures PoolOf(PoolTable table, const Pool& pool, int64_t from_day, int64_t to_day) const;
  int RowId(const std::string& name);
  // (mu_ held) The run's failing rows' names, each once, at most max; *more when others.
  std::vector<std::string> FailingNames(const RunSummary& run, size_t max, bool* more) const;

  Database* db_;
  Pool serial_pool_;
  Pool mac_pool_;
  std::mutex mu_;
  std::vector<RunSummary> runs_;  // in id order
  std::unordered_set<int64_t> run_ids_;
  int64_t max_id_ = 0;
  std::vector<std::string> row_names_;
  std::vector<std::string> station_names_;
  int64_t durations_after_ = 0;  // the last report whose run time was read
  std::vector<std::string> message_names_;
  std::unordered_map<std::string, int> message_ids_;
  std::unordered_map<std::string, int> station_ids_;
  std::unordered_map<std::string, int> row_ids_;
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
  // value -> what was handed out, for serials and MACs.
  std::map<uint64_t, HandedOutValue> handed_out_[2];
  int64_t handed_out_max_time_[2] = {0, 0};
  int64_t late_window_read_[2] = {INT64_MIN / 2, INT64_MIN / 2};  // steady seconds
  int values_every_ms_ = 0;
  int64_t values_read_ms_ = INT64_MIN / 2;  // steady milliseconds of the last read

  // Kept up to date as runs and values arrive, so that a page adds up days instead of runs.
  struct DayFigures {
    std::array<BenchDay, kBenchCount> benches{};
    int64_t runs = 0;
    int64_t failures = 0;
    std::unordered_map<int, int> failing_rows;          // row id -> failures that day
    std::unordered_map<int64_t, int> failing_messages;  // row id << 32 | message id -> failures
  };
  std::map<int64_t, DayFigures> day_figures_;
  std::optional<int64_t> latest_run_day_;
  struct PoolCounts {
    uint64_t used = 0;                             // of the index's pool
    std::map<int64_t, int64_t> per_day;            // day -> handed out
    std::set<std::pair<int64_t, uint64_t>> never;  // (time, value) of those never seen
  };
  PoolCounts pool_counts_[2];
  void Reached(int table, uint64_t value);
  void CountFirstRun(int bench, const FirstRun& first, int sign);
};

}  // namespace tktest
