/*
 * Serves the web view of stored test runs: it takes GET requests for pages, JSON and CSV exports
 * and answers them from a run index, a measurement index and the database. Start checks the
 * configuration, fills the route table, opens the server and then fills the indexes on a thread of
 * its own; Stop undoes this. A request passes the password guard when there is one, then a handler
 * checks its path and parameters, refreshes the index it reads and hands figures to a renderer.
 * Helpers return an optional response: empty means go on, a filled one is the refusal to send back
 * as it is.
 */
#include "testserver/web/http_view.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "testserver/web/capability_pages.h"
#include "testserver/web/csv_export.h"
#include "testserver/web/http_server.h"
#include "testserver/web/measurement_index.h"
#include "testserver/web/overview_top.h"
#include "testserver/web/run_list_page.h"
#include "testserver/web/view_index.h"
#include "testserver/web/view_pages.h"

namespace tktest {
namespace {

// Maps one character of the standard Base64 alphabet to its six bits. Everything else gives -1,
// including blanks, "=" and the "-" and "_" of the URL alphabet, so the decoder refuses them.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Gathers six bits per character and emits a byte whenever eight are there. "YTpi" has the values
// 24, 19, 41, 34: the first two make 12 bits, whose upper eight are 97, "a", with four left over
// for the next byte; the whole is "a:b". Bits left at the end that fill no byte are dropped, and
// the amount of padding is not checked.
std::optional<std::string> Base64Decode(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = Base64Value(text[i]);
    if (v < 0) return std::nullopt;
    // Bytes already emitted stay in the upper bits and are shifted out in time. At most 12 bits
    // are ever pending, so the 32 are enough, and unsigned shifting makes the loss well defined.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Once padding starts nothing but padding may follow, so "YQ==YQ==" is refused rather than read
  // up to its first "=".
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  return out;
}

// The steady clock does not jump when the system's time is set, so neither a shut-out nor the
// sweep interval is stretched or cut short by that. The value has no calendar meaning; only
// differences between two calls count.
int64_t ViewSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How often the guard forgets the bursts that are over, so that their table makes room again.
constexpr int64_t kThrottleSweepMs = 60000;

// What someone typed, as a message shows it back: quoted, at most 40 bytes, and every byte that
// is not printable ASCII as "?".
std::string Given(const std::string& text) {
  constexpr size_t kShown = 40;
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  // The dots tell a cut text from a whole one: 40 bytes are shown as they are, 41 as the first 40
  // and the dots, still inside the quotes.
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

// The first query parameter a page does not take (a typo would otherwise be a filter silently
// not applied), refused with the names the page takes.
std::optional<WebResponse> UnknownParam(const WebRequest& req,
                                        const std::vector<std::string_view>& takes) {
  for (const auto& field : req.query) {
    if (std::find(takes.begin(), takes.end(), field.first) != takes.end()) continue;
    std::string names;
    size_t i = 0;
    for (std::string_view name : takes) {
      // Joins the names as a sentence would: from, to, jig becomes "from, to and jig", and two
      // names get just the "and". The order is that of the caller's list.
      names += (i == 0 ? "" : i + 1 == takes.size() ? " and " : ", ") + std::string(name);
      ++i;
    }
    return ViewError(req, 400,
                     Given(field.first) + " is not a parameter of this page; " +
                         (takes.size() == 0 ? "it takes none" : "it takes " + names));
  }
  return std::nullopt;
}

// A name the way the page's own names are written: without case.
bool SameWithoutCase(const std::string& a, std::string_view b) {
  // Only a is lowered, so b has to be in lower case already; a capital in b could never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) {
      return false;
    }
  }
  return true;
}

// The parameters of the overview and of its run list's export.
const std::vector<std::string_view> kOverviewParams = {"bench", "verdict", "station", "serial",
                                                       "from",  "to",      "page"};

// "N page" or "N pages".
std::string PagesText(int64_t pages) {
  return std::to_string(pages) + (pages == 1 ? " page" : " pages");
}

}  // namespace

// Decides whether Start may do without a password, so it errs towards no: the text has to be one
// of three fixed names or a full dotted address. No name is looked up, and a short form such as
// "127.1" has two parts and is refused.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.a.b.c with four decimal parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t at = 0;
  // The bound includes host.size() so that a trailing dot is seen: "127.0.0.1." leaves an empty
  // last part, which is refused. After a last part that is not empty, at becomes size + 1 and the
  // loop ends.
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    if (dot == std::string::npos) dot = host.size();
    const std::string part = host.substr(at, dot - at);
    // The length is checked before atoi, which keeps the number far inside an int; 256 to 999 are
    // left for the check below.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (std::atoi(part.c_str()) > 255) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

