// How the web view reads a run from what the station reported: a summary line's three parts,
// the run's verdict, the bench that ran it, and the MAC its "Ethernet MAC" row put in the
// device.
//
// Verdict: a run passed when it has at least one line and every line reads "Passed", the
// station's own rule (a Warning, an Error or a Fatal row, or any other word, makes its verdict
// "** Failed **"). A line that is not "name : status : details" cannot show a pass, so it
// fails the run too. A report carries only the rows that ran (rows skipped after a Fatal send no
// line), and an imported run record becomes the same lines, so both are read alike.
//
// Bench: an imported run record names its program. A station's own report: "test" comes only
// from the calibration bench (the one profile with the jig bit); "qtest" from the final-test
// bench when it holds the rows only that bench reports ("Connect to TKTest Server", "Load web
// pages"), otherwise from the quick-check bench (whose runs reach the server as imported
// records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tktest {

enum class Bench { kCalibration = 0, kFinal = 1, kQuick = 2 };
constexpr int kBenchCount = 3;
// "calibration", "final", "quick".
const char* BenchName(Bench bench);

struct SummaryLineParts {
  std::string name;
  std::string status;
  std::string details;
  bool well_formed = false;  // false: the whole line is in details
};
SummaryLineParts ParseSummaryLine(std::string_view line);

// A row counts as failing unless its status is "Passed".
bool RowFailed(const SummaryLineParts& row);
bool RunPassed(const std::vector<std::string>& lines);
// An interrupted run (its record's verdict "Aborted"): a row of it reads "Aborted", which no
// status a station reports does. Such a run says nothing of the board: the view lists it, marked
// so, and leaves it out of the yields and the Pareto.
bool RunAborted(const std::vector<std::string>& lines);
// "Passed", "Failed", or "Aborted" for an interrupted run.
const char* VerdictName(bool passed, bool aborted);
Bench BenchOfRun(const std::string& kind, const std::string& station,
                 const std::vector<std::string>& lines);
// The MAC written or found by the run's "Ethernet MAC" row (its details hold it as
// XX:XX:XX:XX:XX:XX or XX.XX.XX.XX.XX.XX), if any.
std::optional<uint64_t> MacOfRun(const std::vector<std::string>& lines);

}  // namespace tktest
