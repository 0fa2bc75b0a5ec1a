// The test server's read-only web view for people: an overview (runs per day and bench,
// first-pass yield, the failing rows, the latest runs, the serial and MAC pools), a page per
// device, and the same as JSON under /api/ (docs/web-view.md). The pages are routes of a
// WebRoutes table (web_routes.h), which knows nothing of HTTP; a new page is one more route in
// HttpView::Routes(). Served over HTTP on its own address, beside the stations' port.
//
// Safe by construction: it only reads the database (SELECT statements, values bound); it
// listens on loopback unless told otherwise, and an address other than loopback needs a
// password (HTTP Basic, compared in constant time, never logged; wrong passwords shut their
// address, its network or everyone out for a growing time, as at the stations' port, with 429
// and Retry-After, and an address that gave the right one lately is still served during an
// attack from others: LoginThrottle); requests other than GET and
// HEAD are refused, and what a client may make the transport do is bounded (http_server.h:
// a request's size and time, no body, connections per address and in all); pages carry
// no script and fetch nothing (inline CSS, inline SVG), and a Content-Security-Policy says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testserver/store/database.h"
#include "testserver/web/http_server.h"
#include "testserver/web/web_routes.h"
#include "testserver/wire/login_throttle.h"

namespace tktest {

class RunIndex;
struct OverviewFilter;
class MeasurementIndex;

struct HttpViewConfig {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::optional<std::string> password;
  Pool serials{470010002, 480010000};
  Pool macs{0x025A35002001ULL, 0x025A35FFFFFFULL};
  // The overview's period when none is asked for: this many days up to the latest run.
  int default_days = 14;
  // The values handed out are read at most this often for the pools' figures (0: for every
  // page); tktest_server reads them every second.
  int values_read_every_ms = 0;
  HttpLimits limits;  // what one client may make the transport do
  // The measurements export reads at most this many rows from the store at a time.
  int csv_chunk_rows = 4096;
  // How wrong passwords shut their address, network or everyone out (with a password only).
  LoginThrottlePolicy login_throttle;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

// The password of a "Authorization: Basic ..." header value, when it decodes (the user name is
// not checked).
std::optional<std::string> BasicAuthPassword(const std::string& header);
// Compares in time that depends only on the lengths, not on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b);

class HttpView {
 public:
  HttpView(HttpViewConfig config, Database* db);
  ~HttpView();
  HttpView(const HttpView&) = delete;
  HttpView& operator=(const HttpView&) = delete;

  // Binds and starts serving on a thread of its own. False and *error when the address cannot
  // be used, or is not loopback and no password was given.
  bool Start(std::string* error);
  void Stop();
  int port() const { return port_; }
  // The answer to one request, as the transport hands it over (for tests without sockets).
  WebResponse Answer(const WebRequest& request) const { return routes_.Answer(request); }

 private:
  void Routes();
  // The password guard: nothing for a request it lets through, else its answer (401, 429).
  std::optional<WebResponse> Guard(const WebRequest& request);
  WebResponse Overview(const WebRequest& request);
  WebResponse Device(const WebRequest& request);
  WebResponse Measurement(const WebRequest& request);
  WebResponse Measurements(const WebRequest& request);
  WebResponse Alarms(const WebRequest& request);
  WebResponse MeasurementCsv(const WebRequest& request);
  WebResponse Runs(const WebRequest& request);
  WebResponse RunsCsvPage(const WebRequest& request);
  WebResponse MeasurementsCsvPage(const WebRequest& request);
  // The period, run filter and page of an overview or export; a response when refused.
  std::optional<WebResponse> OverviewQueryOf(const WebRequest& request, int64_t* from, int64_t* to,
                                             OverviewFilter* filter, int* page) const;
  // The days from..to a request asks for (from, to), defaulting to default_days up to latest.
  std::optional<WebResponse> PeriodOf(const WebRequest& request, int64_t latest, int64_t* from,
                                      int64_t* to) const;
  // A response when name is no stored measurement or the request has a parameter not in takes.
  std::optional<WebResponse> MeasurementNamed(const WebRequest& request, const std::string& name,
                                              const std::vector<std::string_view>& takes) const;
  WebResponse Run(const WebRequest& request);

  HttpViewConfig config_;
  Database* db_;
  std::unique_ptr<RunIndex> index_;
  std::unique_ptr<MeasurementIndex> measurements_;
  WebRoutes routes_;
  LoginThrottle throttle_;
  std::atomic<int64_t> last_sweep_ms_{0};
  std::unique_ptr<HttpServer> server_;
  std::thread warm_;
  int port_ = 0;
};

}  // namespace tktest