// Takes the password out of an Authorization header. The user name is ignored, and nullopt stands
// for another scheme, bad Base64 or no colon alike, which Guard treats as no password given. The
// scheme is matched with its capital B and the blank after it.
std::optional<std::string> BasicAuthPassword(const std::string& header) {
  constexpr const char* kScheme = "Basic ";
  if (header.size() < 6 || header.compare(0, 6, kScheme) != 0) return std::nullopt;
  size_t start = 6;
  while (start < header.size() && header[start] == ' ') ++start;
  std::optional<std::string> decoded = Base64Decode(header.substr(start));
  if (!decoded) return std::nullopt;
  // The first colon ends the user name, so a password may hold colons itself: "a:b:c" gives "b:c".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// Compares without stopping at the first difference, so the number of steps depends on the two
// lengths and not on how many leading bytes of a guess are right. Keep it free of early returns.
bool SameSecret(const std::string& a, const std::string& b) {
  // The length has to count by itself: the shorter text is filled up with zero bytes below, so a
  // text and the same text with a zero byte appended would otherwise be equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The parameter config is moved from at once, so the other members read config_ instead. Members
// are initialised in the order of their declaration, which means config_ has to be declared before
// index_ and throttle_.
HttpView::HttpView(HttpViewConfig config, Database* db)
    : config_(std::move(config)),
      db_(db),
      index_(std::make_unique<RunIndex>(db, config_.serials, config_.macs)),
      measurements_(std::make_unique<MeasurementIndex>(db)),
      throttle_(config_.login_throttle) {
  index_->SetValuesReadEveryMs(config_.values_read_every_ms);
}

HttpView::~HttpView() { Stop(); }

// Refuses a bad configuration before anything is opened or started; on false, *error says why and
// no warming thread exists. It is meant for one call per view: assigning to warm_ while an earlier
// thread is still joinable would terminate the program.
bool HttpView::Start(std::string* error) {
  if (!IsLoopbackHost(config_.host) && !config_.password) {
    *error = "the web view listens on " + config_.host +
             ", which is not a loopback address: it needs --http-password-file";
    return false;
  }
  // With an empty password, a browser that sends a user name and nothing else would be let in, so
  // this counts as a mistake in the configuration rather than as no password.
  if (config_.password && config_.password->empty()) {
    *error = "the web view's password is empty";
    return false;
  }
  // The table has to be complete before the server starts, because the server's own threads read
  // routes_ from the first connection on.
  Routes();
  server_ = std::make_unique<HttpServer>(
      config_.limits, [this](const WebRequest& request) { return routes_.Answer(request); },
      [this](const WebRequest& request, int status, const std::string& message) {
        return routes_.Error(request, status, message);
      });
  // The port is read back after this, since a configured port 0 means that the system picks a free
  // one.
  if (!server_->Start(config_.host, config_.port, error)) return false;
  port_ = server_->port();
  // The index reads every report once; it starts now rather than at the first request (which
  // waits for it).
  warm_ = std::thread([this] {
    // The results are ignored here: each handler that reads an index refreshes it again and
    // answers 500 itself when that fails.
    index_->Refresh();
    measurements_->Refresh();
  });
  return true;
}

// The server goes first, then the warming thread, which uses the indexes through this and so must
// end before the members are destroyed. The check for joinable lets the destructor call Stop again
// after an explicit call, and lets it run after a Start that failed early.
void HttpView::Stop() {
  if (server_) server_->Stop();
  if (warm_.joinable()) warm_.join();
}

// Fills the route table. A page and its /api/ twin share one handler, which asks the request which
// form to give, so both take the same parameters and refuse the same things.
void HttpView::Routes() {
  routes_.SetErrorPage(ViewError);
  // Allows no scripts at all: everything not named is refused, and only inline styles, the view's
  // own images and forms sent to the view itself are let through. A page that gains a script, font
  // or outside resource will not work in the browser until this line changes as well.
  routes_.AddHeader("Content-Security-Policy",
                    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; "
                    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  routes_.AddHeader("X-Content-Type-Options", "nosniff");
  routes_.AddHeader("Referrer-Policy", "no-referrer");
  // Keeps browsers and proxies from storing answers, which may be behind the password and go out
  // of date with each new run.
  routes_.AddHeader("Cache-Control", "no-store");
  // Without a password no guard is set, so Guard may rely on config_.password holding a value.
  // Start has made sure that such a view listens on a loopback address only.
  if (config_.password) {
    routes_.SetGuard([this](const WebRequest& req) { return Guard(req); });
  }
  auto overview = [this](const WebRequest& req) { return Overview(req); };
  auto device = [this](const WebRequest& req) { return Device(req); };
  routes_.Get("/", overview);
  routes_.Get("/api/overview", overview);
  routes_.Get("/device/{serial}", device);
  routes_.Get("/api/device/{serial}", device);
  auto measurement = [this](const WebRequest& req) { return Measurement(req); };
  auto measurements = [this](const WebRequest& req) { return Measurements(req); };
  auto alarms = [this](const WebRequest& req) { return Alarms(req); };
  routes_.Get("/measurements", measurements);
  routes_.Get("/api/measurements", measurements);
  routes_.Get("/measurement/{name}", measurement);
  routes_.Get("/api/measurement/{name}", measurement);
  routes_.Get("/api/alarms", alarms);
  // Turns the serial typed into a form into the address of its device page. Blanks around the
  // number are cut off, so " 470012346 " leads to /device/470012346. Whether such a device exists
  // is not asked here; a number of 20 digits that does not fit 64 bits passes too and is refused
  // by Device.
  routes_.Get("/find", [](const WebRequest& req) {
    const std::string serial = req.Param("serial").value_or("");
    size_t start = serial.find_first_not_of(' ');
    const std::string digits = start == std::string::npos
                                   ? ""
                                   : serial.substr(start, serial.find_last_not_of(' ') - start + 1);
    if (digits.empty() || digits.size() > 20 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return ViewError(req, 400,
                       "serial: " + Given(serial) +
                           " is not a device serial; give it in decimal, e.g. 470012346");
    }
    // Only digits get this far, so they can stand in the markup and in the Location header without
    // escaping. The 303 makes the browser fetch the new address with a GET; the link is for
    // clients that do not follow it.
    WebResponse r = WebResponse::Html(
        "<p><a href=\"/device/" + digits + "\">device " + digits + "</a></p>", 303);
    r.headers.emplace_back("Location", "/device/" + digits);
    return r;
  });
  auto runs = [this](const WebRequest& req) { return Runs(req); };
  routes_.Get("/runs", runs);
  routes_.Get("/api/runs", runs);
  routes_.Get("/csv/runs", runs);
  routes_.Get("/csv/measurement/{name}",
              [this](const WebRequest& req) { return MeasurementCsv(req); });
  auto run = [this](const WebRequest& req) { return Run(req); };
  routes_.Get("/run/{id}", run);
  routes_.Get("/api/run/{id}", run);
  routes_.Get("/runs.csv", [this](const WebRequest& req) { return RunsCsvPage(req); });
  routes_.Get("/measurements.csv",
              [this](const WebRequest& req) { return MeasurementsCsvPage(req); });
}

// Runs before the pages when a password is set; nullopt lets the request through. A wrong password
// gets the same 401 as a missing one, and 429 once its address is shut out. A header that cannot
// be read counts as no password, so it does not reach the throttle.
std::optional<WebResponse> HttpView::Guard(const WebRequest& req) {
  auto ask = [&req] {
    WebResponse r = ViewError(req, 401, "the view needs its password");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"tktest_server\", charset=\"UTF-8\"");
    return r;
  };
  std::optional<std::string> given;
  if (std::optional<std::string> header = req.Header("Authorization")) {
    given = BasicAuthPassword(*header);
  }
  // No password at all is a browser's first request, not a guess: it is asked for one.
  if (!given) return ask();
  const int64_t now = ViewSteadyMs();
  int64_t last = last_sweep_ms_.load();
  // Requests run on several threads. The exchange succeeds for only one of those that saw the same
  // old time, so one sweeps and the others go on without waiting.
  if (now - last >= kThrottleSweepMs && last_sweep_ms_.compare_exchange_strong(last, now)) {
    throttle_.Sweep(now);
  }
  // While the address is shut out its password is not looked at, right or wrong.
  const LoginThrottle::Outcome outcome = throttle_.AttemptWithCheck(
      req.peer, [&] { return SameSecret(*given, *config_.password); }, now);
  if (outcome.verdict == LoginThrottle::Verdict::kAccepted) return std::nullopt;
  if (outcome.verdict == LoginThrottle::Verdict::kShutOut) {
    // Rounded up to whole seconds, so that a client which waits as told does not come back too
    // early: 1 ms gives 1 s, 1500 ms give 2 s. Rounding down could even say 0.
    const int64_t seconds = (outcome.shut_out_ms + 999) / 1000;
    WebResponse r = ViewError(req, 429,
                              "too many wrong passwords from this address or its network; try "
                              "again in " +
                                  std::to_string(seconds) + " s");
    r.headers.emplace_back("Retry-After", std::to_string(seconds));
    return r;
  }
  return ask();
}

// Reads the period from the parameters from and to, both days included. The caller passes the
// latest day with data, so a store that has been quiet for weeks still opens on something. The two
// outputs are written only when the whole period is accepted.
std::optional<WebResponse> HttpView::PeriodOf(const WebRequest& req, int64_t latest,
                                              int64_t* from_out, int64_t* to_out) const {
  int64_t to = latest;
  // Both ends count, hence the minus one: with 7 default days and a last day numbered 100, the
  // period starts at 94.
  int64_t from = to - (config_.default_days - 1);
  auto not_a_day = [&](const char* name, const std::string& text) {
    return ViewError(req, 400,
                     std::string(name) + ": " + Given(text) +
                         " is not a day; give one as YYYY-MM-DD, e.g. " + DayText(latest));
  };
  if (std::optional<std::string> text = req.Param("to")) {
    std::optional<int64_t> day = ParseDay(*text);
    if (!day) return not_a_day("to", *text);
    to = *day;
    // A request that gives only its last day gets the default length ending there. Without this
    // line, from would stay near the latest day and an older to would be refused as lying before
    // it.
    if (!req.HasParam("from")) from = to - (config_.default_days - 1);
  }
  if (std::optional<std::string> text = req.Param("from")) {
    std::optional<int64_t> day = ParseDay(*text);
    if (!day) return not_a_day("from", *text);
    from = *day;
  }
  if (from > to) {
    return ViewError(
        req, 400,
        "from " + DayText(from) + " is after to " + DayText(to) + ": give the earlier day as from");
  }
  // Bounds the work one request can ask for. The plus one counts both ends, so day 10 to day 12 is
  // 3 days.
  if (to - from + 1 > RunIndex::kMaxPeriodDays) {
    return ViewError(req, 400,
                     "the period " + DayText(from) + " to " + DayText(to) + " is " +
                         std::to_string(to - from + 1) + " days; choose at most " +
                         std::to_string(RunIndex::kMaxPeriodDays));
  }
  *from_out = from;
  *to_out = to;
  return std::nullopt;
}

// The checks shared by a measurement's page and its CSV, cheapest first: the form of the name and
// the parameters are judged before the database is touched. On success the index has been
// refreshed, so callers go straight on to LatestDay and Series.
std::optional<WebResponse> HttpView::MeasurementNamed(
    const WebRequest& req, const std::string& name,
    const std::vector<std::string_view>& takes) const {
  if (!IsMeasurementNameText(name)) {
    return ViewError(req, 404,
                     "no measurement " + Given(name) +
                         ": a name is 1 to 64 of a-z 0-9 _ . (lower case); /measurements lists "
                         "the names stored");
  }
  if (auto refused = UnknownParam(req, takes)) return refused;
  if (!measurements_->Refresh()) return ViewError(req, 500, "the database could not be read");
  const std::vector<MeasurementName> names = measurements_->Names();
  if (std::none_of(names.begin(), names.end(),
                   [&](const MeasurementName& n) { return n.name == name; })) {
    return ViewError(
        req, 404,
        "no measurement " + Given(name) + " is stored; /measurements lists the names stored");
  }
  return std::nullopt;
}

WebResponse HttpView::Measurement(const WebRequest& req) {
  const std::string name = req.PathParam("name");
  if (auto refused = MeasurementNamed(req, name, {"from", "to", "jig"})) return *refused;
  const int64_t today = DayOf(static_cast<int64_t>(std::time(nullptr)));
  MeasurementPage page;
  page.name = name;
  // The wall clock's day serves only when the store has no latest day, that is, no measurement to
  // go by.
  if (auto refused =
          PeriodOf(req, measurements_->LatestDay().value_or(today), &page.from_day, &page.to_day)) {
    return *refused;
  }
  // An empty value passes both checks on purpose and asks for runs without a jig code, while
  // leaving the parameter out keeps page.jig as it was made. The two must not be merged.
  if (std::optional<std::string> jig = req.Param("jig")) {
    if (jig->size() > 12 || jig->find_first_not_of("0123456789") != std::string::npos) {
      return ViewError(req, 400,
                       "jig: " + Given(*jig) +
                           " is not a jig code; give it in decimal, or empty for runs without one");
    }
    page.jig = *jig;
  }
  page.series = measurements_->Series(name, page.from_day, page.to_day, page.jig);
  return req.IsApi() ? WebResponse::Json(MeasurementJson(page))
                     : WebResponse::Html(MeasurementHtml(page));
}

// Answers /runs, /api/runs and /csv/runs. The request is parsed twice: OverviewQueryOf first, for
// its refusals and the filter, then ParseRunListRequest on a copy whose words have been put into
// the page's own spelling.
WebResponse HttpView::Runs(const WebRequest& req) {
  if (auto refused = UnknownParam(req, kOverviewParams)) return *refused;
  if (!index_->Refresh()) return ViewError(req, 500, "the database could not be read");
  // The run list takes the overview's words and refuses what the overview refuses, with the
  // same messages; a bench or verdict in another case is the same one.
  WebRequest asked = req;
  {
    int64_t from = 0, to = 0;
    OverviewFilter filter;
    int page = 1;
    if (auto refused = OverviewQueryOf(req, &from, &to, &filter, &page)) return *refused;
    // Writes bench and verdict back in their standard form, so "bench=FINAL" reaches the second
    // parser as "final". An empty value set no filter and stays as it is.
    for (auto& [name, value] : asked.query) {
      if (name == "bench" && filter.bench) value = BenchName(*filter.bench);
      if (name == "verdict" && filter.passed) value = *filter.passed ? "passed" : "failed";
    }
  }
  const int64_t today = DayOf(static_cast<int64_t>(std::time(nullptr)));
  RunListRequest r;
  const std::string problem =
      ParseRunListRequest(asked, index_->LatestRunDay().value_or(today), config_.default_days, &r);
  if (!problem.empty()) return ViewError(req, 400, problem);
  const bool csv = req.path.rfind("/csv/", 0) == 0;
  // The CSV starts at the first run and ignores the page asked for, up to kRunsCsvMax rows. The
  // page form skips the earlier pages: page 3 starts after 2 * kRunsPerPage runs.
  const RunList list = csv ? index_->Runs(r.filter, 0, kRunsCsvMax)
                           : index_->Runs(r.filter, (r.page - 1) * kRunsPerPage, kRunsPerPage);
  if (csv) {
    WebResponse res = WebResponse::Of("text/csv; charset=utf-8", RunListCsv(list));
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"runs.csv\"");
    return res;
  }
  return req.IsApi() ? WebResponse::Json(RunListJson(r, list))
                     : WebResponse::Html(RunListHtml(r, list));
}

// Takes no jig, unlike the measurement's page, so a request that carries one is refused instead of
// getting an export that silently covers more than was asked.
WebResponse HttpView::MeasurementCsv(const WebRequest& req) {
  const std::string name = req.PathParam("name");
  if (auto refused = MeasurementNamed(req, name, {"from", "to"})) return *refused;
  const int64_t today = DayOf(static_cast<int64_t>(std::time(nullptr)));
  int64_t from = 0, to = 0;
  if (auto refused = PeriodOf(req, measurements_->LatestDay().value_or(today), &from, &to)) {
    return *refused;
  }
  WebResponse r = WebResponse::Of("text/csv; charset=utf-8",
                                  MeasurementCsvText(measurements_->Series(name, from, to)));
  // The name can go into the file name as it is, because MeasurementNamed has already checked its
  // form and found it among the stored names.
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
  return r;
}

WebResponse HttpView::Measurements(const WebRequest& req) {
  // The empty list means that any parameter at all is refused, with the words "it takes none".
  if (auto refused = UnknownParam(req, {})) return *refused;
  if (!measurements_->Refresh()) return ViewError(req, 500, "the database could not be read");
  const std::vector<MeasurementName> names = measurements_->Names();
  return req.IsApi() ? WebResponse::Json(MeasurementListJson(names))
                     : WebResponse::Html(MeasurementListHtml(names));
}

// Has no page of its own, so it answers in JSON without asking IsApi. The alarms for people are a
// section of the overview.
WebResponse HttpView::Alarms(const WebRequest& req) {
  if (auto refused = UnknownParam(req, {"from", "to"})) return *refused;
  if (!measurements_->Refresh()) return ViewError(req, 500, "the database could not be read");
  const int64_t today = DayOf(static_cast<int64_t>(std::time(nullptr)));
  int64_t from = 0, to = 0;
  if (auto refused = PeriodOf(req, measurements_->LatestDay().value_or(today), &from, &to)) {
    return *refused;
  }
  return WebResponse::Json(AlarmsJson(measurements_->Alarms(from, to), from, to));
}

// The run filter of a request: bench, verdict, station (an address) and serial (digits); an
// empty value is no filter. nullopt and *refused for a value that is none of those.
std::optional<OverviewFilter> FilterOf(const WebRequest& req, std::optional<WebResponse>* refused) {
  OverviewFilter filter;
  if (std::optional<std::string> bench = req.Param("bench"); bench && !bench->empty()) {
    // "Final" is the bench final: the names are the page's, written in any case.
    for (int i = 0; i < kBenchCount; ++i) {
      if (SameWithoutCase(*bench, BenchName(static_cast<Bench>(i)))) {
        filter.bench = static_cast<Bench>(i);
      }
    }
    if (!filter.bench) {
      *refused = ViewError(
          req, 400,
          "bench: " + Given(*bench) + " is not a bench; give calibration, final or quick");
      return std::nullopt;
    }
  }
  if (std::optional<std::string> verdict = req.Param("verdict"); verdict && !verdict->empty()) {
    const bool passed = SameWithoutCase(*verdict, "passed");
    if (!passed && !SameWithoutCase(*verdict, "failed")) {
      *refused = ViewError(
          req, 400, "verdict: " + Given(*verdict) + " is not a verdict; give passed or failed");
      return std::nullopt;
    }
    // Three states are needed: unset takes both verdicts, true the passed runs and false the
    // failed ones. Callers must therefore test whether it is set before they read the value.
    filter.passed = passed;
  }
  if (std::optional<std::string> station = req.Param("station"); station && !station->empty()) {
    if (station->size() > 256) {
      *refused = ViewError(req, 400,
                           "station: " + Given(*station) +
                               " is longer than an address (at most 256 bytes); give the "
                               "station's address as the run list shows it");
      return std::nullopt;
    }
    filter.address = *station;
  }
  if (std::optional<std::string> serial = req.Param("serial"); serial && !serial->empty()) {
    // Blanks around what was typed or pasted are not part of it.
    const size_t first = serial->find_first_not_of(' ');
    const size_t last = serial->find_last_not_of(' ');
    // A value of nothing but blanks becomes empty here and is refused, whereas a value that is
    // empty from the start is no filter. The digits stay text, since the last few of a serial are
    // accepted too and a leading zero among them would be lost in a number.
    const std::string digits =
        first == std::string::npos ? "" : serial->substr(first, last - first + 1);
    if (digits.empty() || digits.size() > 20 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      *refused = ViewError(req, 400,
                           "serial: " + Given(*serial) +
                               " is not a serial; give its decimal digits, all of them or the "
                               "last few (e.g. 470012346 or 2346)");
      return std::nullopt;
    }
    filter.serial = digits;
  }
  return filter;
}

// The period, filter and page of an overview request; a response when it is refused.
std::optional<WebResponse> HttpView::OverviewQueryOf(const WebRequest& req, int64_t* from,
                                                     int64_t* to, OverviewFilter* filter,
                                                     int* page) const {
  // Reads LatestRunDay, so the caller has to refresh index_ first or the default period may end on
  // an outdated day. FilterOf returning nothing means that refused holds the response.
  const int64_t today = DayOf(static_cast<int64_t>(std::time(nullptr)));
  if (auto refused = PeriodOf(req, index_->LatestRunDay().value_or(today), from, to)) {
    return refused;
  }
  std::optional<WebResponse> refused;
  std::optional<OverviewFilter> f = FilterOf(req, &refused);
  if (!f) return refused;
  *filter = *f;
  *page = 1;
  if (std::optional<std::string> text = req.Param("page"); text && !text->empty()) {
    // At most seven digits keeps atoi within an int; 0 is refused because pages count from 1. An
    // empty value is taken as page 1, which a form with an unfilled field would send.
    if (text->size() > 7 || text->find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(text->c_str()) < 1) {
      return ViewError(req, 400,
                       "page: " + Given(*text) + " is not a page number; pages count from 1");
    }
    *page = std::atoi(text->c_str());
  }
  return std::nullopt;
}

// Both indexes are refreshed before anything is read, because the HTML form joins runs from one
// with alarms from the other. The filter narrows the runs only; the alarms follow the period
// alone.
WebResponse HttpView::Overview(const WebRequest& req) {
  if (auto refused = UnknownParam(req, kOverviewParams)) return *refused;
  const bool json = req.IsApi();
  if (!index_->Refresh()) return ViewError(req, 500, "the database could not be read");
  if (!measurements_->Refresh()) return ViewError(req, 500, "the database could not be read");
  int64_t from = 0, to = 0;
  OverviewFilter filter;
  int page = 1;
  if (auto refused = OverviewQueryOf(req, &from, &to, &filter, &page)) return *refused;
  const int64_t today = DayOf(static_cast<int64_t>(std::time(nullptr)));
  const OverviewFigures f = index_->Overview(from, to, filter, page, today);
  if (json) return WebResponse::Json(OverviewJson(f));
  // The top of the page always shows the current day, without the filter and whatever period was
  // asked for. It is computed after the JSON return, as that form does not use it.
  const OverviewFigures today_figures = index_->Overview(today, today, {}, 1, today);
  return WebResponse::Html(OverviewHtml(
      f, OverviewTopHtml(
             today_figures, f,
             AlarmsSectionHtml(measurements_->Alarms(from, to), measurements_->Stored()))));
}

// Exports every run that matches the overview's query. The parameter page is accepted and checked,
// so that a link can carry the overview's parameters unchanged, but it does not limit the rows.
WebResponse HttpView::RunsCsvPage(const WebRequest& req) {
  if (auto refused = UnknownParam(req, kOverviewParams)) return *refused;
  if (!index_->Refresh()) return ViewError(req, 500, "the database could not be read");
  int64_t from = 0, to = 0;
  OverviewFilter filter;
  int page = 1;
  if (auto refused = OverviewQueryOf(req, &from, &to, &filter, &page)) return *refused;
  WebResponse r =
      WebResponse::Of("text/csv; charset=utf-8", RunsCsv(index_->MatchingRuns(from, to, filter)));
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"runs-" + DayText(from) +
                                                    "-to-" + DayText(to) + ".csv\"");
  return r;
}

