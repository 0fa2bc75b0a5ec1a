/*
 * Turns measurement figures that were worked out beforehand into HTML pages with inline SVG
 * charts, JSON and CSV. A page's series go one by one through a shared table row and two charts,
 * or through a shared JSON object, and the alarm views reuse that row and object so both places
 * show the same figures. Both charts first find a value range that takes in the limits, widen it
 * so it is never zero, and then map values onto a fixed drawing area. Nothing is kept between
 * calls. An absent figure is a dash in HTML and null in JSON.
 */
#include "testserver/web/capability_pages.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "testserver/web/html_text.h"
#include "testserver/web/view_index.h"
#include "testserver/web/view_pages.h"

namespace tktest {
namespace {

using nlohmann::json;

constexpr int kCapHistogramBins = 24;
constexpr double kCapChartWidth = 640;
constexpr double kCapChartHeight = 220;
// The margins leave a plot of 640 - 70 - 10 = 560 by 220 - 20 - 30 = 170. The left one holds the
// numbers of the levels, the top one the captions of the limits and the bottom one the ends of the
// scale.
constexpr double kCapMarginLeft = 70;
constexpr double kCapMarginRight = 10;
constexpr double kCapMarginTop = 20;
constexpr double kCapMarginBottom = 30;

// Six significant digits, so 1.00234567 reads 1.00235. The dash for a value that is not finite is
// an HTML entity, so the result is markup already and must not be escaped again.
std::string CapNum(double v) {
  if (!std::isfinite(v)) return "&ndash;";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// A negative decimals asks for CapNum's significant digits; Cp and Cpk pass 2 to get a fixed
// number of places.
std::string CapOpt(const std::optional<double>& v, int decimals = -1) {
  if (!v) return "&ndash;";
  return decimals >= 0 ? Fixed(*v, decimals) : CapNum(*v);
}

// Writes null for an absent value, so the key stays in the object and readers find the same keys
// in every series.
json CapJsonOpt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// The result is escaped here, so callers put it into the page as it is.
std::string CapJigText(const std::string& jig) {
  return jig.empty() ? "no jig" : "jig " + Html(jig);
}

std::string MeasurementLink(const std::string& name, const std::string& jig = "") {
  std::string href = "/measurement/" + name;
  // An empty jig adds no query, so the link then leads to the page with no jig chosen.
  if (!jig.empty()) href += "?jig=" + Html(jig);
  return "<a href=\"" + href + "\">" + Html(name) + "</a>";
}

// The drawing area's scale: values lo..hi onto the chart's height.
struct CapScale {
  double lo, hi;
  double Y(double v) const {
    const double h = kCapChartHeight - kCapMarginTop - kCapMarginBottom;
    // SVG counts y downward, so the offset is taken from the bottom of the plot. With lo 0 and hi
    // 10, 0 lands at 190, 5 at 105 and 10 at 20. hi must be greater than lo, which CapWiden sees
    // to.
    return kCapMarginTop + h - (v - lo) / (hi - lo) * h;
  }
};

void CapWiden(double* lo, double* hi) {
  if (!(*hi > *lo)) {
    // Equal values would give a range of zero. One percent of the value opens it, 5 to 4.95..5.05,
    // and the small constant does the same where that value is 0.
    const double pad = std::fabs(*lo) * 0.01 + 1e-9;
    *lo -= pad;
    *hi += pad;
  }
  const double pad = (*hi - *lo) * 0.05;
  *lo -= pad;
  *hi += pad;
}

std::string CapSvgLine(double x1, double y1, double x2, double y2, const char* colour, bool dashed,
                       const std::string& label) {
  char text[256];
  std::snprintf(text, sizeof text,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                "stroke-width=\"1.5\"%s><title>",
                x1, y1, x2, y2, colour, dashed ? " stroke-dasharray=\"5,3\"" : "");
  // The label is joined on outside the fixed buffer, so its length does not matter there. It goes
  // in as markup and shows when the pointer rests on the line.
  return text + label + "</title></line>";
}

// The text is written as given, since CapNum may hand over an entity. The anchor says which part
// of the text sits at x: "end" keeps a number left of the plot whatever its length.
std::string CapSvgText(double x, double y, const std::string& text, const char* anchor = "start") {
  char head[128];
  std::snprintf(head, sizeof head,
                "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"%s\">", x, y, anchor);
  return head + text + "</text>";
}

// The name is written as a class and not as an id, because a page with several jigs holds one
// chart of each kind per jig and ids must be unique.
std::string CapSvgOpen(const char* id, const std::string& title) {
  char head[200];
  std::snprintf(head, sizeof head,
                "<svg class=\"%s\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
                "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\"><title>",
                id, kCapChartWidth, kCapChartHeight, kCapChartWidth, kCapChartHeight);
  return head + title + "</title>";
}

// One table row in the column order of kCapSeriesHead; a cell added here needs its heading there.
// The alarm table asks for a link to the measurement, the measurement's own page does not.
std::string CapSeriesRow(const SeriesFigures& f, bool link) {
  const Capability& c = f.capability;
  std::string row = "<tr>";
  row += "<td>" + (link ? MeasurementLink(f.name, f.jig) : Html(f.name)) + "</td><td>" +
         CapJigText(f.jig) + "</td>";
  row += "<td class=\"n\">" + std::to_string(c.n) + "</td>";
  // A mean needs one value and a sample standard deviation two, since it divides by n - 1. With
  // fewer a dash is shown in place of whatever number the struct holds.
  row += "<td class=\"n\">" + (c.n ? CapNum(c.mean) : std::string("&ndash;")) + "</td>";
  row += "<td class=\"n\">" + (c.n > 1 ? CapNum(c.stddev) : std::string("&ndash;")) + "</td>";
  row += "<td class=\"n\">" + CapOpt(f.limits.low) + "</td><td class=\"n\">" +
         CapOpt(f.limits.high) + "</td>";
  row += "<td class=\"n cp\">" + CapOpt(c.cp, 2) + "</td><td class=\"n cpk\">" + CapOpt(c.cpk, 2) +
         "</td>";
  row += "<td class=\"wrap alarm\">" + (f.alarm.empty() ? std::string("") : Html(f.alarm)) +
         "</td></tr>";
  return row;
}

const char* kCapSeriesHead =
    "<tr><th>Measurement</th><th>Jig</th><th>Values</th><th>Mean</th><th>Std. dev.</th>"
    "<th>Low limit</th><th>High limit</th><th>Cp</th><th>Cpk</th><th>Alarm</th></tr>";

// The same figures as CapSeriesRow, under the same rule for one and two values. Numbers go out as
// numbers, not cut to six digits. The alarm list leaves out the single values to stay short.
json CapSeriesJson(const SeriesFigures& f, bool with_values) {
  const Capability& c = f.capability;
  json j = {{"name", f.name},
            {"jig", f.jig.empty() ? json(nullptr) : json(f.jig)},
            {"unit", f.unit},
            {"low", CapJsonOpt(f.limits.low)},
            {"high", CapJsonOpt(f.limits.high)},
            {"values", c.n},
            {"mean", c.n ? json(c.mean) : json(nullptr)},
            {"stddev", c.n > 1 ? json(c.stddev) : json(nullptr)},
            {"min", c.n ? json(f.moments.min) : json(nullptr)},
            {"max", c.n ? json(f.moments.max) : json(nullptr)},
            {"cp", CapJsonOpt(c.cp)},
            {"cpk", CapJsonOpt(c.cpk)},
            {"drift", DriftText(f.drift).empty() ? json(nullptr) : json(DriftText(f.drift))},
            {"alarm", f.alarm.empty() ? json(nullptr) : json(f.alarm)}};
  if (with_values) {
    json values = json::array();
    // size_t cannot go below zero, so the length is compared before subtracting; a short series
    // starts at 0. The last elements count as the latest, so recent has to be in time order.
    const size_t start = f.recent.size() > kTrendValues ? f.recent.size() - kTrendValues : 0;
    for (size_t i = start; i < f.recent.size(); ++i) {
      const MeasurementPoint& p = f.recent[i];
      values.push_back({{"time", IsoTime(p.time)}, {"serial", p.serial}, {"value", p.value}});
    }
    j["latest_values"] = values;
  }
  return j;
}

}  // namespace

// The bars are counted from the points; the capability adds no more than the mean line.
std::string HistogramSvg(const std::vector<MeasurementPoint>& points, const Limits& limits,
                         const Capability& c) {
  if (points.empty()) return "<p class=\"muted\">No values in the period.</p>";
  double lo = points[0].value, hi = points[0].value;
  for (const MeasurementPoint& p : points) {
    lo = std::min(lo, p.value);
    hi = std::max(hi, p.value);
  }
  // The limits belong to the range even when no value comes near them, so their lines are always
  // inside the chart and the distance to them can be seen.
  if (limits.low) lo = std::min(lo, *limits.low);
  if (limits.high) hi = std::max(hi, *limits.high);
  CapWiden(&lo, &hi);
  std::vector<int> bins(kCapHistogramBins, 0);
  for (const MeasurementPoint& p : points) {
    // On the scale 4.725..5.275 the value 5.01 gives 0.285 / 0.55 * 24 = 12.4, so bin 12.
    int b = static_cast<int>((p.value - lo) / (hi - lo) * kCapHistogramBins);
    // The widened range already holds every value; the clamp keeps a rounding error from indexing
    // outside the vector.
    bins[std::clamp(b, 0, kCapHistogramBins - 1)]++;
  }
  // At least 1, as there is at least one point, so the bar heights can be divided by it.
  const int most = *std::max_element(bins.begin(), bins.end());
  const double w = kCapChartWidth - kCapMarginLeft - kCapMarginRight;
  const double h = kCapChartHeight - kCapMarginTop - kCapMarginBottom;
  auto x_of = [&](double v) { return kCapMarginLeft + (v - lo) / (hi - lo) * w; };
  std::string s = CapSvgOpen(
      "histogram", "Histogram of " + std::to_string(points.size()) + " values with the limits");
  for (int b = 0; b < kCapHistogramBins; ++b) {
    if (bins[b] == 0) continue;
    // The fullest bin takes the whole 170; with 8 values in that one, a bin of 2 is 42.5 high.
    const double bh = h * bins[b] / most;
    char rect[256];
    // Half a unit on each side leaves a gap of one unit between neighbours. A rectangle grows
    // downward from its y, so y is the bottom of the plot less the bar's height.
    std::snprintf(rect, sizeof rect,
                  "<rect class=\"bin\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                  "fill=\"#5b7fb5\"><title>",
                  kCapMarginLeft + w * b / kCapHistogramBins + 0.5, kCapMarginTop + h - bh,
                  w / kCapHistogramBins - 1, bh);
    s += rect + std::to_string(bins[b]) + " values from " +
         CapNum(lo + (hi - lo) * b / kCapHistogramBins) + "</title></rect>";
  }
  const double bottom = kCapMarginTop + h;
  if (limits.low) {
    s += "<g class=\"limit\">" +
         CapSvgLine(x_of(*limits.low), kCapMarginTop, x_of(*limits.low), bottom, "#b00000", false,
                    "low limit " + CapNum(*limits.low)) +
         CapSvgText(x_of(*limits.low), kCapMarginTop - 5, "low " + CapNum(*limits.low), "middle") +
         "</g>";
  }
  if (limits.high) {
    s += "<g class=\"limit\">" +
         CapSvgLine(x_of(*limits.high), kCapMarginTop, x_of(*limits.high), bottom, "#b00000", false,
                    "high limit " + CapNum(*limits.high)) +
         CapSvgText(x_of(*limits.high), kCapMarginTop - 5, "high " + CapNum(*limits.high),
                    "middle") +
         "</g>";
  }
  if (c.n > 0) {
    s += CapSvgLine(x_of(c.mean), kCapMarginTop, x_of(c.mean), bottom, "#1f4e9c", true,
                    "mean " + CapNum(c.mean));
  }
  // The numbers below are the ends of the widened scale, not the smallest and largest value. The
  // one at the top left is the count of the tallest bar.
  s += CapSvgText(kCapMarginLeft, kCapChartHeight - 8, CapNum(lo)) +
       CapSvgText(kCapChartWidth - kCapMarginRight, kCapChartHeight - 8, CapNum(hi), "end") +
       CapSvgText(kCapMarginLeft - 5, kCapMarginTop + 10, std::to_string(most), "end");
  return s + "</svg>";
}

std::string TrendSvg(const std::vector<MeasurementPoint>& all, const Limits& limits,
                     const Capability& c) {
  // HistogramSvg, which stands above this chart on the page, already says that there are no
  // values.
  if (all.empty()) return "";
  const size_t start = all.size() > kTrendValues ? all.size() - kTrendValues : 0;
  // From here on the chart knows just the latest values, while the mean and sigma in c still come
  // from the caller's whole series.
  const std::vector<MeasurementPoint> points(all.begin() + static_cast<std::ptrdiff_t>(start),
                                             all.end());
  double lo = points[0].value, hi = points[0].value;
  for (const MeasurementPoint& p : points) {
    lo = std::min(lo, p.value);
    hi = std::max(hi, p.value);
  }
  // Without a spread the two sigma lines would fall onto the mean, so they are left out.
  const bool sigma = c.n > 1 && c.stddev > 0;
  if (sigma) {
    // The sigma levels can reach beyond the values drawn, so they widen the range too. The mean
    // lies between them and needs no check of its own.
    lo = std::min(lo, c.mean - 3 * c.stddev);
    hi = std::max(hi, c.mean + 3 * c.stddev);
  }
  if (limits.low) lo = std::min(lo, *limits.low);
  if (limits.high) hi = std::max(hi, *limits.high);
  CapWiden(&lo, &hi);
  const CapScale scale{lo, hi};
  const double w = kCapChartWidth - kCapMarginLeft - kCapMarginRight;
  const double right = kCapMarginLeft + w;
  auto x_of = [&](size_t i) {
    // A single point sits in the middle, which also avoids dividing by size - 1 = 0. Five points
    // stand at 70, 210, 350, 490 and 630: the spacing follows the run order, not the time between
    // runs.
    return points.size() == 1 ? kCapMarginLeft + w / 2
                              : kCapMarginLeft + w * static_cast<double>(i) /
                                                     static_cast<double>(points.size() - 1);
  };
  std::string s =
      CapSvgOpen("trend", "The latest " + std::to_string(points.size()) +
                              " values in run order, with the limits and mean +-3 sigma");
  auto level = [&](double v, const char* colour, bool dashed, const std::string& label,
                   const char* css) {
    // The number stands in the left margin, ending just before the line. Text is placed by its
    // baseline, so 4 units down brings it level with the line.
    return std::string("<g class=\"") + css + "\">" +
           CapSvgLine(kCapMarginLeft, scale.Y(v), right, scale.Y(v), colour, dashed, label) +
           CapSvgText(kCapMarginLeft - 4, scale.Y(v) + 4, CapNum(v), "end") + "</g>";
  };
  if (limits.low) s += level(*limits.low, "#b00000", false, "low limit", "limit");
  if (limits.high) s += level(*limits.high, "#b00000", false, "high limit", "limit");
  if (c.n > 0) s += level(c.mean, "#1f4e9c", true, "mean", "mean");
  if (sigma) {
    s += level(c.mean + 3 * c.stddev, "#c77700", true, "mean + 3 sigma", "sigma");
    s += level(c.mean - 3 * c.stddev, "#c77700", true, "mean - 3 sigma", "sigma");
  }
  std::string line = "<polyline fill=\"none\" stroke=\"#111\" stroke-width=\"1\" points=\"";
  // Collected apart from the line, because the polyline is one element whose point list must be
  // finished before a circle can follow.
  std::string dots;
  for (size_t i = 0; i < points.size(); ++i) {
    char xy[64];
    std::snprintf(xy, sizeof xy, "%.1f,%.1f ", x_of(i), scale.Y(points[i].value));
    line += xy;
    char dot[128];
    std::snprintf(dot, sizeof dot,
                  "<circle class=\"point\" cx=\"%.1f\" cy=\"%.1f\" r=\"2\"><title>", x_of(i),
                  scale.Y(points[i].value));
    dots += dot + std::to_string(points[i].serial) + " " + IsoTime(points[i].time) + ": " +
            CapNum(points[i].value) + "</title></circle>";
  }
  // SVG paints in document order, so the levels lie undermost, then the line, then the dots, whose
  // titles can be reached with the pointer.
  s += line + "\"/>" + dots;
  return s + "</svg>";
}

// page.jig unset means all jigs; set, it means one was chosen. The form comes before the check for
// an empty result, so another period can be picked from a page that found nothing.
std::string MeasurementHtml(const MeasurementPage& page) {
  const std::string from = DayText(page.from_day), to = DayText(page.to_day);
  std::string b = "<h1>Measurement <span id=\"name\">" + Html(page.name) + "</span></h1>";
  b += "<form method=\"get\" action=\"/measurement/" + Html(page.name) +
       "\">Period (UTC days): from <input type=\"date\" name=\"from\" value=\"" + from +
       "\"> to <input type=\"date\" name=\"to\" value=\"" + to + "\">";
  // Sending a GET form replaces the address's query with the form's fields, so the chosen jig has
  // to be one of them or a new period would drop it.
  if (page.jig) b += "<input type=\"hidden\" name=\"jig\" value=\"" + Html(*page.jig) + "\">";
  b += " <a id=\"csv\" href=\"/csv/measurement/" + Html(page.name) + "?from=" + from +
       "&amp;to=" + to + "\">CSV</a>";
  b += " <button type=\"submit\">Show</button></form>";
  if (page.series.empty()) {
    return PageHtml("Measurement " + Html(page.name),
                    b + "<p id=\"none\">No values of this measurement are stored.</p>",
                    "/api/measurement/" + Html(page.name));
  }
  // An explanation, not the rule: the alarm arrives ready made in the figures, so a changed
  // threshold must be changed here and in AlarmsSectionHtml as well. With limits 4.75 and 5.25,
  // mean 5.01 and s 0.05, Cp is 0.5 / 0.3 = 1.67 and Cpk 0.24 / 0.15 = 1.60.
  b += "<p class=\"muted\">Cp = (high - low) / 6s and Cpk = the nearer limit's distance from the "
       "mean / 3s, s the sample standard deviation, over every value of the period. An alarm "
       "is raised below Cpk 1.33, and when the latest values drift toward a limit: 8 in a row "
       "on one side of the mean, or 6 in a row rising or falling.</p>";
  b += "<table id=\"capability\">" + std::string(kCapSeriesHead);
  for (const SeriesFigures& f : page.series) b += CapSeriesRow(f, false);
  b += "</table>";
  for (const SeriesFigures& f : page.series) {
    b += "<h2 class=\"series\">" + CapJigText(f.jig) +
         (f.unit.empty() ? "" : " (" + Html(f.unit) + ")") + "</h2>";
    // Offered just where it narrows something: not when a jig is already chosen, nor when there is
    // a single series.
    if (!page.jig && page.series.size() > 1) {
      b += "<p><a href=\"/measurement/" + Html(page.name) + "?jig=" + Html(f.jig) +
           "\">only this jig</a></p>";
    }
    b += HistogramSvg(f.recent, f.limits, f.capability);
    // Both charts get the same list; TrendSvg cuts it to the latest values itself, the histogram
    // takes them all.
    b += TrendSvg(f.recent, f.limits, f.capability);
  }
  return PageHtml("Measurement " + Html(page.name), b, "/api/measurement/" + Html(page.name));
}

std::string MeasurementJson(const MeasurementPage& page) {
  json series = json::array();
  for (const SeriesFigures& f : page.series) series.push_back(CapSeriesJson(f, true));
  return DumpedJson({{"name", page.name},
                     {"period", {{"from", DayText(page.from_day)}, {"to", DayText(page.to_day)}}},
                     {"series", series}});
}

// One line per value with the limits repeated on each, for all the values given and not just the
// latest. An absent limit leaves its field empty, so the columns stay seven.
std::string MeasurementCsvText(const std::vector<SeriesFigures>& series) {
  std::string csv = "name,jig,time,serial,value,low,high\r\n";
  for (const SeriesFigures& f : series) {
    // Names and jig codes are checked text (a-z 0-9 _ . and digits): nothing to quote.
    const std::string low = f.limits.low ? CapNum(*f.limits.low) : "";
    const std::string high = f.limits.high ? CapNum(*f.limits.high) : "";
    for (const MeasurementPoint& p : f.recent) {
      char value[40];
      // 17 significant digits bring back exactly the same double when read again, at the price of
      // 5.01 appearing as 5.0099999999999998. The limits keep the six digits of the pages.
      std::snprintf(value, sizeof value, "%.17g", p.value);
      csv += f.name + "," + f.jig + "," + IsoTime(p.time) + "," + std::to_string(p.serial) + "," +
             value + "," + low + "," + high + "\r\n";
    }
  }
  return csv;
}

std::string MeasurementListHtml(const std::vector<MeasurementName>& names) {
  std::string b = "<h1>Measurements</h1>";
  if (names.empty()) {
    b += "<p>No measurements are stored yet.</p>";
  } else {
    b += "<table id=\"measurements\"><tr><th>Name</th><th>Unit</th><th>Values</th><th>Jigs</th>"
         "</tr>";
    for (const MeasurementName& n : names) {
      std::string jigs;
      // The comma goes in front of each jig but the first, so none is left over at the end.
      for (const std::string& j : n.jigs) jigs += (jigs.empty() ? "" : ", ") + CapJigText(j);
      b += "<tr><td>" + MeasurementLink(n.name) + "</td><td>" + Html(n.unit) +
           "</td><td class=\"n\">" + std::to_string(n.values) + "</td><td>" + jigs + "</td></tr>";
    }
    b += "</table>";
  }
  return PageHtml("Measurements", b, "/api/measurements");
}

// The jig codes pass through as stored: an empty one stays an empty string here, where
// CapSeriesJson writes null.
std::string MeasurementListJson(const std::vector<MeasurementName>& names) {
  json list = json::array();
  for (const MeasurementName& n : names) {
    list.push_back({{"name", n.name}, {"unit", n.unit}, {"values", n.values}, {"jigs", n.jigs}});
  }
  return DumpedJson({{"measurements", list}});
}

// The number of measurements is used just in the sentence for no alarms, where it tells a quiet
// line from an empty database.
std::string AlarmsSectionHtml(const std::vector<SeriesFigures>& alarms, long long measurements) {
  std::string b = "<h2>Alarms</h2>";
  if (alarms.empty()) {
    b += "<p id=\"no-alarms\">No alarm: every measurement with limits has Cpk 1.33 or more and "
         "no drift toward a limit (" +
         std::to_string(measurements) +
         " measurements stored, <a href=\"/measurements\">all "
         "measurements</a>).</p>";
    return b;
  }
  // The heading and rows are those of the measurement page, here with links, as the rows belong to
  // different measurements.
  b += "<table id=\"alarms\">" + std::string(kCapSeriesHead);
  for (const SeriesFigures& f : alarms) b += CapSeriesRow(f, true);
  b += "</table><p><a href=\"/measurements\">All measurements</a></p>";
  return b;
}

// Leaves out the single values and names the period, so that an empty list can still be read as
// "none in these days".
std::string AlarmsJson(const std::vector<SeriesFigures>& alarms, int64_t from_day, int64_t to_day) {
  json list = json::array();
  for (const SeriesFigures& f : alarms) list.push_back(CapSeriesJson(f, false));
  return DumpedJson(
      {{"period", {{"from", DayText(from_day)}, {"to", DayText(to_day)}}}, {"alarms", list}});
}

}  // namespace tktest
