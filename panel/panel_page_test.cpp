// The operator's panel: what it shows of a running, a passed and a failed run, which file of
// the record directory it reads, and the request lines its server accepts.
#include "panel/panel_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "panel/page_server.h"

namespace panel {
namespace {

using Json = nlohmann::json;

Json Row(int position, const char* name, const char* status, const char* message) {
  return {{"position", position}, {"name", name}, {"status", status}, {"message", message}};
}

Json Record(const char* verdict, Json rows) {
  return {{"schema", "z5-run-record"},
          {"schema_version", 1},
          {"run_id", "0123456789abcdef"},
          {"program", {{"title", "TKtestZ5 1.06"}}},
          {"start", "2026-12-19T10:00:00Z"},
          {"duration_s", nullptr},
          {"device", {{"serial", 470012346}}},
          {"rows", rows},
          {"verdict", verdict}};
}

bool Has(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

TEST(PanelPageTest, ARunningRunShowsItsRowAndHowFarItIs) {
  const Json record =
      Record("Running", {Row(0, "TKtestZ5 Version", "Passed", "ok"),
                         Row(1, "Open Z5", "Passed", "ok"), Row(2, "DAC Test", "Running", ""),
                         Row(3, "ADC Test", "-", ""), Row(4, "Report Test Results", "-", "")});
  const std::string page = PanelPage(record.dump(), "0123456789abcdef.running", "", 2);
  EXPECT_TRUE(Has(page, "<meta http-equiv=\"refresh\" content=\"2\">"));
  EXPECT_TRUE(Has(page, ">RUNNING</div>"));
  EXPECT_TRUE(Has(page, "Row 3 of 5: <span id=\"running-row\">DAC Test</span>"));
  EXPECT_TRUE(Has(page, "<progress id=\"progress\" value=\"2\" max=\"5\">"));
  EXPECT_TRUE(Has(page, "Serial 470012346"));
  EXPECT_FALSE(Has(page, "<script"));
}

TEST(PanelPageTest, AFinishedRunShowsItsVerdictAndOnlyTheRowsThatDidNotPass) {
  Json failing = Row(2, "Connect to <Server>", "Fatal", "Connection Error (3) & \"more\"");
  failing["explanation"] = "Check the network cable";
  const Json failed = Record("Failed", {Row(0, "TKtestZ5 Version", "Passed", "fine-row"),
                                        Row(1, "Serial", "Warning", "late"), failing,
                                        Row(3, "Load web pages", "Skipped", "Skipped")});
  const std::string page = PanelPage(failed.dump(), "x.json", "", 5);
  EXPECT_TRUE(Has(page, "class=\"failed\">FAILED</div>"));
  EXPECT_TRUE(Has(page,
                  "<td>Connect to &lt;Server&gt;</td><td>Fatal</td>"
                  "<td>Connection Error (3) &amp; &quot;more&quot;</td>"
                  "<td>Check the network cable</td>"));
  EXPECT_TRUE(Has(page, "<td>Serial</td><td>Warning</td><td>late</td><td></td>"));
  EXPECT_FALSE(Has(page, "fine-row"));
  EXPECT_FALSE(Has(page, "<td>Load web pages"));
  EXPECT_FALSE(Has(page, "<Server>"));

  const std::string passed =
      PanelPage(Record("Passed", {Row(0, "A", "Passed", "ok")}).dump(), "y.json", "", 5);
  EXPECT_TRUE(Has(passed, "class=\"passed\">PASSED</div>"));
  EXPECT_FALSE(Has(passed, "id=\"failing\""));
  const std::string aborted =
      PanelPage(Record("Aborted", {Row(0, "A", "Passed", "ok")}).dump(), "z.json", "", 5);
  EXPECT_TRUE(Has(aborted, ">ABORTED</div>"));
  EXPECT_TRUE(Has(PanelPage("{\"schema\": \"other\"}", "w.json", "", 5), ">NO RUN</div>"));
  EXPECT_TRUE(Has(PanelPage("{not json", "w.json", "", 5), "w.json is not a run record"));
  EXPECT_EQ(EscapeHtml(std::string("a\x01<'b", 5)), "a\\x01&lt;&#39;b");
}

class PanelDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("panel_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text, int age_s) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path) << text;
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  std::filesystem::path dir_;
};

TEST_F(PanelDirectoryTest, TheNewestWholeRecordIsShown) {
  std::string problem;
  EXPECT_EQ(NewestRecordFile(dir_.string(), &problem), "");
  EXPECT_TRUE(Has(problem, "start a run on this station")) << problem;
  EXPECT_TRUE(Has(PanelPageForDirectory(dir_.string(), 2), "start a run on this station"));

  Write("470012346_20261219T100000Z_00000000000000aa.json",
        Record("Passed", {Row(0, "A", "Passed", "ok")}).dump(), 300);
  Write("00000000000000bb.running", Record("Running", {Row(0, "A", "Running", "")}).dump(), 200);
  Write("00000000000000cc.running.tmp", "{half", 0);
  Write("notes.txt", "x", 0);
  EXPECT_TRUE(Has(PanelPageForDirectory(dir_.string(), 2), ">RUNNING</div>"));
  Write("470012346_20261219T100500Z_00000000000000bb.json",
        Record("Failed", {Row(0, "A", "Error", "bad")}).dump(), 100);
  const std::string page = PanelPageForDirectory(dir_.string(), 2);
  EXPECT_TRUE(Has(page, ">FAILED</div>")) << page;
  EXPECT_TRUE(Has(page, "470012346_20261219T100500Z_00000000000000bb.json"));

  EXPECT_EQ(NewestRecordFile((dir_ / "missing").string(), &problem), "");
  EXPECT_TRUE(Has(problem, "cannot read the record directory")) << problem;
}

TEST(PageServerTest, RequestLinesAndAnswers) {
  struct Case {
    const char* head;
    bool ok;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/"},
      {"HEAD /?a=1 HTTP/1.0\r\n\r\n", true, "HEAD", "/"},
      {"POST /x HTTP/1.1\r\n\r\n", true, "POST", "/x"},
      {"GET  HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET relative HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /\r\n\r\n", false, "", ""},
      {"garbage", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string method, path;
    EXPECT_EQ(ParseRequestLine(c.head, &method, &path), c.ok) << c.head;
    if (c.ok) {
      EXPECT_EQ(method, c.method);
      EXPECT_EQ(path, c.path);
    }
  }
  const std::string answer = AnswerBytes({200, "text/html; charset=utf-8", "<p>hi</p>"}, false);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(Has(answer, "Content-Length: 9\r\n"));
  EXPECT_TRUE(
      Has(answer, "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'"));
  EXPECT_TRUE(Has(answer, "\r\n\r\n<p>hi</p>"));
  EXPECT_FALSE(Has(AnswerBytes({200, "text/html", "<p>hi</p>"}, true), "<p>hi</p>"));
}

}  // namespace
}  // namespace panel
