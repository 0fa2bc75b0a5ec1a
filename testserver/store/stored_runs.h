// What the store holds, read back for the web view (http_view.h): reports with their lines,
// calibration sets with their points, and the serials and MACs handed out, each with the
// session that made it. Plain values; the text fields hold the bytes as the stations sent them
// (escape them before they are shown).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tktest {

struct StoredReport {
  int64_t id = 0;
  std::string kind;  // "test" or "qtest"
  uint64_t serial = 0;
  int64_t time = 0;  // Unix seconds, UTC
  int64_t session = 0;
  std::string station;  // the session's login text, or "run record of PROGRAM" for an import
  std::string peer;     // the station's address, or "import"
  std::vector<std::string> lines;
  // How many lines the report has, when a query read only some of them (the web view's paged
  // reads); -1 when lines holds them all.
  int64_t line_count = -1;
  int64_t session_time = 0;  // when the session began (the station's login, or the import)
  int64_t start = 0;         // an imported run's start (its record's), 0 when not known
  int64_t end = 0;           // ... and its end
};

// A run record stored onto the station's report of the run after that report (attached_runs).
struct AttachedRun {
  int64_t id = 0;
  int64_t report = 0;
  int64_t duration = 0;  // seconds, the record's start to its end
};

struct StoredCalPoint {
  int64_t slot = 0;
  std::string name;
  std::string value_text;
  std::optional<double> value;  // none when the station sent nan
};

struct StoredCalSet {
  int64_t id = 0;
  int64_t time = 0;
  std::string station;
  std::string peer;
  std::vector<StoredCalPoint> points;
};

// One measurement of a run (or calibration point), as stored (schema.cpp, step 3).
struct StoredMeasurement {
  int64_t id = 0;
  int64_t report = 0;
  uint64_t serial = 0;
  int64_t time = 0;
  std::string day;      // YYYY-MM-DD (UTC)
  std::string bench;    // tktest_cal, tktest_final or tktest_quick
  std::string station;  // the station's address
  std::string jig;      // the jig's code in decimal, or ""
  std::string name;
  std::string unit;
  double value = 0;
  std::optional<double> low, high, nominal;
};

// One serial or MAC handed out.
struct HandedOutValue {
  uint64_t value = 0;
  int64_t time = 0;
  int64_t session = 0;
  std::string station;
  std::string peer;
};

}  // namespace tktest
