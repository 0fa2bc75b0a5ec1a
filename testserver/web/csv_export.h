// The web view's exports as CSV (RFC 4180: fields separated by commas, lines ended by CRLF, a
// field holding a comma, a quote or a line end put in quotes with its quotes doubled), for a
// spreadsheet. A text that came from a station and begins with = + - @ (or a tab or carriage
// return) is what a spreadsheet would run as a formula: it is written with a ' in front, so it
// reads as the text it is. Numbers the server writes itself are left as they are.
#pragma once

#include <string>
#include <vector>

#include "testserver/store/stored_runs.h"
#include "testserver/web/view_index.h"

namespace tktest {

// One field of text from outside, quoted and neutralised as above.
std::string CsvField(const std::string& text);
// The runs, one line each after a header line: id, time, bench, serial, verdict, station
// address, station, duration in seconds (empty when not known), failing rows (joined by "; ").
std::string RunsCsv(const std::vector<ListedRun>& runs);
// The measurements, one line each after a header line.
std::string MeasurementsCsv(const std::vector<StoredMeasurement>& measurements);

}  // namespace tktest
