// The route table without any transport: which page answers a path, what the table answers
// itself (404, 405, a guard's refusal, 500), the headers every answer carries, and how a query
// is decoded.

#include "testserver/web/web_routes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tktest {
namespace {

// Query and headers stay empty; a test that needs them sets them on the result. The path goes in
// as the transport would hand it over, already decoded.
WebRequest AskedFor(const std::string& method, const std::string& path) {
  WebRequest r;
  r.method = method;
  r.path = path;
  r.peer = "127.0.0.1";
  return r;
}

class WebRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.AddHeader("X-Test", "every answer");
    // The handlers keep a pointer to the fixture, which owns the table and so outlives them.
    routes_.Get("/", [this](const WebRequest&) { return Page("overview"); });
    routes_.Get("/device/{serial}",
                [this](const WebRequest& r) { return Page("device " + r.PathParam("serial")); });
    routes_.Get("/device/{serial}/run/{id}", [this](const WebRequest& r) {
      return Page("run " + r.PathParam("id") + " of " + r.PathParam("serial"));
    });
    routes_.Get("/api/overview", [](const WebRequest&) { return WebResponse::Json("{}"); });
    // Throws without going through Page(), so pages_ does not count it.
    routes_.Get("/boom", [](const WebRequest&) -> WebResponse {
      throw std::runtime_error("a page that fails");
    });
  }
  // Counting the calls lets a test prove that no page ran, which a status alone would not show.
  WebResponse Page(const std::string& what) {
    ++pages_;
    return WebResponse::Html(what);
  }

  WebRoutes routes_;
  int pages_ = 0;
};

TEST_F(WebRoutesTest, ThePatternThatMatchesTheWholePathAnswersWithItsParts) {
  // A null body is not compared. "/device/" splits into {"device", ""}, the right count for the
  // serial route, and fails on the empty parameter; "/device//47" has three segments, a count that
  // no route has.
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "overview"},
      {"HEAD", "/", 200, "overview"},
      {"GET", "/device/470010002", 200, "device 470010002"},
      {"GET", "/device/x%2Fy", 200, "device x%2Fy"},  // the transport decodes, not the table
      {"GET", "/device/47/run/9", 200, "run 9 of 47"},
      {"GET", "/device", 404, nullptr},
      {"GET", "/device/", 404, nullptr},
      {"GET", "/device/47/", 404, nullptr},
      {"GET", "/device/47/run", 404, nullptr},
      {"GET", "/device/47/extra", 404, nullptr},
      {"GET", "/devices/47", 404, nullptr},
      {"GET", "/device//47", 404, nullptr},
      {"GET", "device/47", 404, nullptr},
      {"GET", "//", 404, nullptr},
      {"GET", "/nothing", 404, nullptr},
      {"GET", "", 404, nullptr},
  };
  for (const auto& c : cases) {
    const WebResponse r = routes_.Answer(AskedFor(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    // Stops the test here, since back() on an empty list is undefined.
    ASSERT_FALSE(r.headers.empty()) << c.path;
    // The table's header is last because WithHeaders() appends it after the page's own. A 405
    // differs: Allow is added after it, so the next test searches the whole list.
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>("X-Test", "every answer")))
        << c.path;
  }
}

TEST_F(WebRoutesTest, OnlyGetAndHeadReachAPageAndTheGuardRefusesBeforeAnyPage) {
  // "get" pins down that methods are compared with case, and "" that a missing method is refused
  // like any other.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", ""}) {
    const WebResponse r = routes_.Answer(AskedFor(method, "/"));
    EXPECT_EQ(r.status, 405) << method;
    bool allow = false;
    for (const auto& [name, value] : r.headers) allow |= name == "Allow" && value == "GET, HEAD";
    EXPECT_TRUE(allow) << method;
  }
  EXPECT_EQ(pages_, 0);

  // Set only now, so the 405 checks above ran with no guard. An absent header is nullopt, which
  // never equals the text, so it is refused like a wrong value.
  routes_.SetGuard([](const WebRequest& r) -> std::optional<WebResponse> {
    if (r.Header("authorization") == "let me in") return std::nullopt;
    return WebResponse::Of("text/plain", "no", 401);
  });
  WebRequest stranger = AskedFor("GET", "/device/1");
  EXPECT_EQ(routes_.Answer(stranger).status, 401);
  // Not even a path that does not exist tells a stranger more than 401.
  EXPECT_EQ(routes_.Answer(AskedFor("GET", "/nothing")).status, 401);
  EXPECT_EQ(pages_, 0);
  WebRequest friendly = stranger;
  // The guard asks for the name in lower case, so this passes only if header names are compared
  // without case.
  friendly.headers = {{"AUTHORIZATION", "let me in"}};
  EXPECT_EQ(routes_.Answer(friendly).status, 200);
  EXPECT_EQ(pages_, 1);
}

TEST_F(WebRoutesTest, APageThatThrowsIsA500InTheErrorPagesForm) {
  // Puts the status and message into the body, so the checks below can see what the table handed
  // to the error page.
  routes_.SetErrorPage([](const WebRequest& r, int status, const std::string& message) {
    return WebResponse::Of(r.IsApi() ? "application/json" : "text/html",
                           std::to_string(status) + ": " + message, status);
  });
  const WebResponse r = routes_.Answer(AskedFor("GET", "/boom"));
  EXPECT_EQ(r.status, 500);
  // The message is the table's own; the text of the exception thrown by "/boom" must not show up.
  EXPECT_EQ(r.body, "500: the view failed to answer");
  EXPECT_EQ(routes_.Answer(AskedFor("GET", "/api/nothing")).type, "application/json");
  EXPECT_EQ(routes_.Answer(AskedFor("GET", "/api/nothing")).status, 404);
  EXPECT_EQ(routes_.Answer(AskedFor("GET", "/nothing")).type, "text/html");
}

TEST(WebQueryTest, AQueryIsDecodedInOrderWithRepeatsKept) {
  // The odd parts each test one rule: "x" has no '=' and gets an empty value, "&&" holds an empty
  // part that is dropped, and "=v" is kept under an empty name. In "%zz%4" the first '%' lacks hex
  // digits and the second has just one character after it, so both stay.
  const WebFields q = ParseQuery(
      "from=2026-12-10&to=&x&bench=final&bench=quick%20check&a+b=c+d"
      "&pct=100%25&bad=%zz%4&&=v");
  const WebFields expected = {{"from", "2026-12-10"},
                              {"to", ""},
                              {"x", ""},
                              {"bench", "final"},
                              {"bench", "quick check"},
                              {"a b", "c d"},
                              {"pct", "100%"},
                              {"bad", "%zz%4"},
                              {"", "v"}};
  EXPECT_EQ(q, expected);
  WebRequest r;
  r.query = q;
  EXPECT_EQ(r.Param("bench"), "final");
  EXPECT_EQ(r.Params("bench"), (std::vector<std::string>{"final", "quick check"}));
  EXPECT_TRUE(r.HasParam("to"));
  // Parameter names are compared with case, unlike header names.
  EXPECT_FALSE(r.HasParam("From"));
  EXPECT_EQ(r.Param("missing"), std::nullopt);
  // %34 is 3 * 16 + 4 = 52, '4', and %37 is 55, '7'. The '+' stays because plus_is_space is false
  // by default.
  EXPECT_EQ(DecodePercent("/device/%34%37+1"), "/device/47+1");
  EXPECT_EQ(ParseQuery(""), WebFields{});
}

}  // namespace
}  // namespace tktest