WebResponse HttpView::MeasurementsCsvPage(const WebRequest& req) {
  if (auto refused = UnknownParam(req, kOverviewParams)) return *refused;
  if (!index_->Refresh()) return ViewError(req, 500, "the database could not be read");
  int64_t from = 0, to = 0;
  OverviewFilter filter;
  int page = 1;
  if (auto refused = OverviewQueryOf(req, &from, &to, &filter, &page)) return *refused;
  // Sent as it is read, so any period's export goes out in bounded memory; what the store
  // fails at before the first byte is a 500, what it fails at later cuts the download.
  auto stream = std::make_shared<MeasurementsCsvStream>(db_, index_.get(), from, to, filter,
                                                        config_.csv_chunk_rows);
  bool too_many = false;
  // Open has to come before the response is made, while the status can still be chosen. The flag
  // starts false, so a failure that leaves it so is taken as the database's.
  if (!stream->Open(&too_many)) {
    if (too_many) {
      return ViewError(req, 400,
                       "the station has more connections in the period than one export reads: "
                       "choose fewer days");
    }
    return ViewError(req, 500, "the database could not be read");
  }
  // The function is called for the pieces after this handler has returned, so it shares ownership
  // of the stream; copies of it would go on from the same position. The stream was given plain
  // pointers to the database and the index, which therefore have to outlast the download.
  WebResponse r = WebResponse::Streamed("text/csv; charset=utf-8",
                                        [stream](std::string* out) { return stream->Next(out); });
  r.headers.emplace_back(
      "Content-Disposition",
      "attachment; filename=\"measurements-" + DayText(from) + "-to-" + DayText(to) + ".csv\"");
  return r;
}

