/*
 * Turns a query into a checked RunListRequest and writes the runs found for it as an HTML page,
 * JSON or CSV. The parser runs first, and its filter and page select the RunList, which the
 * writers take as given without filtering it again. The HTML page builds its links from the parsed
 * filter, not from the raw query, so the CSV, JSON and neighbouring pages ask for the same runs.
 * Free text is escaped for the place it goes to: URL, HTML or CSV.
 */
#include "testserver/web/run_list_page.h"

#include <nlohmann/json.hpp>

#include "testserver/web/csv_export.h"
#include "testserver/web/html_text.h"
#include "testserver/web/view_pages.h"

namespace tktest {
namespace {

// Percent-encodes each byte outside letters, digits, '-', '.' and '_', so "a b" becomes "a%20b"
// and a '&' in a station can't start a new parameter. The loop variable is unsigned because a
// negative char would make kHex[c >> 4] read before the table.
std::string UrlPart(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The query of a request for the same runs (without the page).
std::string FilterQuery(const RunListRequest& r) {
  // Both days are written even when they came from defaults, so a link keeps its period when it is
  // opened on a later day. Only the station needs UrlPart, the other values being numbers, dates
  // or fixed words. The '&' signs are plain here: a caller putting the result into an attribute
  // must pass it through Html.
  const RunFilter& f = r.filter;
  std::string q = "from=" + DayText(f.from_day) + "&to=" + DayText(f.to_day);
  if (f.bench) q += std::string("&bench=") + BenchName(*f.bench);
  if (f.passed) q += std::string("&verdict=") + (*f.passed ? "passed" : "failed");
  if (f.station) q += "&station=" + UrlPart(*f.station);
  if (f.serial) q += "&serial=" + std::to_string(*f.serial);
  return q;
}

std::string Option(const std::string& value, const std::string& label, bool selected) {
  return "<option value=\"" + Html(value) + "\"" + (selected ? " selected" : "") + ">" +
         Html(label) + "</option>";
}

// The separator is added only once out holds text, so there is none at either end: "A" and "B"
// give "A, B", and no parts give an empty string.
std::string Joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

}  // namespace

// Returns an empty string on success. After an error *out may be half filled and must not be used.
// Absent parameters leave their fields untouched, so pass a fresh request.
std::string ParseRunListRequest(const WebRequest& req, int64_t latest_day, int default_days,
                                RunListRequest* out) {
  RunFilter& f = out->filter;
  // The end of the period is settled before its start, because the default start counts back from
  // it.
  f.to_day = latest_day;
  if (std::optional<std::string> text = req.Param("to")) {
    std::optional<int64_t> day = ParseDay(*text);
    if (!day) return "to: a day as YYYY-MM-DD";
    f.to_day = *day;
  }
  // Both ends belong to the period, hence the - 1: with default_days at 30 and to_day at 100,
  // from_day is 71, which makes 30 days.
  f.from_day = f.to_day - (default_days - 1);
  if (std::optional<std::string> text = req.Param("from")) {
    std::optional<int64_t> day = ParseDay(*text);
    if (!day) return "from: a day as YYYY-MM-DD";
    f.from_day = *day;
  }
  if (f.from_day > f.to_day) return "from is after to";
  // The + 1 counts both ends, so from equal to to is one day. The message spells the limit out and
  // must change along with kMaxPeriodDays.
  if (f.to_day - f.from_day + 1 > RunIndex::kMaxPeriodDays) {
    return "the period is longer than 366 days";
  }
  // The form's "all" choice sends an empty value, which means no filter, as it does for verdict,
  // station and serial. A day is stricter: an empty one is refused by ParseDay.
  if (std::optional<std::string> b = req.Param("bench"); b && !b->empty()) {
    bool found = false;
    for (int i = 0; i < kBenchCount; ++i) {
      if (*b == BenchName(static_cast<Bench>(i))) {
        f.bench = static_cast<Bench>(i);
        found = true;
      }
    }
    if (!found) return "bench: calibration, final or quick";
  }
  if (std::optional<std::string> v = req.Param("verdict"); v && !v->empty()) {
    if (*v != "passed" && *v != "failed") return "verdict: passed or failed";
    f.passed = *v == "passed";
  }
  if (std::optional<std::string> st = req.Param("station"); st && !st->empty()) {
    if (st->size() > 200) return "station: an address of at most 200 characters";
    f.station = *st;
  }
  if (std::optional<std::string> s = req.Param("serial"); s && !s->empty()) {
    if (s->size() > 20 || s->find_first_not_of("0123456789") != std::string::npos) {
      return "serial: a device serial in decimal";
    }
    f.serial = std::stoull(*s);
  }
  if (std::optional<std::string> p = req.Param("page"); p && !p->empty()) {
    // The order of the tests matters: stoll runs only on one to six digits, so it can neither
    // throw nor overflow. The digit test also turns away "-1" and "+1", and the last one turns
    // away 0.
    if (p->size() > 6 || p->find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(*p) < 1) {
      return "page: a page number from 1";
    }
    out->page = std::stoll(*p);
  }
  return "";
}

std::string RunListHtml(const RunListRequest& r, const RunList& list) {
  const RunFilter& f = r.filter;
  std::string b = "<h1>Runs</h1><form id=\"run-filter\" method=\"get\" action=\"/runs\">";
  // Each select shows the filter in force, so sending the form again changes only what the user
  // touched. An unset filter selects "all", whose value is empty.
  b += "Bench <select name=\"bench\">" + Option("", "all", !f.bench);
  for (int i = 0; i < kBenchCount; ++i) {
    const Bench bench = static_cast<Bench>(i);
    b += Option(BenchName(bench), BenchName(bench), f.bench && *f.bench == bench);
  }
  b += "</select> Verdict <select name=\"verdict\">" + Option("", "all", !f.passed) +
       Option("passed", "passed", f.passed && *f.passed) +
       Option("failed", "failed", f.passed && !*f.passed) + "</select>";
  b += " Station <select name=\"station\">" + Option("", "all", !f.station);
  for (const std::string& s : list.stations) {
    b += Option(s, s, f.station && *f.station == s);
  }
  b += "</select> Serial <input name=\"serial\" size=\"11\" value=\"" +
       (f.serial ? std::to_string(*f.serial) : std::string()) + "\">";
  b += " from <input type=\"date\" name=\"from\" value=\"" + DayText(f.from_day) +
       "\"> to <input type=\"date\" name=\"to\" value=\"" + DayText(f.to_day) +
       "\"> <button type=\"submit\">Show</button></form>";
  const std::string query = FilterQuery(r);
  // Rounds up: 101 matches at 50 a page give (101 + 49) / 50 = 3 pages, and 100 give 2. No matches
  // still make one page, so the text reads "page 1 of 1".
  const int64_t pages = std::max<int64_t>(1, (list.matching + kRunsPerPage - 1) / kRunsPerPage);
  b += "<p id=\"run-count\">" + std::to_string(list.matching) + " runs, page " +
       std::to_string(r.page) + " of " + std::to_string(pages) +
       ". <a id=\"runs-csv\" href=\"/csv/runs?" + Html(query) + "\">CSV of these runs</a></p>";
  b += "<table id=\"runs\"><tr><th>Time</th><th>Bench</th><th>Device</th><th>Station</th>"
       "<th>Duration</th><th>Verdict</th><th>Failing rows</th></tr>";
  for (const RunListEntry& e : list.runs) {
    const std::string serial = std::to_string(e.run.serial);
    // A negative duration means that none is known and shows as a dash. Aborted is tested before
    // passed, because an interrupted run has not passed either and would otherwise read FAILED.
    b +=
        "<tr><td>" + UtcText(e.run.time) + "</td><td>" + BenchName(e.run.bench) +
        "</td><td><a href=\"/device/" + serial + "\">" + serial + "</a></td><td>" +
        Html(e.station) + "</td><td class=\"n\">" +
        (e.run.duration_s >= 0 ? std::to_string(e.run.duration_s) + " s" : std::string("&ndash;")) +
        "</td><td>" +
        (e.run.aborted  ? "<span class=\"muted\">&#8856; ABORTED</span>"
         : e.run.passed ? "<span class=\"pass\">&#10004; PASSED</span>"
                        : "<span class=\"fail\">&#10008; FAILED</span>") +
        "</td><td class=\"wrap\">" + Html(Joined(e.failing, ", ")) + "</td></tr>";
  }
  if (list.runs.empty()) b += "<tr><td colspan=\"7\">no runs match</td></tr>";
  b += "</table><nav id=\"pages\">";
  // Page 1 holds the newest runs, so the previous page is the newer one. The "&amp;" before page
  // is written escaped by hand, since Html has been applied to the query alone.
  if (r.page > 1) {
    b += "<a rel=\"prev\" href=\"/runs?" + Html(query) + "&amp;page=" + std::to_string(r.page - 1) +
         "\">newer</a>";
  }
  if (r.page < pages) {
    b += "<a rel=\"next\" href=\"/runs?" + Html(query) + "&amp;page=" + std::to_string(r.page + 1) +
         "\">older</a>";
  }
  b += "</nav>";
  return PageHtml("Runs", b, "/api/runs?" + Html(query));
}

std::string RunListJson(const RunListRequest& r, const RunList& list) {
  nlohmann::json runs = nlohmann::json::array();
  for (const RunListEntry& e : list.runs) {
    // An unknown duration becomes null here, so a reader can tell it from a run of 0 seconds.
    runs.push_back({{"id", e.run.id},
                    {"time", IsoTime(e.run.time)},
                    {"bench", BenchName(e.run.bench)},
                    {"serial", e.run.serial},
                    {"station", e.station},
                    {"duration_s", e.run.duration_s >= 0 ? nlohmann::json(e.run.duration_s)
                                                         : nlohmann::json(nullptr)},
                    {"verdict", VerdictName(e.run.passed, e.run.aborted)},
                    {"failing_rows", e.failing}});
  }
  // The JSON library reads a braced list of pairs that each start with a string as an object, so
  // these nested braces become objects. matching and per_page let a client work out the number of
  // pages.
  return DumpedJson(
      {{"period", {{"from", DayText(r.filter.from_day)}, {"to", DayText(r.filter.to_day)}}},
       {"matching", list.matching},
       {"page", r.page},
       {"per_page", kRunsPerPage},
       {"runs", runs}});
}

// Takes no request, as it writes each run in the list without paging. The columns must stay in the
// order of the header line.
std::string RunListCsv(const RunList& list) {
  std::string csv = "id,time,bench,serial,station,duration_s,verdict,failing_rows\r\n";
  for (const RunListEntry& e : list.runs) {
    // Station and failing rows are free text and go through CsvField; the rest are numbers, times
    // and fixed words. An unknown duration leaves its field empty.
    csv += std::to_string(e.run.id) + "," + IsoTime(e.run.time) + "," + BenchName(e.run.bench) +
           "," + std::to_string(e.run.serial) + "," + CsvField(e.station) + "," +
           (e.run.duration_s >= 0 ? std::to_string(e.run.duration_s) : std::string()) + "," +
           VerdictName(e.run.passed, e.run.aborted) + "," + CsvField(Joined(e.failing, "; ")) +
           "\r\n";
  }
  return csv;
}

}  // namespace tktest
