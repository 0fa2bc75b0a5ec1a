// The measurements of the web view, kept up to date as they arrive: each new stored measurement
// (Database::MeasurementsAfter) is read once and added to the figures of its series (one
// measurement name on one jig): the moments of each UTC day, which add up to any period
// without reading a row again, and the latest kRecentValues values for the histogram, the
// trend and the drift rules. A page asks for a period and gets its figures in time that
// depends on the days and series shown, not on the rows stored.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testserver/quality/capability.h"
#include "testserver/store/database.h"

namespace tktest {

constexpr size_t kRecentValues = 2000;    // kept per series, newest last
constexpr size_t kTrendValues = 200;      // shown in a trend, and judged by the drift rules
constexpr long long kAlarmMinValues = 6;  // the fewest a rule can judge (kTrendRun)

struct MeasurementPoint {
  int64_t time = 0;
  int64_t day = 0;
  uint64_t serial = 0;
  double value = 0;
};

// One measurement on one jig ("" without one), over a period.
struct SeriesFigures {
  std::string name;
  std::string jig;
  std::string unit;
  Limits limits;  // as the latest value was judged
  Moments moments;
  Capability capability;
  Drift drift;
  std::string alarm;                     // AlarmText; empty when there is none
  std::vector<MeasurementPoint> recent;  // in the period, oldest first, at most kRecentValues
};

struct MeasurementName {
  std::string name;
  std::string unit;
  long long values = 0;  // stored, ever
  std::vector<std::string> jigs;
};

// True for a measurement name as stations make them: 1 to 64 of a-z 0-9 _ .
bool IsMeasurementNameText(const std::string& name);

class MeasurementIndex {
 public:
  explicit MeasurementIndex(Database* db) : db_(db) {}
  // Reads what was stored since the last call. False when the database failed.
  bool Refresh();
  // Every name stored, in name order.
  std::vector<MeasurementName> Names();
  // The series of a name in the days from_day..to_day, one per jig (in jig order); jig, when
  // given, keeps only that one. Empty when the name is unknown.
  std::vector<SeriesFigures> Series(const std::string& name, int64_t from_day, int64_t to_day,
                                    const std::optional<std::string>& jig = std::nullopt);
  // Every series of the period whose figures raise an alarm, by name then jig.
  std::vector<SeriesFigures> Alarms(int64_t from_day, int64_t to_day);
  // The latest day with a measurement, if any.
  std::optional<int64_t> LatestDay();
  long long Stored();

 private:
  struct SeriesData {
    std::string unit;
    Limits limits;
    std::map<int64_t, Moments> days;
    std::deque<MeasurementPoint> recent;
    long long values = 0;
  };
  void Add(const StoredMeasurement& m);
  SeriesFigures FiguresOf(const std::string& name, const std::string& jig, const SeriesData& s,
                          int64_t from_day, int64_t to_day, bool with_points) const;

  Database* db_;
  std::mutex refresh_mu_;  // one reader of the database at a time
  std::mutex mu_;          // the figures
  int64_t last_id_ = 0;
  long long stored_ = 0;
  std::optional<int64_t> latest_day_;
  std::map<std::string, std::map<std::string, SeriesData>> series_;  // name -> jig -> series
};

}  // namespace tktest
