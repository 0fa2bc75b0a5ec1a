// The web view's escaping, one table per level: every byte value through Html(), and every
// field a station fills (its name at login, a report row's name, result and message, a
// calibration point's name and value text) holding each markup character and each kind of
// control byte, on the pages that show it. Runs on both stores.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/server_databases.h"
#include "testing/web_view_fixture.h"
#include "testserver/store/database.h"
#include "testserver/web/html_text.h"
#include "testserver/web/http_view.h"

namespace tktest {
namespace {

using testing_support::ServerBackend;

// What a page shows for a byte: printable ASCII as itself but for & < > " ' (character
// references) and the backslash (doubled); every other byte as \xNN.
std::string ExpectedShown(unsigned char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    case '\\':
      return "\\\\";
  }
  if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", c);
  return hex;
}

TEST(WebViewEscapingTest, EveryByteValue) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(Html(one), ExpectedShown(static_cast<unsigned char>(c)));
    EXPECT_EQ(Html("a" + one + "b"), "a" + ExpectedShown(static_cast<unsigned char>(c)) + "b");
  }
}

// Each markup character, the backslash, and a control byte of each kind: NUL, CR, LF, tab,
// escape, DEL, a byte with the top bit set.
const std::string kHostile = std::string("<>&\"'\\", 6) + std::string("\0\r\n\t\x1b\x7f\xc3", 7);
const std::string kHostileShown = "&lt;&gt;&amp;&quot;&#39;\\\\\\x00\\x0D\\x0A\\x09\\x1B\\x7F\\xC3";

class WebViewEscapingPageTest : public testing_support::WebViewFixture {
 protected:
  WebViewEscapingPageTest() : WebViewFixture("web_view_escaping", "escaping") {}
  std::string Get(const std::string& path) {
    httplib::Client client("127.0.0.1", view_->port());
    client.set_read_timeout(10);
    httplib::Result res = client.Get(path.c_str());
    if (!res) {
      ADD_FAILURE() << "no answer for " << path;
      return "";
    }
    EXPECT_EQ(res->status, 200) << path;
    return res->body;
  }
};

TEST_P(WebViewEscapingPageTest, EveryFieldAStationFills) {
  // Each field carries its own tag before the hostile text, so that each is found on its own.
  const int64_t time = 1796900000;  // 2026-12-10
  int64_t session = 0;
  ASSERT_TRUE(db_->StartSession("STATION" + kHostile, "127.0.0.1:40001", time, &session));
  uint64_t serial = 0;
  ASSERT_EQ(db_->AllocateSerial(session, {470010002, 480010000}, time, &serial), AllocResult::kOk);
  const std::vector<std::string> lines = {"ROWNAME" + kHostile + " : Fatal : MESSAGE" + kHostile,
                                          "Open Tarvik : RESULT" + kHostile + " : ok"};
  std::string body = lines[0] + ";" + lines[1];
  ASSERT_TRUE(db_->StoreReport(session, "test", serial, body, lines, time + 10));
  std::vector<CalPoint> points;
  for (int i = 0; i < 41; ++i) points.push_back({"const" + std::to_string(i), "1.0", 1.0});
  points[0] = {"POINTNAME" + kHostile, "VALUE" + kHostile, 2.0};
  ASSERT_TRUE(db_->StoreCal(session, serial, points, time + 20));

  view_ = std::make_unique<HttpView>(HttpViewConfig{}, db_.get());
  std::string error;
  ASSERT_TRUE(view_->Start(&error)) << error;
  const std::string device = Get("/device/" + std::to_string(serial));
  const std::string overview = Get("/?from=2026-12-10&to=2026-12-11");
  const struct {
    const std::string* page;
    const char* tag;
  } shown[] = {
      {&device, "STATION"},   {&device, "ROWNAME"}, {&device, "MESSAGE"},   {&device, "RESULT"},
      {&device, "POINTNAME"}, {&device, "VALUE"},   {&overview, "ROWNAME"},
  };
  for (const auto& s : shown) {
    SCOPED_TRACE(s.tag);
    EXPECT_NE(s.page->find(s.tag + kHostileShown), std::string::npos);
  }
  // No byte of the hostile text reaches a page raw where a page has no use for it.
  for (const std::string* page : {&device, &overview}) {
    for (const char raw : {'\0', '\x1b', '\x7f', '\xc3'}) {
      EXPECT_EQ(page->find(raw), std::string::npos) << static_cast<int>(raw);
    }
    EXPECT_EQ(page->find("<>"), std::string::npos);
    EXPECT_EQ(page->find("\"'"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, WebViewEscapingPageTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
