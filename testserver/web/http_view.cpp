#include "testserver/web/http_view.h"

#include <httplib.h>

#include <cstdlib>
#include <ctime>

#include "testserver/web/view_index.h"
#include "testserver/web/view_pages.h"

namespace tktest {
namespace {

// Bounds on what one client may make the view do.
constexpr size_t kMaxBody = 1024;  // a GET has none; anything larger is refused
constexpr time_t kReadSeconds = 5;
constexpr time_t kWriteSeconds = 10;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 50;

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = Base64Value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  return out;
}

void Send(httplib::Response& res, int status, const std::string& body, const char* type) {
  res.status = status;
  res.set_content(body, type);
}

void SendError(httplib::Response& res, int status, const std::string& message, bool json) {
  if (json) {
    std::string escaped;
    for (char c : message) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    Send(res, status, "{\"error\": \"" + escaped + "\"}\n", kJson);
  } else {
    Send(res, status, ErrorHtml(status, message), kHtml);
  }
}

bool IsApi(const httplib::Request& req) { return req.path.rfind("/api/", 0) == 0; }

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.a.b.c with four decimal parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t at = 0;
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    if (dot == std::string::npos) dot = host.size();
    const std::string part = host.substr(at, dot - at);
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

std::optional<std::string> BasicAuthPassword(const std::string& header) {
  constexpr const char* kScheme = "Basic ";
  if (header.size() < 6 || header.compare(0, 6, kScheme) != 0) return std::nullopt;
  size_t start = 6;
  while (start < header.size() && header[start] == ' ') ++start;
  std::optional<std::string> decoded = Base64Decode(header.substr(start));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

HttpView::HttpView(HttpViewConfig config, Database* db)
    : config_(std::move(config)),
      db_(db),
      index_(std::make_unique<RunIndex>(db, config_.serials, config_.macs)),
      server_(std::make_unique<httplib::Server>()) {}

HttpView::~HttpView() { Stop(); }

bool HttpView::Start(std::string* error) {
  if (!IsLoopbackHost(config_.host) && !config_.password) {
    *error = "the web view listens on " + config_.host +
             ", which is not a loopback address: it needs --http-password-file";
    return false;
  }
  if (config_.password && config_.password->empty()) {
    *error = "the web view's password is empty";
    return false;
  }
  Routes();
  if (config_.port == 0) {
    port_ = server_->bind_to_any_port(config_.host);
  } else {
    port_ = server_->bind_to_port(config_.host, config_.port) ? config_.port : -1;
  }
  if (port_ <= 0) {
    *error = "the web view cannot listen on " + config_.host + ":" + std::to_string(config_.port) +
             " (another program listening there, or a port below 1024 without root?); --http "
             "HOST:0 picks a free port";
    return false;
  }
  // The index reads every report once; it starts now rather than at the first request (which
  // waits for it).
  warm_ = std::thread([this] { index_->Refresh(); });
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void HttpView::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
  if (warm_.joinable()) warm_.join();
}

void HttpView::Routes() {
  httplib::Server& s = *server_;
  s.set_payload_max_length(kMaxBody);
  s.set_read_timeout(kReadSeconds);
  s.set_write_timeout(kWriteSeconds);
  s.set_keep_alive_timeout(kKeepAliveSeconds);
  s.set_keep_alive_max_count(kKeepAliveRequests);
  s.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; form-action 'self'; "
       "base-uri 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      SendError(res, 405, "this view only reads: GET and HEAD", IsApi(req));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (config_.password) {
      std::optional<std::string> given;
      if (req.has_header("Authorization"))
        given = BasicAuthPassword(req.get_header_value("Authorization"));
      if (!given || !SameSecret(*given, *config_.password)) {
        res.set_header("WWW-Authenticate", "Basic realm=\"tktest_server\", charset=\"UTF-8\"");
        SendError(res, 401, "the view needs its password", IsApi(req));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        SendError(res, 500, "the view failed to answer", IsApi(req));
      });
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    SendError(res, res.status, res.status == 404 ? "no such page" : "the request was refused",
              IsApi(req));
  });

  auto overview = [this](const httplib::Request& req, httplib::Response& res, bool json) {
    if (!index_->Refresh()) return SendError(res, 500, "the database could not be read", json);
    const int64_t today = DayOf(static_cast<int64_t>(std::time(nullptr)));
    int64_t to = index_->LatestRunDay().value_or(today);
    int64_t from = to - (config_.default_days - 1);
    if (req.has_param("to")) {
      std::optional<int64_t> day = ParseDay(req.get_param_value("to"));
      if (!day) return SendError(res, 400, "to: a day as YYYY-MM-DD", json);
      to = *day;
      if (!req.has_param("from")) from = to - (config_.default_days - 1);
    }
    if (req.has_param("from")) {
      std::optional<int64_t> day = ParseDay(req.get_param_value("from"));
      if (!day) return SendError(res, 400, "from: a day as YYYY-MM-DD", json);
      from = *day;
    }
    if (from > to) return SendError(res, 400, "from is after to", json);
    if (to - from + 1 > RunIndex::kMaxPeriodDays) {
      return SendError(res, 400, "the period is longer than 366 days", json);
    }
    const OverviewFigures f = index_->Overview(from, to);
    Send(res, 200, json ? OverviewJson(f) : OverviewHtml(f), json ? kJson : kHtml);
  };
  auto device = [this](const httplib::Request& req, httplib::Response& res, bool json) {
    const std::string text = req.matches[1];
    char* end = nullptr;
    errno = 0;
    const unsigned long long serial = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
      return SendError(res, 400, "a serial is a decimal number", json);
    if (!index_->Refresh()) return SendError(res, 500, "the database could not be read", json);
    DeviceFigures d;
    if (!LoadDevice(db_, index_.get(), serial, &d)) {
      return SendError(res, 500, "the database could not be read", json);
    }
    Send(res, 200, json ? DeviceJson(d) : DeviceHtml(d), json ? kJson : kHtml);
  };
  s.Get("/", [overview](const httplib::Request& req, httplib::Response& res) {
    overview(req, res, false);
  });
  s.Get("/api/overview", [overview](const httplib::Request& req, httplib::Response& res) {
    overview(req, res, true);
  });
  s.Get(R"(/device/(\d{1,20}))",
        [device](const httplib::Request& req, httplib::Response& res) { device(req, res, false); });
  s.Get(R"(/api/device/(\d{1,20}))",
        [device](const httplib::Request& req, httplib::Response& res) { device(req, res, true); });
}

}  // namespace tktest
