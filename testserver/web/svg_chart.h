// The web view's charts, drawn by the server as inline SVG: no script, no style sheet, nothing
// fetched. Each chart says what it shows in words (titles, axis labels, the figure beside each
// bar), so it reads without colour; the page shows the same numbers in a table.
#pragma once

#include <string>
#include <vector>

#include "testserver/web/view_index.h"

namespace tktest {

// First-pass yield per day, one panel per bench: a bar per day with its percentage, and the
// device count in the bar's title.
std::string YieldChartSvg(const OverviewFigures& figures);
// The failing rows, most first: a bar per row with its count and the cumulative share.
std::string ParetoChartSvg(const std::vector<ParetoRow>& rows, size_t max_rows);

}  // namespace tktest
