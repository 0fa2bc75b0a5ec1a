/*
 * Turns a request into a response by matching the request's path against patterns, segment by
 * segment. Get() splits each pattern when it is registered. Answer() then checks the method, asks
 * the guard, tries the routes in registration order and hands the handler a copy of the request
 * with its path parameters filled in. The table's own headers are appended last, on pages,
 * refusals and errors alike. ParseQuery() and DecodePercent() stand apart from the table and
 * produce the decoded text that a request holds.
 */
#include "testserver/web/web_routes.h"

#include <algorithm>
#include <exception>

namespace tktest {
namespace {

// Folds just the ASCII letters, by hand, so the result does not depend on the locale and other
// bytes must match exactly.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "{}" is too short to count and stays literal text, so a parameter's name has at least one
// character.
bool IsParamPattern(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::optional<std::string> WebRequest::Param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> WebRequest::Params(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : query) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::optional<std::string> WebRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameNoCase(key, name)) return value;
  }
  return std::nullopt;
}

// Answer() passes over a route whose parameter segment is empty, so in a routed request "" means
// that the pattern has no such name.
std::string WebRequest::PathParam(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return "";
}

WebResponse WebResponse::Html(std::string body, int status) {
  return Of("text/html; charset=utf-8", std::move(body), status);
}

WebResponse WebResponse::Json(std::string body, int status) {
  return Of("application/json", std::move(body), status);
}

WebResponse WebResponse::Of(std::string type, std::string body, int status) {
  WebResponse r;
  r.status = status;
  r.type = std::move(type);
  r.body = std::move(body);
  return r;
}

WebResponse WebResponse::Streamed(std::string type, BodyStream stream, int status) {
  WebResponse r;
  r.status = status;
  r.type = std::move(type);
  r.stream = std::move(stream);
  return r;
}

bool WholeBody(const WebResponse& response, std::string* out) {
  if (!response.stream) {
    *out = response.body;
    return true;
  }
  // The stream appends, so whatever *out held must go first. The loop ends only on kDone or
  // kFailed, so a stream has to reach one of them.
  out->clear();
  for (;;) {
    const BodyPiece piece = response.stream(out);
    if (piece == BodyPiece::kFailed) return false;
    if (piece == BodyPiece::kDone) return true;
  }
}

// "/a/b" is {"a", "b"}, "/" is {""}: every '/' starts a segment, so "/a/" and "/a//b" are
// not "/a" and "/a/b". A path that does not start with '/' has none, and matches nothing.
std::vector<std::string> WebRoutes::Segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path[0] != '/') return segments;
  size_t at = 1;
  for (;;) {
    // The end of the path closes the last segment as a '/' would. For "/a/" the first round takes
    // "a" and sets at to 3, the path's size; the second takes the empty rest and returns {"a",
    // ""}.
    const size_t end = std::min(path.find('/', at), path.size());
    segments.emplace_back(path.substr(at, end - at));
    if (end == path.size()) return segments;
    at = end + 1;
  }
}

void WebRoutes::Get(std::string pattern, Handler handler) {
  routes_.push_back({Segments(pattern), std::move(handler)});
}

void WebRoutes::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

// Appends without replacing: a header the page set under the same name stays, ahead of the
// table's.
WebResponse WebRoutes::WithHeaders(WebResponse response) const {
  response.headers.insert(response.headers.end(), headers_.begin(), headers_.end());
  return response;
}

// The table's headers are already added here, so callers return the result as it is; a second
// WithHeaders() would repeat them.
WebResponse WebRoutes::Error(const WebRequest& request, int status,
                             const std::string& message) const {
  if (error_page_) return WithHeaders(error_page_(request, status, message));
  return WithHeaders(WebResponse::Of("text/plain; charset=utf-8", message + "\n", status));
}

WebResponse WebRoutes::Answer(const WebRequest& request) const {
  // Methods are compared exactly, so "get" is refused too. This comes before the guard, which
  // never sees such a request.
  if (request.method != "GET" && request.method != "HEAD") {
    WebResponse r = Error(request, 405, "this view only reads: GET and HEAD");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  if (guard_) {
    if (std::optional<WebResponse> refused = guard_(request)) return WithHeaders(*refused);
  }
  const std::vector<std::string> asked = Segments(request.path);
  for (const Route& route : routes_) {
    // Equal counts are needed before the loop below may index both lists with the same i.
    if (route.segments.size() != asked.size()) continue;
    WebFields params;
    bool match = true;
    for (size_t i = 0; i < asked.size() && match; ++i) {
      const std::string& want = route.segments[i];
      if (IsParamPattern(want)) {
        // A parameter takes any text but the empty one, so "/device/" does not match
        // "/device/{serial}". Values gathered before a later mismatch are dropped with params.
        match = !asked[i].empty();
        params.emplace_back(want.substr(1, want.size() - 2), asked[i]);
      } else {
        match = want == asked[i];
      }
    }
    if (!match) continue;
    WebRequest routed = request;
    routed.path_params = std::move(params);
    // Covers the handler's call alone. A streamed body is produced after this returns, so its
    // failures have to be reported as kFailed. The exception's text is not passed on to the
    // client.
    try {
      return WithHeaders(route.handler(routed));
    } catch (const std::exception&) {
      return Error(request, 500, "the view failed to answer");
    }
  }
  return Error(request, 404, "no such page");
}

std::string DecodePercent(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: "%41" has size 3 and gives 4 * 16 + 1 = 65, 'A', while
    // a closing "%4" is copied as it stands. Decoded bytes are not looked at again, so "%2541"
    // becomes "%41", and "%2B" stays '+' even when plus_is_space is set.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

// Splits at '&' and at the first '=' before decoding, so "%26" and "%3D" end up as data within a
// name or value, and "a=b=c" gives "a" with "b=c".
WebFields ParseQuery(std::string_view query) {
  WebFields fields;
  size_t at = 0;
  // at may equal the size, which gives an empty last part that is skipped; end + 1 then passes the
  // size and ends the loop.
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string_view part = query.substr(at, end - at);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace_back(DecodePercent(part, true), "");
      } else {
        fields.emplace_back(DecodePercent(part.substr(0, eq), true),
                            DecodePercent(part.substr(eq + 1), true));
      }
    }
    at = end + 1;
  }
  return fields;
}

}  // namespace tktest
