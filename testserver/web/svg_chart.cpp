/*
 * Builds two charts as strings of SVG markup, appending one element at a time to a single string
 * that the caller gets back. Small helpers format the numbers and wrap texts and lines. Each chart
 * fixes its size in its opening tag, before anything is drawn, so height and row count must agree.
 * SVG's y axis points down, so a bar that grows upward starts at its base minus its height.
 * Nothing is kept between calls.
 */
#include "testserver/web/svg_chart.h"

#include <algorithm>

#include "testserver/web/html_text.h"

namespace tktest {
namespace {

std::string Num(double v) { return Fixed(v, 1); }

// The text goes in as given, so a caller passes markup-free words or the output of Html. An extra
// attribute must bring its own leading space, since it is appended straight after a closing quote.
std::string Text(double x, double y, const std::string& escaped, const char* anchor = "start",
                 const char* extra = "") {
  return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" text-anchor=\"" + anchor + "\"" + extra +
         ">" + escaped + "</text>";
}

std::string Line(double x1, double y1, double x2, double y2, const char* stroke,
                 const char* extra = "") {
  return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
         Num(y2) + "\" stroke=\"" + stroke + "\"" + extra + "/>";
}

// Cuts a text from a station to at most max bytes (at a character boundary of its shown form).
std::string Cut(const std::string& text, size_t max) {
  // With max 36, a text of 40 bytes keeps its first 33 and gets three dots. The subtraction is
  // unsigned, so max must be at least 3.
  return text.size() <= max ? text : text.substr(0, max - 3) + "...";
}

}  // namespace

std::string YieldChartSvg(const OverviewFigures& f) {
  constexpr double kWidth = 760, kLeft = 48, kRight = 12, kPanel = 120, kTop = 26, kBottom = 26;
  const double plot_width = kWidth - kLeft - kRight;
  const size_t days = f.days.size();
  // The plot is 760 - 48 - 12 = 700 wide, so 7 days get 100 each. Without days the full width
  // stands in, which avoids dividing by zero.
  const double slot = days ? plot_width / static_cast<double>(days) : plot_width;
  const double height = kBenchCount * (kPanel + kTop + kBottom);
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" + Num(kWidth) +
                  "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " +
                  Num(height) +
                  "\" font-family=\"sans-serif\" font-size=\"11\" aria-labelledby=\"yield-title\">"
                  "<title id=\"yield-title\">First-pass yield per day and bench, " +
                  DayText(f.from_day) + " to " + DayText(f.to_day) + "</title>";
  for (int b = 0; b < kBenchCount; ++b) {
    const double top = b * (kPanel + kTop + kBottom) + kTop;
    const double base = top + kPanel;
    const BenchDay& total = f.period_totals[static_cast<size_t>(b)];
    std::string heading = std::string(BenchName(static_cast<Bench>(b))) + " bench: ";
    // A bench without first runs gets words, as its percentage would divide by zero.
    if (total.first_runs > 0) {
      heading += Fixed(100.0 * total.first_passed / total.first_runs, 1) + "% first-pass yield (" +
                 std::to_string(total.first_passed) + " of " + std::to_string(total.first_runs) +
                 " devices)";
    } else {
      heading += "no first runs in the period";
    }
    s += Text(kLeft, top - 9, heading, "start", " font-weight=\"bold\" font-size=\"12\"");
    for (int pct : {0, 50, 100}) {
      const double y = base - kPanel * pct / 100.0;
      s += Line(kLeft, y, kWidth - kRight, y, pct == 0 ? "#333" : "#bbb",
                pct == 0 ? "" : " stroke-dasharray=\"3,3\"");
      s += Text(kLeft - 4, y + 4, std::to_string(pct) + "%", "end");
    }
    size_t i = 0;
    // Rounds up so that long periods get about eight labels: 30 days give 37 / 8 = 4, a label on
    // every fourth day.
    const size_t label_every = std::max<size_t>(1, (days + 7) / 8);
    for (const auto& [day, cells] : f.days) {
      const BenchDay& c = cells[static_cast<size_t>(b)];
      const double x = kLeft + slot * static_cast<double>(i);
      if (c.first_runs > 0) {
        const double pct = 100.0 * c.first_passed / c.first_runs;
        // A day on which no device passed still gets a bar one unit high, which sets it apart from
        // a day without first runs.
        const double h = std::max(1.0, kPanel * pct / 100.0);
        s += "<rect x=\"" + Num(x + slot * 0.15) + "\" y=\"" + Num(base - h) + "\" width=\"" +
             Num(std::max(1.0, slot * 0.7)) + "\" height=\"" + Num(h) +
             "\" fill=\"#2b6cb0\" stroke=\"#1a365d\"><title>" + DayText(day) + ", " +
             BenchName(static_cast<Bench>(b)) + " bench: " + std::to_string(c.first_passed) +
             " of " + std::to_string(c.first_runs) + " devices passed first time (" +
             Fixed(pct, 1) + "%)</title></rect>";
        // Figures need room: 26 days give slots of 26.9 and show them, 27 days give 25.9 and leave
        // them to the bar's title.
        if (slot >= 26) {
          s += Text(x + slot / 2, base - h - 3, Fixed(pct, 0) + "%", "middle");
        }
      } else if (slot >= 26) {
        s += Text(x + slot / 2, base - 3, "none", "middle", " fill=\"#666\"");
      }
      // The last day is labelled even when it falls between the steps, so the end of the period
      // can be read.
      if (i % label_every == 0 || i + 1 == days) {
        // Drops the year and its dash: 2026-12-18 becomes 12-18.
        s += Text(x + slot / 2, base + 14, DayText(day).substr(5), "middle");
      }
      ++i;
    }
  }
  return s + "</svg>";
}

std::string ParetoChartSvg(const std::vector<ParetoRow>& rows, size_t max_rows) {
  constexpr double kWidth = 760, kLabel = 230, kBarArea = 380, kRowHeight = 22, kTop = 22;
  const size_t n = std::min(rows.size(), max_rows);
  // Room for one row is kept even when there is none, because the notice drawn then takes that
  // place.
  const double height = kTop + kRowHeight * static_cast<double>(std::max<size_t>(n, 1)) + 10;
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" + Num(kWidth) +
                  "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " +
                  Num(height) +
                  "\" font-family=\"sans-serif\" font-size=\"11\" aria-labelledby=\"pareto-title\">"
                  "<title id=\"pareto-title\">Failing rows, most first</title>";
  s += Text(kLabel - 6, 14, "row", "end", " font-weight=\"bold\"");
  s += Text(kLabel, 14, "failures", "start", " font-weight=\"bold\"");
  s += Text(kWidth - 8, 14, "cumulative", "end", " font-weight=\"bold\"");
  if (n == 0) return s + Text(kLabel, kTop + 14, "no failing rows in the period") + "</svg>";
  // The first row sets the scale, so rows must come sorted by most failures. Reading it relies on
  // the return above for an empty list.
  const int most = rows[0].failures;
  for (size_t i = 0; i < n; ++i) {
    const ParetoRow& r = rows[i];
    const double y = kTop + kRowHeight * static_cast<double>(i);
    // If the top row has 20 failures, a row with 5 gets 380 * 5 / 20 = 95 units. Tiny shares keep
    // 2 units so that they stay visible.
    const double w = std::max(2.0, kBarArea * r.failures / std::max(1, most));
    // Cut before escaping, so the cut cannot split an escape sequence. The bar's title carries the
    // full name.
    s += Text(kLabel - 6, y + 15, Html(Cut(r.row, 36)), "end");
    s += "<rect x=\"" + Num(kLabel) + "\" y=\"" + Num(y + 4) + "\" width=\"" + Num(w) +
         "\" height=\"" + Num(kRowHeight - 8) + "\" fill=\"#c05621\" stroke=\"#7b341e\"><title>" +
         Html(r.row) + ": " + std::to_string(r.failures) + " failures</title></rect>";
    s += Text(kLabel + w + 4, y + 15, std::to_string(r.failures));
    s += Text(kWidth - 8, y + 15, Fixed(r.cumulative_percent, 1) + "%", "end");
  }
  return s + "</svg>";
}

}  // namespace tktest
