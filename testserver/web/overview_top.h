// The top of the overview, for a manager: a serial search, today (the current UTC day) per
// bench (runs, runs passed, first-pass yield), the alarms, and the runs per day of the period
// as a chart. The page reloads itself every kOverviewRefreshSeconds (a meta refresh: no
// script, so the content policy stays strict).
#pragma once

#include <string>

#include "testserver/web/view_index.h"

namespace tktest {

constexpr int kOverviewRefreshSeconds = 60;

std::string OverviewTopHtml(const OverviewFigures& today, const OverviewFigures& period,
                            const std::string& alarms_html);
// Runs per day and bench as stacked bars, a bar per day with its count in its title.
std::string RunsPerDaySvg(const OverviewFigures& period);

}  // namespace tktest