namespace {

// A decimal number of at most 20 digits in a path segment; nullopt for anything else (the path
// names no page then) and *too_big for one beyond 64 bits.
std::optional<uint64_t> PathNumber(const std::string& text, bool* too_big) {
  *too_big = false;
  // The digits are checked first because strtoull by itself would accept leading blanks and a
  // sign, and would turn "-1" into a huge number. Twenty digits are the length of the largest
  // 64-bit value, 18446744073709551615.
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // strtoull reports overflow through errno but does not clear it on success, so an old error
  // would make a good number look too big. 99999999999999999999 has 20 digits and ends up here as
  // too big.
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') {
    *too_big = true;
    return std::nullopt;
  }
  return n;
}

// The page asked for (?page=N, from 1; 1 when not given); nullopt when it is not a number in
// 1..kMaxPage.
std::optional<int> PageAsked(const WebRequest& req) {
  // Stricter than the overview's page: an empty value is refused and kMaxPage is the upper bound.
  // Six digits at most keep atoi within an int before that bound is applied.
  const std::optional<std::string> text = req.Param("page");
  if (!text) return 1;
  if (text->empty() || text->size() > 6 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int page = std::atoi(text->c_str());
  if (page < 1 || page > kMaxPage) return std::nullopt;
  return page;
}

}  // namespace

