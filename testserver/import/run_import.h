// Run records (the JSON file a station run leaves, docs/run-record.md) read for storing in the
// database by "tktest_server import".
//
// A record comes from a file that anybody may have edited, so every field the server keeps is
// checked before anything is stored: its type, its form and its bounds, and that the rows agree
// with the verdict. What is stored is what the station would have sent in its "test" (or, from
// the quick-check bench, "qtest") report: one summary line "<name> : <status> : <details>" per
// row that ran, in list order, and the record's text itself, under its run id. A record of an
// interrupted run (verdict Aborted) is stored so too: the rows that finished (a serial and MAC
// written, so that the server knows they reached the device) and the row that was stopped, as
// "<name> : Aborted : Aborted", so that the run never reads as passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tktest {

// Bounds: a record larger than this is not read.
constexpr size_t kMaxRunRecordBytes = 4u << 20;

// A measurement of the record with a number for its value (those without one are left out).
struct ImportedMeasurement {
  std::string name;
  std::string unit;
  double value = 0;
  std::optional<double> low, high, nominal;
};

struct ImportedRun {
  std::string run_id;   // 16 lower-case hexadecimal digits
  std::string program;  // tktest_cal, tktest_final or tktest_quick
  std::string kind;     // "test", or "qtest" for the quick-check bench
  uint64_t serial = 0;  // 0 when the run read none
  int64_t start = 0;    // Unix seconds, UTC
  int64_t end = 0;
  std::string verdict;             // Passed, Failed or Aborted (an interrupted run)
  std::vector<std::string> lines;  // the summary lines of the rows that ran
  std::string body;                // the lines joined by ";", as a station's report carries them
  std::string jig;                 // the code of the record's jig, in decimal; empty without one
  std::vector<ImportedMeasurement> measurements;
};

// Checks and reads one record. False and *error (which field, and why) for anything that is not
// a valid record.
bool ParseRunRecord(const std::string& text, ImportedRun* run, std::string* error);

}  // namespace tktest
