// Whole benches as real processes, for end-to-end tests: one scratch bench directory (station
// configuration file, recovery image and web-page file made with z5image, a server database and
// a saved device flash), in which each Run starts tktest_server on that database and z5sim on
// that flash (so one simulated device and one server carry over from run to run), runs one
// station program or utility against them with its standard input closed, stops both and
// gathers what the program printed, the results table, the device's final state and the exit
// status.
//
// POSIX only. Not thread-safe. Every wait is bounded; what was started is stopped.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {

struct BenchRow {
  std::string result;   // "Passed", "Error", "Fatal", "Failed", ...
  std::string details;  // as printed, trailing blanks cut
};

struct BenchResult {
  int status = -1;      // the program's exit status
  std::string output;   // its standard output, CR LF turned into LF
  std::string verdict;  // "** Passed **", "** Failed **", ... from the last "Overall Result:"
  // The rows of the last table, in order, and by name.
  std::vector<std::pair<std::string, BenchRow>> rows;
  std::map<std::string, BenchRow> row;
  nlohmann::json state;  // the device's final state (z5sim --state-out)
  // The rows that are not "Passed", one "name: result details" each, for messages.
  std::string NotPassed() const;
};

class WholeBench {
 public:
  WholeBench();
  ~WholeBench();
  WholeBench(const WholeBench&) = delete;
  WholeBench& operator=(const WholeBench&) = delete;

  // Runs program (tktest_cal, tktest_final, tktest_quick, tktest_info, tktest_erase) against
  // the device of scenario (a file of sim/scenarios/ without ".json", or a path). The first run
  // makes the device from the scenario; later runs power it up from the flash the last run left
  // and take the scenario for the rest (edition, jig, faults): a device moved to another bench.
  BenchResult Run(const std::string& program, const std::string& scenario);

  // A scenario file in the bench directory: the named one with the fields given replaced.
  std::string ScenarioWith(const std::string& scenario, const nlohmann::json& fields);

  // The server's database of this bench, read after the runs (path for sqlite3).
  std::string DatabasePath() const { return dir_.File("server.db"); }

  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  int runs_ = 0;
};

// The server's records, read from its database directly.
struct ServerRecords {
  std::vector<uint64_t> serials;  // handed out, in order
  std::vector<uint64_t> macs;
  struct Report {
    std::string kind;  // "test" or "qtest"
    uint64_t serial = 0;
    std::vector<std::string> lines;
  };
  std::vector<Report> reports;  // oldest first
  struct CalSet {
    uint64_t serial = 0;
    std::vector<std::string> points;  // "name:value" as sent
  };
  std::vector<CalSet> cal_sets;  // oldest first

  // Those of one device.
  std::vector<Report> ReportsOf(uint64_t serial) const;
  std::vector<CalSet> CalSetsOf(uint64_t serial) const;
};
// Everything the database at path holds.
ServerRecords ReadServerRecords(const std::string& path);

// Makes, with z5image, the images a bench's working directory holds: "Z5recovery_10100.bin"
// (version 1.01) and "PackedWebPages.bin" (1000 bytes). False, with a test failure, when one
// could not be made.
bool MakeBenchImages(const ScratchDir& dir);

}  // namespace z5::e2e