WebResponse HttpView::Device(const WebRequest& req) {
  bool too_big = false;
  const std::optional<uint64_t> serial = PathNumber(req.PathParam("serial"), &too_big);
  if (!serial) {
    // Text that is no number names no page and gives 404; a number too large for a serial is a bad
    // value and gives 400.
    return ViewError(req, too_big ? 400 : 404,
                     "no device " + Given(req.PathParam("serial")) +
                         ": a serial is a decimal number, e.g. /device/470012346");
  }
  if (auto refused = UnknownParam(req, {"page"})) return *refused;
  const std::optional<int> page = PageAsked(req);
  if (!page) {
    return ViewError(req, 400,
                     "page: " + Given(req.Param("page").value_or("")) +
                         " is not a page number; pages count from 1");
  }
  if (!index_->Refresh()) return ViewError(req, 500, "the database could not be read");
  DeviceFigures d;
  if (!LoadDevice(db_, index_.get(), *serial, *page, &d)) {
    return ViewError(req, 500, "the database could not be read");
  }
  // Can only be checked after loading, since the number of pages depends on the runs stored. It is
  // a 404 so that an old link past the end says where the end is instead of showing an empty page.
  if (*page > d.pages) {
    return ViewError(req, 404,
                     "page " + std::to_string(*page) + ": the device's runs fill " +
                         PagesText(d.pages) + "; the last is page " + std::to_string(d.pages));
  }
  return req.IsApi() ? WebResponse::Json(DeviceJson(d)) : WebResponse::Html(DeviceHtml(d));
}

