// The web view's pages as plain functions of a request, apart from how HTTP carries it: the
// transport (http_server.h) turns what a client sent into a WebRequest (method, path, query
// parameters, headers, the client's address), the route table picks the page by its path and
// the page gives back a WebResponse (status, type, body or a stream of pieces, headers), which
// the transport sends.
// No page includes the HTTP library, and a new page is one Get() call.
//
// The table only reads: GET and HEAD are the methods it answers (HEAD with the GET page, whose
// body the transport leaves out); any other method gets 405 before a page is looked for. A
// guard (the view's password) runs before any page, and answers for it when it refuses.
//
// Built before serving starts, then only read: Answer() may be called from many threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tktest {

using WebFields = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
  std::string method;     // as sent: "GET", "HEAD", ...
  std::string path;       // decoded, without the query: "/device/470010002"
  WebFields query;        // the query's parameters, decoded, in the order sent
  WebFields headers;      // as sent (names in any case)
  std::string peer;       // the client's address: "127.0.0.1", "::1"
  WebFields path_params;  // set by the route table: the pattern's {name} parts

  // The first value of a query parameter; nullopt when it is not there.
  std::optional<std::string> Param(std::string_view name) const;
  bool HasParam(std::string_view name) const { return Param(name).has_value(); }
  // Every value of a query parameter that may be repeated, in the order sent.
  std::vector<std::string> Params(std::string_view name) const;
  // A header's value (its name compared without case); nullopt when it is not there.
  std::optional<std::string> Header(std::string_view name) const;
  // The path segment a {name} of the route's pattern matched; "" when the pattern has none.
  std::string PathParam(std::string_view name) const;
  // True for the JSON API (paths under /api/), whose errors are JSON too.
  bool IsApi() const { return path.rfind("/api/", 0) == 0; }
};

// A body made while it is sent (a large export), a piece at a time: each call appends the next
// piece to *out and says whether more follows (kMore), or this was the last (kDone), or the
// body cannot be finished (kFailed: the transport then ends the connection without ending the
// answer, so that the client sees a cut download, never a whole-looking one).
enum class BodyPiece { kMore, kDone, kFailed };
using BodyStream = std::function<BodyPiece(std::string* out)>;

struct WebResponse {
  int status = 200;
  std::string type = "text/html; charset=utf-8";
  std::string body;
  // When set, the body instead of `body`: sent as it is made, with no Content-Length.
  BodyStream stream;
  WebFields headers;  // beyond Content-Type and Content-Length, which the transport writes

  static WebResponse Html(std::string body, int status = 200);
  static WebResponse Json(std::string body, int status = 200);
  // Any other type, e.g. "text/csv; charset=utf-8".
  static WebResponse Of(std::string type, std::string body, int status = 200);
  static WebResponse Streamed(std::string type, BodyStream stream, int status = 200);
};

// The whole body of a response: its body, or every piece of its stream. False when the stream
// failed (*out then holds what came before).
bool WholeBody(const WebResponse& response, std::string* out);

class WebRoutes {
 public:
  using Handler = std::function<WebResponse(const WebRequest&)>;
  // Returns a response to refuse the request with, or nullopt to let it through.
  using Guard = std::function<std::optional<WebResponse>(const WebRequest&)>;
  // The answer for an error the table itself gives (404, 405, 500) and pages give through
  // Error(): its status and a plain message written by the server.
  using ErrorPage = std::function<WebResponse(const WebRequest&, int status, const std::string&)>;

  // The pattern is a path whose segments are literal text or "{name}", which matches one
  // non-empty segment (the page reads it with PathParam and judges it itself):
  // "/device/{serial}". The first route whose pattern matches answers.
  void Get(std::string pattern, Handler handler);
  void SetGuard(Guard guard) { guard_ = std::move(guard); }
  void SetErrorPage(ErrorPage page) { error_page_ = std::move(page); }
  // A header every answer carries (errors and refusals too), e.g. Content-Security-Policy.
  void AddHeader(std::string name, std::string value);

  // The answer to a request: 405 (with Allow) for a method other than GET and HEAD, the guard's
  // refusal, 404 when no pattern matches, else the page's (500 when it throws).
  WebResponse Answer(const WebRequest& request) const;
  // An error answer made by the error page, with the table's headers.
  WebResponse Error(const WebRequest& request, int status, const std::string& message) const;

 private:
  struct Route {
    std::vector<std::string> segments;
    Handler handler;
  };
  static std::vector<std::string> Segments(std::string_view path);
  WebResponse WithHeaders(WebResponse response) const;

  std::vector<Route> routes_;
  Guard guard_;
  ErrorPage error_page_;
  WebFields headers_;
};

// The query part of a URL ("a=1&b=x%20y", without the '?') as decoded parameters: %XX and '+'
// (a space, as forms send it) decoded; a '%' not followed by two hex digits kept as it is.
WebFields ParseQuery(std::string_view query);
// %XX decoded (not '+'), for a path.
std::string DecodePercent(std::string_view text, bool plus_is_space = false);

}  // namespace tktest
