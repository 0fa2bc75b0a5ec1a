// The list of runs for a manager (/runs, /api/runs, /csv/runs): filtered by bench, verdict,
// station address, serial and period, newest first, kRunsPerPage a page, with each run's
// station address and failing rows; the same runs as JSON and, all of them up to
// kRunsCsvMax, as CSV.
#pragma once

#include <string>

#include "testserver/web/view_index.h"
#include "testserver/web/web_routes.h"

namespace tktest {

constexpr int64_t kRunsPerPage = 50;
constexpr int64_t kRunsCsvMax = 100000;

struct RunListRequest {
  RunFilter filter;
  int64_t page = 1;  // from 1
};

// Reads the query (bench, verdict, station, serial, from, to, page) into *out, the period
// defaulting to default_days up to latest_day. An error message when a parameter is wrong.
std::string ParseRunListRequest(const WebRequest& request, int64_t latest_day, int default_days,
                                RunListRequest* out);

std::string RunListHtml(const RunListRequest& request, const RunList& list);
std::string RunListJson(const RunListRequest& request, const RunList& list);
std::string RunListCsv(const RunList& list);

}  // namespace tktest
