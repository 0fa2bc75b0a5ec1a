/*
 * Builds the top of the overview page as one HTML string from figures counted beforehand.
 * OverviewTopHtml writes the search form and a table for today, puts in the alarms it is handed,
 * and ends with the chart that RunsPerDaySvg draws from the longer period. Table and chart both
 * walk the benches by number from 0 to kBenchCount - 1, so the figures' arrays, the names and the
 * colours must share the order of the Bench enum.
 */
#include "testserver/web/overview_top.h"

#include <algorithm>
#include <cstdio>

#include "testserver/web/html_text.h"

namespace tktest {
namespace {

// Indexed by a Bench's number: calibration, final, quick. A new bench needs a colour here, or its
// bars would get a null string.
const char* const kTopBenchColours[kBenchCount] = {"#5b7fb5", "#4f9a5b", "#c7a13a"};

// A whole of 0, such as a bench with no runs yet today, gives a dash instead of a division by
// zero. 100.0 keeps the sum in floating point: 1 of 8 is 12.5, not 12.
std::string TopPercent(int part, int whole) {
  return whole > 0 ? Fixed(100.0 * part / whole, 1) + "%" : "&ndash;";
}

}  // namespace

std::string RunsPerDaySvg(const OverviewFigures& f) {
  const double width = 640, height = 180, left = 40, bottom = 25, top = 10;
  // The tallest day's total over all benches sets the scale. It starts at 1 because the bar
  // heights are divided by it.
  int most = 1;
  for (const auto& [day, benches] : f.days) {
    int runs = 0;
    for (const BenchDay& b : benches) runs += b.runs;
    most = std::max(most, runs);
  }
  // A period without days still counts as one slot, which keeps the division below from a zero.
  // Thirty days give slots of 600 / 30 = 20 units.
  const size_t days = std::max<size_t>(1, f.days.size());
  const double slot = (width - left) / static_cast<double>(days);
  const double h = height - top - bottom;
  char head[256];
  std::snprintf(head, sizeof head,
                "<svg class=\"runs-per-day\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
                "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\"><title>Runs per day and "
                "bench</title>",
                width, height, width, height);
  std::string s = head;
  size_t i = 0;
  for (const auto& [day, benches] : f.days) {
    // SVG's y grows downwards, so each day starts at the base line, 10 + 145 = 155, and each bench
    // moves y up by its own height. With most at 10, runs of 4 and 6 give heights 58 and 87, with
    // tops at 97 and 10.
    double y = top + h;
    int total = 0;
    for (int b = 0; b < kBenchCount; ++b) {
      const int runs = benches[static_cast<size_t>(b)].runs;
      total += runs;
      if (runs == 0) continue;
      const double bh = h * runs / most;
      y -= bh;
      char rect[320];
      // The bar leaves one unit free on either side of its slot. In a year's chart a slot is under
      // 2 units, so the width is held at 1 or more to stay visible.
      std::snprintf(rect, sizeof rect,
                    "<rect class=\"day-bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                    "fill=\"%s\"><title>%s %s: %d runs</title></rect>",
                    left + slot * static_cast<double>(i) + 1, y, std::max(1.0, slot - 2), bh,
                    kTopBenchColours[b], DayText(day).c_str(), BenchName(static_cast<Bench>(b)),
                    runs);
      s += rect;
    }
    // Up to 31 days each get a label, longer periods one in seven, so that the texts don't
    // overlap. substr(5) drops the year and its dash: 2026-12-18 becomes 12-18.
    if (days <= 31 || i % 7 == 0) {
      char label[160];
      std::snprintf(label, sizeof label,
                    "<text x=\"%.1f\" y=\"%.1f\" font-size=\"9\" text-anchor=\"middle\">%s</text>",
                    left + slot * (static_cast<double>(i) + 0.5), height - 8,
                    DayText(day).substr(5).c_str());
      s += label;
    }
    (void)total;
    ++i;
  }
  char axis[160];
  std::snprintf(axis, sizeof axis,
                "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"end\">%d</text>",
                left - 4, top + 10, most);
  s += axis;
  return s + "</svg>";
}

std::string OverviewTopHtml(const OverviewFigures& today, const OverviewFigures& period,
                            const std::string& alarms_html) {
  std::string b =
      "<form id=\"serial-search\" method=\"get\" action=\"/find\">Find a device: serial "
      "<input name=\"serial\" inputmode=\"numeric\" size=\"12\"> <button "
      "type=\"submit\">Find</button> <a href=\"/runs\">all runs (filters, pages, CSV)</a></form>";
  b += "<h2>Today (" + DayText(today.from_day) +
       ", UTC)</h2><table id=\"today\"><tr><th>Bench</th><th>Runs</th><th>Passed</th><th>Runs "
       "passed</th><th>First-pass yield</th><th>Final yield</th></tr>";
  for (int i = 0; i < kBenchCount; ++i) {
    const BenchDay& d = today.period_totals[static_cast<size_t>(i)];
    // Final yield: of the devices tested today, those whose last run today passed.
    const BenchToday& t = today.today_benches[static_cast<size_t>(i)];
    // Runs passed is a share of runs, while both yields are shares of devices. A device that fails
    // and then passes today adds 1 of 2 to the first, but 1 of 1 to the final yield.
    b += "<tr><td>" + std::string(BenchName(static_cast<Bench>(i))) + "</td><td class=\"n\">" +
         std::to_string(d.runs) + "</td><td class=\"n\">" + std::to_string(d.passed) +
         "</td><td class=\"n\">" + TopPercent(d.passed, d.runs) + "</td><td class=\"n\">" +
         TopPercent(d.first_passed, d.first_runs) + " (" + std::to_string(d.first_passed) + " of " +
         std::to_string(d.first_runs) + " devices)</td><td class=\"n\">" +
         TopPercent(t.devices_passed, t.devices) + " (" + std::to_string(t.devices_passed) +
         " of " + std::to_string(t.devices) + " devices)</td></tr>";
  }
  b += "</table>";
  // Goes in unescaped, so the caller must pass finished HTML.
  b += alarms_html;
  b += "<h2>Runs per day</h2>" + RunsPerDaySvg(period);
  return b;
}

}  // namespace tktest