WebResponse HttpView::Run(const WebRequest& req) {
  bool too_big = false;
  const std::optional<uint64_t> id = PathNumber(req.PathParam("id"), &too_big);
  // Run ids are signed in the database calls, so a number that fits only the unsigned type, from
  // 9223372036854775808 on, is refused before the cast below could make it negative.
  if (!id || *id > static_cast<uint64_t>(INT64_MAX)) {
    return ViewError(req, 404,
                     "no run " + Given(req.PathParam("id")) +
                         ": a run is named by its number, as the run list links it");
  }
  if (auto refused = UnknownParam(req, {"page"})) return *refused;
  const std::optional<int> page = PageAsked(req);
  if (!page) {
    return ViewError(req, 400,
                     "page: " + Given(req.Param("page").value_or("")) +
                         " is not a page number; pages count from 1");
  }
  if (!index_->Refresh()) return ViewError(req, 500, "the database could not be read");
  RunFigures run;
  bool found = false;
  // Two outcomes are kept apart: false means that the read failed and gives 500, while true with
  // found still false means there is no such run and gives 404. The figures in run are used only
  // after both checks.
  if (!LoadRun(db_, index_.get(), static_cast<int64_t>(*id), *page, &run, &found)) {
    return ViewError(req, 500, "the database could not be read");
  }
  if (!found) {
    return ViewError(req, 404,
                     "no run " + std::to_string(*id) +
                         " is stored; the run list (/runs) and a device's page link the runs "
                         "there are");
  }
  if (*page > run.pages) {
    return ViewError(req, 404,
                     "page " + std::to_string(*page) + ": the run's rows fill " +
                         PagesText(run.pages) + "; the last is page " + std::to_string(run.pages));
  }
  return req.IsApi() ? WebResponse::Json(RunJson(run)) : WebResponse::Html(RunHtml(run));
}

}  // namespace tktest
