/*
 * Turns the overview, device and run figures into HTML pages and JSON text. For the overview it
 * only formats figures that are handed in, so the HTML and the JSON show the same snapshot. For a
 * device or a run, LoadDevice or LoadRun first fills a figures struct from the database and the
 * index, and DeviceHtml, DeviceJson, RunHtml or RunJson then formats it without reading again.
 * HTML ends in Page, which adds the frame around a finished body, and JSON ends in Dumped. Text
 * from stations and reports is escaped where it is put into the markup, since Page and Td insert
 * what they get as it is.
 */
#include "testserver/web/view_pages.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "testserver/store/cal_nominals.h"
#include "testserver/web/html_text.h"
#include "testserver/web/overview_top.h"
#include "testserver/web/run_summary.h"
#include "testserver/web/svg_chart.h"
#include "testserver/wire/protocol.h"

namespace tktest {
namespace {

using nlohmann::json;

// Limits the chart only: the Pareto table below it lists every row in the figures.
constexpr size_t kParetoChartRows = 12;

// Put into each page by Page, so a page needs no second request for its style. The class names are
// used by the functions below: n for right-aligned numbers (Td), wrap for cells whose text may
// break, pass, fail and muted for verdicts and notes.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1.2em;color:#111;max-width:70em}"
    "h1{font-size:1.5em;margin:0 0 .3em}h2{font-size:1.2em;margin:1.4em 0 .4em;"
    "border-bottom:1px solid #999}h3{font-size:1em;margin:1em 0 .3em}"
    "table{border-collapse:collapse;margin:.3em 0 1em}"
    "th,td{border:1px solid #aaa;padding:.15em .5em;text-align:left;vertical-align:top}"
    "th{background:#eee}td{white-space:nowrap}td.wrap{white-space:normal}td.n{text-align:right;"
    "font-variant-numeric:tabular-nums}"
    ".pass{color:#135f13;font-weight:bold}.fail{color:#a00000;font-weight:bold}"
    ".muted{color:#555}nav a{margin-right:1em}form{margin:.5em 0}"
    "svg{display:block;margin:.3em 0;max-width:100%;height:auto}";

// json_path: the path of the same figures as JSON.
std::string Page(const std::string& title, const std::string& body,
                 const std::string& json_path = "/api/overview", int refresh_seconds = 0) {
  // With 0 seconds there is no refresh tag and the page stays as loaded; here only the overview
  // asks for a reload.
  const std::string refresh = refresh_seconds > 0 ? "<meta http-equiv=\"refresh\" content=\"" +
                                                        std::to_string(refresh_seconds) + "\">"
                                                  : "";
  // title, body and json_path are inserted unescaped, so the caller must pass them ready for HTML.
  // A json_path with a query needs its "&" escaped, as OverviewHtml does with Html().
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">" +
         refresh + "<style>" + kStyle +
         "</style></head><body><nav><a href=\"/\">Overview</a><a "
         "href=\"/measurements\">Measurements</a>"
         "<a href=\"" +
         json_path + "\">JSON</a></nav>" + body + "</body></html>\n";
}

// A verdict in words (and a sign), so that it reads without colour. An interrupted run is
// neither.
std::string VerdictHtml(bool passed, bool aborted = false) {
  // Tested before passed: an interrupted run has a passed value too, which must not be shown as
  // its verdict.
  if (aborted) return "<span class=\"muted\">&#8856; ABORTED</span>";
  return passed ? "<span class=\"pass\">&#10004; PASSED</span>"
                : "<span class=\"fail\">&#10008; FAILED</span>";
}

// The cell content is taken as markup, so plain text from the database must go through Html()
// first. number picks the class that aligns digits to the right.
std::string Td(const std::string& html, bool number = false) {
  return number ? "<td class=\"n\">" + html + "</td>" : "<td>" + html + "</td>";
}

// A query parameter's value as it goes into a URL: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string UrlEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // isalnum is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, so the byte is made unsigned first. The shifts below rely on this too.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: "/" is 0x2F, so it
      // becomes "%2F", and a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Percent(int part, int whole) {
  // Starting with 100.0 makes the whole sum floating point, so 45 of 50 is 90 and not the 0 that
  // integer division of part by whole would give. With nothing to divide by it shows a dash, which
  // reads differently from a yield of 0%.
  return whole > 0 ? Fixed(100.0 * part / whole, 1) + "%" : "&ndash;";
}

std::string DeviceLink(uint64_t serial) {
  const std::string s = std::to_string(serial);
  return "<a href=\"/device/" + s + "\">" + s + "</a>";
}

std::string ValueText(PoolTable table, uint64_t value) {
  return table == PoolTable::kSerials ? std::to_string(value) : FormatMac(value);
}

// JSON as ASCII, with bytes that are not UTF-8 replaced, and <, > and & escaped.
std::string Dumped(const json& j) {
  // The arguments are an indent of one space, ASCII output and the replace handler. With the
  // default handler, dump throws on bytes that are not UTF-8, which stored text may hold and which
  // JsonShown can produce by cutting inside a character.
  const std::string text = j.dump(1, ' ', true, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out + "\n";
}

std::string PoolRow(const char* name, PoolTable table, const PoolFigures& p) {
  // The dash stays when nothing was handed out in the period: there is then no rate to divide by.
  std::string left_days = "&ndash;";
  // Days left only when the period's rate gives a figure worth reading: beyond ten years it
  // says only that.
  constexpr double kDaysLeftShown = 3650;
  if (p.per_day > 0) {
    // For example 700 left at 2.5 a day gives 280 days, while 10000 left at 2 a day gives 5000,
    // which is above 3650 and shown in words.
    const double days = static_cast<double>(p.left) / p.per_day;
    left_days = days <= kDaysLeftShown ? Fixed(days, 0) : "more than 10 years";
  }
  return "<tr>" + Td(name) + Td(ValueText(table, p.first) + " to " + ValueText(table, p.last)) +
         Td(std::to_string(p.used), true) + Td(std::to_string(p.left), true) +
         Td(std::to_string(p.in_period), true) + Td(Fixed(p.per_day, 2), true) +
         Td(left_days, true) + Td(std::to_string(p.never_reached), true) + "</tr>";
}

std::string NeverReachedHtml(const char* what, PoolTable table, const PoolFigures& p) {
  // No heading and no empty table when every value handed out has been seen on a device.
  if (p.never_reached == 0) return "";
  // The count in the heading covers all such values, while the table holds only the latest of them
  // (never_reached_latest), so the two may differ.
  std::string s = "<h3>" + std::string(what) + " handed out that never reached a device (" +
                  std::to_string(p.never_reached) + ", newest first)</h3><table><tr><th>" + what +
                  "</th><th>Handed out</th><th>To</th><th>At</th></tr>";
  for (const HandedOutValue& v : p.never_reached_latest) {
    s += "<tr>" + Td(ValueText(table, v.value)) + Td(UtcText(v.time)) + Td(Html(v.station)) +
         Td(Html(v.peer)) + "</tr>";
  }
  return s + "</table>";
}

json PoolJson(PoolTable table, const PoolFigures& p) {
  // Starts as an array so that an empty list is written as [] and not as null, which a default
  // json value would give. The other lists in this code start the same way.
  json never = json::array();
  for (const HandedOutValue& v : p.never_reached_latest) {
    json item = {{"time", IsoTime(v.time)}, {"station", v.station}, {"peer", v.peer}};
    // Serials go out as numbers and MACs as text, each under its own key, so a reader can tell
    // from an item which pool it belongs to.
    if (table == PoolTable::kSerials) {
      item["serial"] = v.value;
    } else {
      item["mac"] = FormatMac(v.value);
    }
    never.push_back(item);
  }
  json per_day = json::array();
  for (const auto& [day, n] : p.per_day_counts)
    per_day.push_back({{"day", DayText(day)}, {"handed_out", n}});
  json j = {{"used", p.used},
            {"left", p.left},
            {"size", p.size},
            {"handed_out_in_period", p.in_period},
            {"per_day", p.per_day},
            {"handed_out_per_day", per_day},
            {"never_reached", p.never_reached},
            {"never_reached_latest", never}};
  if (table == PoolTable::kSerials) {
    j["first"] = p.first;
    j["last"] = p.last;
  } else {
    j["first"] = FormatMac(p.first);
    j["last"] = FormatMac(p.last);
  }
  return j;
}

}  // namespace

std::string PageHtml(const std::string& title, const std::string& body,
                     const std::string& json_path) {
  // Passes no refresh time, so pages built through this function do not reload themselves.
  return Page(title, body, json_path);
}

std::string DumpedJson(const json& j) { return Dumped(j); }

WebResponse ViewError(const WebRequest& request, int status, const std::string& message) {
  // API requests get the message as a JSON object, others the HTML error page; the status is the
  // same for both.
  if (!request.IsApi()) return WebResponse::Html(ErrorHtml(status, message), status);
  std::string escaped;
  for (char c : message) {
    // The backslash goes in before the character itself, as a bare quote would end the JSON string
    // early.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return WebResponse::Json("{\"error\": \"" + escaped + "\"}\n", status);
}

std::string ErrorHtml(int status, const std::string& message) {
  return Page("Error " + std::to_string(status),
              "<h1>Error " + std::to_string(status) + "</h1><p>" + Html(message) + "</p>");
}

// Writes the period and the filter back as the query they are asked for with, so that links keep
// what is being shown. The names are those of the fields in FilterForm and must stay the same as
// them. The result has bare "&" between fields, so callers escape it with Html() before it goes
// into an attribute.
std::string OverviewQuery(const OverviewFigures& f, std::optional<int> page) {
  WebFields q = {{"from", DayText(f.from_day)}, {"to", DayText(f.to_day)}};
  if (f.filter.bench) q.emplace_back("bench", BenchName(*f.filter.bench));
  if (f.filter.passed) q.emplace_back("verdict", *f.filter.passed ? "passed" : "failed");
  if (f.filter.address) q.emplace_back("station", *f.filter.address);
  if (f.filter.serial) q.emplace_back("serial", *f.filter.serial);
  // Without a page the query stands for the whole run list, as the CSV links need; with one it
  // stands for a single page of it.
  if (page) q.emplace_back("page", std::to_string(*page));
  std::string s;
  for (const auto& [name, value] : q) {
    // Only the value is encoded: the names are the fixed words above. A period alone gives
    // "from=2024-05-01&to=2024-05-07".
    s += (s.empty() ? "" : "&") + name + "=" + UrlEncoded(value);
  }
  return s;
}

std::string DurationText(int64_t seconds) {
  // A negative duration means it is not known, so it must be caught before the comparisons below,
  // which would show it as seconds. The dash is an HTML entity, so the result is markup and must
  // not be escaped again.
  if (seconds < 0) return "&ndash;";
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  // Seconds are dropped from an hour on: 3725 is 1 h, and 3725 / 60 is 62, of which % 60 leaves 2,
  // so it reads "1 h 2 min". Below that, 125 reads "2 min 5 s".
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

namespace {

// The leading space separates the attribute from the one before it, so callers add none.
std::string Selected(bool yes) { return yes ? " selected" : ""; }

// The form shows the filter in force, so that changing one field and submitting keeps the others.
// It has no page field: a changed filter is not sent with the page number of the old list.
std::string FilterForm(const OverviewFigures& f) {
  std::string b = "<form id=\"filters\" method=\"get\" action=\"/\">";
  b += "<label>Serial <input type=\"search\" name=\"serial\" inputmode=\"numeric\" "
       "pattern=\"[0-9]{1,20}\" maxlength=\"20\" placeholder=\"470010002 or its last digits\" "
       "value=\"" +
       Html(f.filter.serial.value_or("")) + "\"></label> ";
  b += "<label>from <input type=\"date\" name=\"from\" value=\"" + DayText(f.from_day) +
       "\"></label> <label>to <input type=\"date\" name=\"to\" value=\"" + DayText(f.to_day) +
       "\"></label> ";
  b += "<label>Bench <select name=\"bench\"><option value=\"\">every bench</option>";
  for (int i = 0; i < kBenchCount; ++i) {
    // Relies on the benches being numbered from 0 to kBenchCount - 1 without gaps, in the same
    // order as the per-bench arrays of the figures.
    const Bench bench = static_cast<Bench>(i);
    b += std::string("<option value=\"") + BenchName(bench) + "\"" +
         Selected(f.filter.bench == bench) + ">" + BenchName(bench) + "</option>";
  }
  // passed is an optional compared with a bool: when it is empty it equals neither true nor false,
  // so no option is marked and the browser shows the first one, "any".
  b += "</select></label> <label>Verdict <select name=\"verdict\"><option value=\"\">any"
       "</option><option value=\"passed\"" +
       Selected(f.filter.passed == true) + ">passed</option><option value=\"failed\"" +
       Selected(f.filter.passed == false) + ">failed</option></select></label> ";
  b += "<label>Station <select name=\"station\"><option value=\"\">every station</option>";
  // Records whether the address filtered on is among the known ones, for the extra option after
  // the loop.
  bool listed = false;
  for (const std::string& a : f.addresses) {
    const bool selected = f.filter.address == a;
    listed = listed || selected;
    b += "<option value=\"" + Html(a) + "\"" + Selected(selected) + ">" + Html(a) + "</option>";
  }
  // An address that no run came from can still be asked for in the URL. Without an option of its
  // own the list would show "every station" beside results filtered to that address, and the next
  // submit would drop the filter.
  if (f.filter.address && !listed) {
    b += "<option value=\"" + Html(*f.filter.address) + "\" selected>" + Html(*f.filter.address) +
         "</option>";
  }
  b += "</select></label> <button type=\"submit\">Show</button> <a href=\"/\">clear</a></form>";
  return b;
}

std::string RunListHtml(const OverviewFigures& f) {
  std::string b = "<h2>Runs, " + DayText(f.from_day) + " to " + DayText(f.to_day) +
                  "</h2><p id=\"runs-found\">" + std::to_string(f.runs_matching) +
                  (f.runs_matching == 1 ? " run" : " runs") + " found";
  // A serial filter matches on last digits, so it may find several devices. The link to the device
  // page is given only when the runs on this page all carry one serial; runs on other pages are
  // not looked at.
  if (f.filter.serial && !f.runs.empty()) {
    bool one = true;
    for (const ListedRun& r : f.runs) one = one && r.run.serial == f.runs[0].run.serial;
    if (one) b += "; device page: " + DeviceLink(f.runs[0].run.serial);
  }
  // Both links leave the page out of the query, so that they ask for the matching runs as a whole
  // and not just the page on display.
  b += ". <a id=\"runs-csv\" href=\"/runs.csv?" + Html(OverviewQuery(f, std::nullopt)) +
       "\">These runs as CSV</a> &middot; <a id=\"measurements-csv\" href=\"/measurements.csv?" +
       Html(OverviewQuery(f, std::nullopt)) + "\">their measurements as CSV</a></p>";
  b += "<table id=\"runs\"><tr><th>Time</th><th>Bench</th><th>Device</th><th>Verdict</th>"
       "<th>Station</th><th>Duration</th><th>Failing rows</th></tr>";
  for (const ListedRun& l : f.runs) {
    std::string failing;
    // Each name is escaped by itself before it is joined, so the result is finished markup and
    // goes into its cell as it is.
    for (const std::string& row : l.failing) failing += (failing.empty() ? "" : ", ") + Html(row);
    if (l.more_failing) failing += " and others";
    b += "<tr>" + Td(UtcText(l.run.time)) + Td(BenchName(l.run.bench)) +
         Td(DeviceLink(l.run.serial)) + Td(VerdictHtml(l.run.passed, l.run.aborted)) +
         "<td title=\"" + Html(l.station) + "\">" + Html(l.address) + "</td>" +
         Td(DurationText(l.run.duration), true) + "<td class=\"wrap\">" + failing + "</td></tr>";
  }
  // The span must match the seven columns of the heading above.
  if (f.runs.empty()) b += "<tr><td colspan=\"7\">no runs match</td></tr>";
  b += "</table><nav id=\"paging\">Page " + std::to_string(f.page) + " of " +
       std::to_string(f.pages);
  // The list is newest first, so a lower page number is newer and a higher one older. The first
  // page has no link back and the last none onward.
  if (f.page > 1) {
    b += " <a rel=\"prev\" href=\"/?" + Html(OverviewQuery(f, f.page - 1)) + "\">newer</a>";
  }
  if (f.page < f.pages) {
    b += " <a rel=\"next\" href=\"/?" + Html(OverviewQuery(f, f.page + 1)) + "\">older</a>";
  }
  return b + "</nav>";
}

}  // namespace

// Puts the parts of the overview one below the other and sends them through Page with the reload
// time. top_html is inserted unescaped, so it must be finished markup. The reload asks for the
// same URL again, so period, filter and page stay as chosen.
std::string OverviewHtml(const OverviewFigures& f, const std::string& top_html) {
  const std::string from = DayText(f.from_day), to = DayText(f.to_day);
  std::string b = "<h1>Z5 test server: overview</h1>";
  b += "<p id=\"summary\">" + std::to_string(f.runs_in_period) + " runs from " + from + " to " +
       to + " (" + std::to_string(f.runs_stored) +
       " stored in all). <span class=\"muted\">This page reloads itself every " +
       std::to_string(kOverviewRefreshSeconds) + " s.</span></p>";
  b += top_html;
  b += FilterForm(f);

  b += "<h2>First-pass yield per bench and day</h2><p class=\"muted\">A device counts on the day "
       "of its first run on a bench; it passed first time when that run passed (every row "
       "Passed).</p>";
  b += YieldChartSvg(f);

  b += "<h2>Failing rows (Pareto), " + from + " to " + to + "</h2>";
  b += ParetoChartSvg(f.pareto, kParetoChartRows);
  b += "<table id=\"pareto\"><tr><th>Row</th><th>Failures</th><th>Share</th><th>Cumulative</th>"
       "<th>Most frequent messages</th></tr>";
  for (const ParetoRow& p : f.pareto) {
    std::string messages;
    for (const auto& [text, n] : p.messages) {
      messages +=
          "<li>" +
          (text.empty() ? std::string("<span class=\"muted\">(no message)</span>") : Html(text)) +
          " <span class=\"muted\">(" + std::to_string(n) + ")</span></li>";
    }
    // Share is this row's part of the failures in the period, worked out here; the cumulative
    // figure comes ready from the index, which has the rows in order of failures.
    b += "<tr>" + Td(Html(p.row)) + Td(std::to_string(p.failures), true) +
         Td(Percent(p.failures, static_cast<int>(f.failures_in_period)), true) +
         Td(Fixed(p.cumulative_percent, 1) + "%", true) + "<td class=\"wrap\"><ul>" + messages +
         "</ul></td></tr>";
  }
  if (f.pareto.empty()) b += "<tr><td colspan=\"5\">no failing rows in the period</td></tr>";
  b += "</table>";

  b += RunListHtml(f);

  b += "<h2>Runs per day and bench</h2><table id=\"runs-per-day\"><tr><th>Day</th>";
  for (int i = 0; i < kBenchCount; ++i) {
    b += "<th>" + std::string(BenchName(static_cast<Bench>(i))) + " runs</th><th>passed</th>";
  }
  b += "</tr>";
  // The map is ordered by day, so walking it backwards puts the newest day on top. Days without
  // runs are in it too and show zeros.
  for (auto it = f.days.rbegin(); it != f.days.rend(); ++it) {
    b += "<tr>" + Td(DayText(it->first));
    for (const BenchDay& c : it->second) {
      b += Td(std::to_string(c.runs), true) + Td(std::to_string(c.passed), true);
    }
    b += "</tr>";
  }
  b += "<tr><th>Period</th>";
  for (const BenchDay& c : f.period_totals) {
    b += "<th class=\"n\">" + std::to_string(c.runs) + "</th><th class=\"n\">" +
         std::to_string(c.passed) + "</th>";
  }
  b += "</tr></table>";

  b += "<h2>First-pass yield per bench and day</h2><table id=\"first-pass-yield\"><tr><th>Day"
       "</th>";
  for (int i = 0; i < kBenchCount; ++i) {
    b += "<th>" + std::string(BenchName(static_cast<Bench>(i))) +
         ": passed first / devices</th>"
         "<th>yield</th>";
  }
  b += "</tr>";
  for (auto it = f.days.rbegin(); it != f.days.rend(); ++it) {
    b += "<tr>" + Td(DayText(it->first));
    for (const BenchDay& c : it->second) {
      // Gives for example "18 / 20" and next to it the yield of 90%. A day without first runs has
      // 0 devices, for which Percent shows a dash.
      b += Td(std::to_string(c.first_passed) + " / " + std::to_string(c.first_runs), true) +
           Td(Percent(c.first_passed, c.first_runs), true);
    }
    b += "</tr>";
  }
  b += "<tr><th>Period</th>";
  for (const BenchDay& c : f.period_totals) {
    b += "<th class=\"n\">" + std::to_string(c.first_passed) + " / " +
         std::to_string(c.first_runs) + "</th><th class=\"n\">" +
         Percent(c.first_passed, c.first_runs) + "</th>";
  }
  b += "</tr></table>";

  b += "<h2>Serial and MAC pools</h2><table id=\"pools\"><tr><th>Pool</th><th>Range</th><th>Used"
       "</th><th>Left</th><th>Handed out in period</th><th>Per day</th><th>Days left at that rate"
       "</th><th>Never reached a device</th></tr>";
  b += PoolRow("serial numbers", PoolTable::kSerials, f.serials);
  b += PoolRow("MAC addresses", PoolTable::kMacs, f.macs);
  b += "</table>";
  b += NeverReachedHtml("Serials", PoolTable::kSerials, f.serials);
  b += NeverReachedHtml("MACs", PoolTable::kMacs, f.macs);
  // The JSON link carries the same period, filter and page as this HTML. It is escaped here
  // because Page does not escape it.
  return Page("Z5 test server: overview", b, "/api/overview?" + Html(OverviewQuery(f, f.page)),
              kOverviewRefreshSeconds);
}

namespace {

json ListedJson(const ListedRun& l) {
  // The key duration_s is filled from run.duration, the figure the HTML table shows, which may
  // come from the login; it is not the struct's own duration_s, which is set from the record
  // alone. Not known (-1) is written as null, so that no reader adds it up as a number.
  json j = {{"id", l.run.id},
            {"time", IsoTime(l.run.time)},
            {"bench", BenchName(l.run.bench)},
            {"serial", l.run.serial},
            {"verdict", VerdictName(l.run.passed, l.run.aborted)},
            {"station", l.station},
            {"station_address", l.address},
            {"duration_s", l.run.duration >= 0 ? json(l.run.duration) : json(nullptr)},
            {"failing_rows", l.failing}};
  // Present only when the list of names was cut short; a reader should take a missing key as
  // false.
  if (l.more_failing) j["more_failing_rows"] = true;
  return j;
}

}  // namespace

std::string OverviewJson(const OverviewFigures& f) {
  json days = json::array();
  for (const auto& [day, cells] : f.days) {
    json d = {{"day", DayText(day)}};
    for (int i = 0; i < kBenchCount; ++i) {
      const BenchDay& c = cells[static_cast<size_t>(i)];
      // The bench names are keys next to "day" in the same object, so no bench may be named "day".
      // The object for today below is built the same way.
      d[BenchName(static_cast<Bench>(i))] = {{"runs", c.runs},
                                             {"passed", c.passed},
                                             {"first_runs", c.first_runs},
                                             {"first_passed", c.first_passed}};
    }
    days.push_back(d);
  }
  json totals = json::object();
  json today = {{"day", DayText(f.today)}};
  for (int i = 0; i < kBenchCount; ++i) {
    const BenchDay& c = f.period_totals[static_cast<size_t>(i)];
    json t = {{"runs", c.runs},
              {"passed", c.passed},
              {"first_runs", c.first_runs},
              {"first_passed", c.first_passed}};
    // Null when no device had its first run in the period, so that it is not mistaken for a yield
    // of 0%. Both branches are wrapped in json because the conditional needs one common type.
    t["first_pass_yield_percent"] =
        c.first_runs > 0 ? json(100.0 * c.first_passed / c.first_runs) : json(nullptr);
    totals[BenchName(static_cast<Bench>(i))] = t;
    const BenchToday& d = f.today_benches[static_cast<size_t>(i)];
    // First-pass yield counts devices new to the bench today, final yield every device tested
    // there today by its last run. With 40 devices tested and 38 of them ending on a pass, the
    // final yield is 95, whatever the first runs did.
    today[BenchName(static_cast<Bench>(i))] = {
        {"runs", d.runs},
        {"passed", d.passed},
        {"devices", d.devices},
        {"devices_passed", d.devices_passed},
        {"first_runs", d.first_runs},
        {"first_passed", d.first_passed},
        {"first_pass_yield_percent",
         d.first_runs > 0 ? json(100.0 * d.first_passed / d.first_runs) : json(nullptr)},
        {"final_yield_percent",
         d.devices > 0 ? json(100.0 * d.devices_passed / d.devices) : json(nullptr)}};
  }
  json pareto = json::array();
  for (const ParetoRow& p : f.pareto) {
    json messages = json::array();
    for (const auto& [text, n] : p.messages)
      messages.push_back({{"message", text}, {"failures", n}});
    pareto.push_back({{"row", p.row},
                      {"failures", p.failures},
                      {"cumulative_percent", p.cumulative_percent},
                      {"messages", messages}});
  }
  json latest = json::array();
  for (const OverviewFigures::LatestRun& l : f.latest) latest.push_back(ListedJson(l));
  json runs = json::array();
  for (const ListedRun& l : f.runs) runs.push_back(ListedJson(l));
  // Each filter key is written even when not in use, as null, so a reader can see which filters
  // exist and which one narrowed the list.
  json filter = json::object();
  filter["bench"] = f.filter.bench ? json(BenchName(*f.filter.bench)) : json(nullptr);
  filter["verdict"] =
      f.filter.passed ? json(*f.filter.passed ? "Passed" : "Failed") : json(nullptr);
  filter["station_address"] = f.filter.address ? json(*f.filter.address) : json(nullptr);
  filter["serial"] = f.filter.serial ? json(*f.filter.serial) : json(nullptr);
  json j = {{"period", {{"from", DayText(f.from_day)}, {"to", DayText(f.to_day)}}},
            {"today", today},
            {"runs_in_period", f.runs_in_period},
            {"runs_stored", f.runs_stored},
            {"days", days},
            {"period_totals", totals},
            {"failures_in_period", f.failures_in_period},
            {"pareto", pareto},
            {"latest_runs", latest},
            {"runs",
             {{"filter", filter},
              {"matching", f.runs_matching},
              {"page", f.page},
              {"pages", f.pages},
              {"per_page", RunIndex::kPageLength},
              {"items", runs}}},
            {"station_addresses", f.addresses},
            {"pools",
             {{"serials", PoolJson(PoolTable::kSerials, f.serials)},
              {"macs", PoolJson(PoolTable::kMacs, f.macs)}}}};
  return Dumped(j);
}

namespace {

int PagesOf(int64_t items, int per_page) {
  // Rounds up: with 50 to a page, 50 items give 99 / 50 = 1 page and 51 give 100 / 50 = 2. No
  // items, or the negative count of a failed read, still give one page, so that page 1 exists for
  // an empty list.
  return items <= 0 ? 1 : static_cast<int>((items + per_page - 1) / per_page);
}

// The index's verdict; for a run committed since the index last read, one from the lines read
// (a run with lines left unread is not called passed on them).
RunVerdict VerdictOf(RunIndex* index, const StoredReport& r) {
  // The index has judged the run on its whole report, while r may hold only the first rows, so its
  // answer goes first.
  if (std::optional<RunVerdict> v = index->Verdict(r.id)) return *v;
  RunVerdict v;
  v.bench = BenchOfRun(r.kind, r.station, r.lines);
  // Rows that all passed are not enough when some were left unread: with 300 rows stored and 200
  // read, the sizes differ and the run is not called passed. A negative line_count gives nothing
  // to compare with, so then the rows at hand decide.
  v.passed = RunPassed(r.lines) &&
             (r.line_count < 0 || r.line_count == static_cast<int64_t>(r.lines.size()));
  v.aborted = RunAborted(r.lines);
  for (const std::string& line : r.lines) {
    const SummaryLineParts row = ParseSummaryLine(line);
    if (!RowFailed(row)) continue;
    const std::string name = row.well_formed ? row.name : "(unreadable line)";
    // Repeats are skipped before the limit is checked, so a name already listed never sets
    // more_failing; only a further distinct name does.
    if (std::find(v.failing.begin(), v.failing.end(), name) != v.failing.end()) continue;
    if (v.failing.size() == kMaxFailingNames) {
      v.more_failing = true;
      break;
    }
    v.failing.push_back(name);
  }
  // A report without rows has no row to name as failing, so this text takes the place of one and
  // the page can say why the run did not pass.
  if (r.lines.empty() && r.line_count <= 0) v.failing.push_back("(no rows reported)");
  return v;
}

// The failing rows' names, each once, in the order first reported; at most max of them, and
// *more how many others there are.
std::vector<std::string> DistinctFailing(const RunVerdict& v, size_t max, size_t* more) {
  // With 12 names and max 10 this keeps 10 and sets *more to 2. When the verdict itself was cut
  // short one more is added, as the true number is not known: 500 names, max 500 and more_failing
  // give 1. So *more is exact only for a full list, and callers just test whether it is above 0.
  std::vector<std::string> names(
      v.failing.begin(),
      v.failing.begin() + static_cast<std::ptrdiff_t>(std::min(max, v.failing.size())));
  *more = v.failing.size() - names.size() + (v.more_failing ? 1 : 0);
  return names;
}

}  // namespace

// Fills d for one page of the device's runs; d must come in fresh, because verdicts, serials and
// macs are appended to. Each read is made even when an earlier one failed, so d holds what could
// be read, and the result is false when any of them failed.
bool LoadDevice(Database* db, RunIndex* index, uint64_t serial, int page, DeviceFigures* d) {
  d->serial = serial;
  d->page = page;
  d->runs_total = db->ReportCountOfDevice(serial);
  const bool ok_count = d->runs_total >= 0;
  d->pages = PagesOf(d->runs_total, kDeviceRunsPerPage);
  // ok_runs starts true because the read of the runs may be left out below, which is no failure.
  // The other reads are always made, so theirs start false until the database reports success.
  bool ok_runs = true, ok_cal = false, ok_serials = false, ok_macs = false;
  // A page outside 1..pages gives no runs and no error; the caller can tell from page and pages.
  if (page >= 1 && page <= d->pages) {
    d->runs = db->ReportsOfDevice(serial, kDeviceRunsPerPage, (page - 1) * kDeviceRunsPerPage,
                                  kDeviceRowsShown, &ok_runs);
  }
  d->more_runs = page < d->pages;
  // One verdict for each run, in the same order: DeviceHtml and DeviceJson pair them by position,
  // so the two vectors must stay the same length.
  for (const StoredReport& r : d->runs) d->verdicts.push_back(VerdictOf(index, r));
  d->cal_sets = db->CalSetsOfDevice(serial, kMaxDeviceCalSets, &ok_cal);
  const std::vector<uint64_t> own_macs = index->MacsOf(serial);
  for (const HandedOutValue& v :
       db->HandedOutInSessionsOf(PoolTable::kSerials, serial, kMaxDeviceValues, &ok_serials)) {
    const bool own = v.value == serial;
    // A value of this device counts as reached without asking the index, so the serial asked for
    // is never listed as unreached on its own page, even before a report is stored.
    d->serials.push_back({v, own, own || index->SerialReached(v.value)});
  }
  for (const HandedOutValue& v :
       db->HandedOutInSessionsOf(PoolTable::kMacs, serial, kMaxDeviceValues, &ok_macs)) {
    // Own means that a run of this device showed the MAC in its "Ethernet MAC" row, not merely
    // that it was handed out in one of the device's sessions.
    const bool own = std::find(own_macs.begin(), own_macs.end(), v.value) != own_macs.end();
    d->macs.push_back({v, own, own || index->MacReached(v.value)});
  }
  return ok_count && ok_runs && ok_cal && ok_serials && ok_macs;
}

// Reads one page of a run's rows and judges the run as a whole, so the verdict is the same on
// every page. *found and the result are separate: no report with a true result means there is no
// such run, while false means a read failed.
bool LoadRun(Database* db, RunIndex* index, int64_t id, int page, RunFigures* run, bool* found) {
  run->page = page;
  // Widened before the multiplication, so that a large page number does not overflow int. Page 1
  // starts at row 0.
  run->first_row = static_cast<int64_t>(page - 1) * kRunRowsPerPage;
  bool ok = false;
  std::optional<StoredReport> report =
      db->ReportById(id, static_cast<int>(run->first_row), kRunRowsPerPage, &ok);
  *found = report.has_value();
  if (!report) return ok;
  run->report = std::move(*report);
  run->pages = PagesOf(run->report.line_count, kRunRowsPerPage);
  if (std::optional<RunVerdict> v = index->Verdict(id)) {
    run->verdict = *v;
  } else if (run->report.line_count <= kRunRowsPerPage && page == 1) {
    run->verdict = VerdictOf(index, run->report);
  } else {
    // Committed since the index read, and longer than a page: judged on the whole of it.
    bool whole_ok = false;
    // Reads from row 0 with a limit of 1073741824 rows, which stands for no limit. Only the
    // verdict is taken from this copy; run->report keeps just its page of rows.
    std::optional<StoredReport> whole = db->ReportById(id, 0, 1 << 30, &whole_ok);
    ok = ok && whole_ok;
    if (whole) run->verdict = VerdictOf(index, *whole);
  }
  return ok;
}

namespace {

std::string HandedOutRows(PoolTable table, const std::vector<DeviceHandedOut>& values) {
  std::string s;
  for (const DeviceHandedOut& v : values) {
    // this_device is tested first because reached is true for the device's own values as well; the
    // other order would call them another device's.
    const char* what = v.this_device ? "this device"
                       : v.reached   ? "another device"
                                     : "<strong>never reached a device</strong>";
    s += "<tr>" + Td(table == PoolTable::kSerials ? "serial" : "MAC") +
         Td(ValueText(table, v.value.value)) + Td(UtcText(v.value.time)) +
         Td(Html(v.value.station)) + Td(Html(v.value.peer)) + Td(what) + "</tr>";
  }
  return s;
}

}  // namespace

namespace {

// Names listed per run on the device page, which shows many runs; the run page lists up to
// kMaxFailingNames.
constexpr size_t kShownFailingNames = 10;

// A text of a row as a page shows it: escaped, and when limit is given cut at that many bytes
// (with *cut set).
std::string Shown(const std::string& text, size_t limit, bool* cut) {
  // A limit of 0 means no limit. The text is cut before it is escaped, as cutting afterwards could
  // split an entity such as &amp;. *cut is set but never cleared, so one flag can gather the
  // answer over many calls.
  if (limit == 0 || text.size() <= limit) return Html(text);
  *cut = true;
  return Html(text.substr(0, limit)) + "&hellip;";
}

// The table of a run's rows; first: the index of lines[0] among all its rows. With cut_texts,
// long names and details are cut (and *cut set).
std::string RowsHtml(const std::vector<std::string>& lines, int64_t first, bool* cut,
                     bool cut_texts) {
  std::string b =
      "<table class=\"rows\"><tr><th>#</th><th>Test</th><th>Result</th><th>Details</th></tr>";
  // Numbers count from 1 over the whole report and not per page: with first = 200 the first row
  // here is number 201 with the id "row-201", so a link to a row holds its number on later pages
  // too.
  int64_t i = first;
  for (const std::string& line : lines) {
    const SummaryLineParts row = ParseSummaryLine(line);
    const std::string result =
        row.well_formed
            ? (RowFailed(row)
                   ? "<span class=\"fail\">" +
                         Shown(row.status, cut_texts ? kShownNameBytes : 0, cut) + "</span>"
                   : "<span class=\"pass\">" + Html(row.status) + "</span>")
            : "<span class=\"fail\">(unreadable)</span>";
    b += "<tr id=\"row-" + std::to_string(i + 1) + "\">" + Td(std::to_string(i + 1), true) +
         Td(Shown(row.name, cut_texts ? kShownNameBytes : 0, cut)) + Td(result) +
         "<td class=\"wrap\">" + Shown(row.details, cut_texts ? kShownDetailsBytes : 0, cut) +
         "</td></tr>";
    ++i;
  }
  return b + "</table>";
}

std::string FailingHtml(const RunVerdict& v, size_t max) {
  size_t more = 0;
  const std::vector<std::string> names = DistinctFailing(v, max, &more);
  if (names.empty()) return "";
  std::string b = "<p>Failing rows: ";
  // Needed only as an argument for Shown: whether a name was cut here is not passed on, as the
  // ellipsis already shows it.
  bool cut = false;
  for (size_t i = 0; i < names.size(); ++i) {
    b += (i ? ", " : "") + Shown(names[i], kShownNameBytes, &cut);
  }
  if (more > 0) b += " and others";
  return b + "</p>";
}

// "Page P of N" with links to the pages before and after (path?page=N), or "" for one page.
std::string PagesNav(const std::string& path, int page, int pages, const char* before,
                     const char* after) {
  if (pages <= 1) return "";
  std::string b =
      "<p class=\"pages\">Page " + std::to_string(page) + " of " + std::to_string(pages) + ":";
  if (page > 1) {
    // The page asked for may lie beyond the last one. Page 9 of 3 gives min(9, 4) - 1 = 3, so the
    // link leads back to the last page there is; page 2 of 3 gives min(2, 4) - 1 = 1 as usual.
    b += " <a href=\"" + path + "?page=" + std::to_string(std::min(page, pages + 1) - 1) + "\">" +
         before + "</a>";
  }
  if (page < pages) {
    b += " <a href=\"" + path + "?page=" + std::to_string(page + 1) + "\">" + after + "</a>";
  }
  return b + "</p>";
}

}  // namespace

std::string DeviceHtml(const DeviceFigures& d) {
  const std::string serial = std::to_string(d.serial);
  std::string b = "<h1>Device " + serial + "</h1>";
  b += "<h2>Allocations</h2><p class=\"muted\">Serials and MACs handed out in the sessions that "
       "handed out or reported this serial.</p><table id=\"allocations\"><tr><th>What</th><th>"
       "Value</th><th>Handed out</th><th>To</th><th>At</th><th>Reached</th></tr>";
  b += HandedOutRows(PoolTable::kSerials, d.serials);
  b += HandedOutRows(PoolTable::kMacs, d.macs);
  if (d.serials.empty() && d.macs.empty()) {
    b += "<tr><td colspan=\"6\">nothing handed out by this server for this device</td></tr>";
  }
  b += "</table>";

  b += "<h2>Runs, newest first (" + std::to_string(d.runs_total) + ")</h2>";
  const std::string pages =
      PagesNav("/device/" + serial, d.page, d.pages, "newer runs", "older runs");
  b += pages;
  if (d.runs_total == 0) b += "<p>No runs stored for this device.</p>";
  for (size_t n = 0; n < d.runs.size(); ++n) {
    const StoredReport& r = d.runs[n];
    const RunVerdict& v = d.verdicts[n];
    const std::string id = std::to_string(r.id);
    // The stored count when there is one, otherwise the number of rows at hand.
    const int64_t total = r.line_count >= 0 ? r.line_count : static_cast<int64_t>(r.lines.size());
    b += "<section class=\"run\" id=\"run-" + id + "\"><h3>" + std::string(BenchName(v.bench)) +
         " run, " + UtcText(r.time) + ": " + VerdictHtml(v.passed, v.aborted) +
         "</h3><p class=\"muted\">" + Html(r.kind) + " report from " + Html(r.station) + " at " +
         Html(r.peer) + ", " + std::to_string(total) + " rows; <a href=\"/run/" + id +
         "\">the whole record</a></p>";
    b += FailingHtml(v, kShownFailingNames);
    // Starts true when not all rows were read, and RowsHtml sets it when it shortens a text.
    // Either way the note below is shown, and its wording tells which of the two happened.
    bool cut = static_cast<int64_t>(r.lines.size()) < total;
    b += RowsHtml(r.lines, 0, &cut, true);
    if (cut) {
      b += "<p class=\"muted\">" +
           (static_cast<int64_t>(r.lines.size()) < total
                ? "The first " + std::to_string(r.lines.size()) + " of " + std::to_string(total) +
                      " rows, "
                : std::string("Every row, ")) +
           "long texts cut: <a href=\"/run/" + id + "\">the whole record</a>.</p>";
    }
    b += "</section>";
  }
  // The same links again below the runs, so that a reader at the end of a long page need not
  // scroll back; without runs once is enough.
  if (!d.runs.empty()) b += pages;

  b += "<h2>Calibration points, newest first</h2>";
  if (d.cal_sets.empty()) b += "<p>No calibration points stored for this device.</p>";
  for (const StoredCalSet& set : d.cal_sets) {
    b += "<h3>Sent " + UtcText(set.time) + " from " + Html(set.station) + " at " + Html(set.peer) +
         "</h3><table class=\"cal\"><tr><th>Slot</th><th>Name</th><th>Value</th><th>Nominal</th>"
         "<th>Deviation</th><th>Tolerance</th><th>Judged</th></tr>";
    for (const StoredCalPoint& p : set.points) {
      // The nominal is looked up by slot and name together. Without one there is nothing to
      // compare with, so the value is shown with dashes and judged as unknown.
      const CalNominal* c = CalNominalFor(p.slot, p.name);
      std::string nominal = "&ndash;", deviation = "&ndash;", tolerance = "&ndash;", judged;
      if (c) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.9g", c->nominal);
        nominal = text;
        // The tolerance is stored as a fraction: 0.005 reads "0.5%". A bounded_only constant has
        // only its size limited, as a part of the nominal, so it is worded as an upper limit and
        // not as plus or minus.
        tolerance = (c->bounded_only ? "|value| &le; " : "&plusmn; ") +
                    Fixed(100 * c->tolerance, 1) + "%" + (c->bounded_only ? " of nominal" : "");
        if (p.value && std::isfinite(*p.value)) {
          // Divided by the size of the nominal, so that the sign tells whether the value lies
          // above or below it even when the nominal is negative: -1.9 against -2 is 0.1 / 2, shown
          // as +5%.
          const double signed_deviation = (*p.value - c->nominal) / std::fabs(c->nominal);
          deviation = (signed_deviation >= 0 ? "+" : "") + Fixed(100 * signed_deviation, 3) + "%";
          judged = CalWithinTolerance(*c, *p.value) ? "<span class=\"pass\">within</span>"
                                                    : "<span class=\"fail\">OUTSIDE</span>";
        } else {
          // A standard edition reports its HR slots as nan: they were not measured.
          judged = "<span class=\"muted\">not measured (nan)</span>";
        }
      } else {
        judged = "<span class=\"muted\">unknown constant</span>";
      }
      b += "<tr>" + Td(std::to_string(p.slot), true) + Td(Html(p.name)) +
           Td(Html(p.value_text), true) + Td(nominal, true) + Td(deviation, true) + Td(tolerance) +
           Td(judged) + "</tr>";
    }
    b += "</table>";
  }
  return Page("Z5 device " + serial, b, "/api/device/" + serial);
}

namespace {

// A text as JSON shows it on a page of many runs: cut at limit bytes (*cut set).
std::string JsonShown(const std::string& text, size_t limit, bool* cut) {
  // The counterpart of Shown without HTML escaping or an ellipsis: Dumped escapes the text later,
  // and the row's "cut" key tells that it was shortened.
  if (limit == 0 || text.size() <= limit) return text;
  *cut = true;
  return text.substr(0, limit);
}

// A run's rows; with cut_texts, names and details cut as on the device page (such a row has
// "cut": true).
json RowsJson(const std::vector<std::string>& lines, bool cut_texts) {
  json rows = json::array();
  for (const std::string& line : lines) {
    const SummaryLineParts row = ParseSummaryLine(line);
    // A flag for each row, unlike the single one of a table in RowsHtml, so that a reader knows
    // which rows to fetch in full.
    bool cut = false;
    json item;
    if (row.well_formed) {
      item = {{"name", JsonShown(row.name, cut_texts ? kShownNameBytes : 0, &cut)},
              {"status", JsonShown(row.status, cut_texts ? kShownNameBytes : 0, &cut)},
              {"details", JsonShown(row.details, cut_texts ? kShownDetailsBytes : 0, &cut)}};
    } else {
      // An unreadable line keeps its place in the list with name and status null, so positions
      // still match the row numbers.
      item = {{"name", nullptr},
              {"status", nullptr},
              {"details", JsonShown(row.details, cut_texts ? kShownDetailsBytes : 0, &cut)}};
    }
    if (cut) item["cut"] = true;
    rows.push_back(std::move(item));
  }
  return rows;
}

// The fields that a run has in common in the device's JSON and in its own; the callers add the
// rows and the rest to the object.
json RunHeadJson(const StoredReport& r, const RunVerdict& v) {
  return {{"id", r.id},
          {"kind", r.kind},
          {"bench", BenchName(v.bench)},
          {"time", IsoTime(r.time)},
          {"station", r.station},
          {"peer", r.peer},
          {"verdict", VerdictName(v.passed, v.aborted)},
          {"rows_total", r.line_count >= 0 ? r.line_count : static_cast<int64_t>(r.lines.size())}};
}

}  // namespace

std::string DeviceJson(const DeviceFigures& d) {
  json runs = json::array();
  for (size_t n = 0; n < d.runs.size(); ++n) {
    const StoredReport& r = d.runs[n];
    json run = RunHeadJson(r, d.verdicts[n]);
    run["rows"] = RowsJson(r.lines, true);
    // The rows above have long texts cut, and may be only the first of the run; this path leads to
    // the run's own JSON, where texts are in full.
    run["record"] = "/api/run/" + std::to_string(r.id);
    runs.push_back(std::move(run));
  }
  json cal = json::array();
  for (const StoredCalSet& set : d.cal_sets) {
    json points = json::array();
    for (const StoredCalPoint& p : set.points) {
      json point = {{"slot", p.slot}, {"name", p.name}, {"value_text", p.value_text}};
      // Null when there is no value or it is nan or infinite, as JSON has no such numbers;
      // value_text still shows what was sent.
      point["value"] = p.value && std::isfinite(*p.value) ? json(*p.value) : json(nullptr);
      if (const CalNominal* c = CalNominalFor(p.slot, p.name)) {
        point["nominal"] = c->nominal;
        point["tolerance"] = c->tolerance;
        if (p.value && std::isfinite(*p.value)) {
          // The plain difference in the unit of the value, not the percentage of the nominal that
          // the HTML page shows.
          point["deviation"] = *p.value - c->nominal;
          point["within_tolerance"] = CalWithinTolerance(*c, *p.value);
        } else {
          // A point that was not measured is not within tolerance either; its null value tells it
          // from one measured outside. The key is left out altogether for a constant without a
          // nominal.
          point["within_tolerance"] = false;
        }
      }
      points.push_back(point);
    }
    cal.push_back({{"time", IsoTime(set.time)},
                   {"station", set.station},
                   {"peer", set.peer},
                   {"points", points}});
  }
  auto handed = [](PoolTable table, const std::vector<DeviceHandedOut>& values) {
    json a = json::array();
    for (const DeviceHandedOut& v : values) {
      json item = {{"time", IsoTime(v.value.time)},
                   {"station", v.value.station},
                   {"peer", v.value.peer},
                   {"this_device", v.this_device},
                   {"reached_a_device", v.reached}};
      if (table == PoolTable::kSerials) {
        item["serial"] = v.value.value;
      } else {
        item["mac"] = FormatMac(v.value.value);
      }
      a.push_back(item);
    }
    return a;
  };
  json j = {{"serial", d.serial},
            {"runs", runs},
            {"runs_total", d.runs_total},
            {"page", d.page},
            {"pages", d.pages},
            {"more_runs", d.more_runs},
            {"calibration_sets", cal},
            {"serials_handed_out", handed(PoolTable::kSerials, d.serials)},
            {"macs_handed_out", handed(PoolTable::kMacs, d.macs)}};
  return Dumped(j);
}

std::string RunHtml(const RunFigures& f) {
  const StoredReport& r = f.report;
  const std::string id = std::to_string(r.id);
  size_t more = 0;
  std::string b = "<h1>Run " + id + " of device " + DeviceLink(r.serial) + "</h1>";
  b += "<p>" + std::string(BenchName(f.verdict.bench)) + " run, " + UtcText(r.time) + ": " +
       VerdictHtml(f.verdict.passed, f.verdict.aborted) + "</p><p class=\"muted\">" + Html(r.kind) +
       " report from " + Html(r.station) + " at " + Html(r.peer) + ", " +
       std::to_string(r.line_count) + " rows, every text in full</p>";
  // max equals the limit the verdict was built with, so no name is dropped here and more is above
  // 0 only when the verdict itself was cut short.
  const std::vector<std::string> failing = DistinctFailing(f.verdict, kMaxFailingNames, &more);
  if (!failing.empty()) {
    b += "<p>Failing rows: ";
    for (size_t i = 0; i < failing.size(); ++i) b += (i ? ", " : "") + Html(failing[i]);
    b += more > 0 ? " and others</p>" : "</p>";
  }
  const std::string pages = PagesNav("/run/" + id, f.page, f.pages, "rows before", "rows after");
  b += pages;
  // Only fills the parameter of RowsHtml: with cut_texts false no text is shortened and it stays
  // false.
  bool cut = false;
  if (!r.lines.empty()) b += RowsHtml(r.lines, f.first_row, &cut, false);
  // Asks for the stored count and not for empty lines, because a page past the end has no lines
  // either although the report has rows.
  if (r.line_count == 0) b += "<p>The report has no rows.</p>";
  b += pages;
  // The JSON link leads to the same page of rows; page 1 is the default and needs no query.
  return Page("Z5 run " + id, b,
              "/api/run/" + id + (f.page > 1 ? "?page=" + std::to_string(f.page) : ""));
}

std::string RunJson(const RunFigures& f) {
  json j = RunHeadJson(f.report, f.verdict);
  size_t more = 0;
  j["serial"] = f.report.serial;
  j["failing_rows"] = DistinctFailing(f.verdict, kMaxFailingNames, &more);
  if (more > 0) j["more_failing_rows"] = true;
  j["page"] = f.page;
  j["pages"] = f.pages;
  // Given from 1, like the row numbers and "row-" ids of the HTML page, while first_row itself
  // counts from 0.
  j["first_row"] = f.first_row + 1;
  j["rows"] = RowsJson(f.report.lines, false);
  return Dumped(j);
}

}  // namespace tktest
