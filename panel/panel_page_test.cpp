// The operator's panel: what it shows of a running, a passed and a failed run, which file of
// the record directory it reads, and the request lines its server accepts.
#include "panel/panel_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "panel/page_server.h"

namespace panel {
namespace {

using Json = nlohmann::json;

// Makes a row without an explanation; a test that needs one adds the field itself.
Json Row(int position, const char* name, const char* status, const char* message) {
  // Each inner pair begins with text, which is what makes the JSON library build an object here
  // and not an array of arrays.
  return {{"position", position}, {"name", name}, {"status", status}, {"message", message}};
}

// The rows as a vector: a braced list of one row would otherwise become that row itself on
// some compilers, not an array holding it.
Json Record(const char* verdict, const std::vector<Json>& rows) {
  // The null duration is a case of its own: DeviceLine has to leave it out and not fail on it.
  return {{"schema", "z5-run-record"},
          {"schema_version", 1},
          {"run_id", "0123456789abcdef"},
          {"program", {{"title", "TKtestZ5 1.06"}}},
          {"start", "2026-12-19T10:00:00Z"},
          {"duration_s", nullptr},
          {"device", {{"serial", 470012346}}},
          {"rows", Json(rows)},
          {"verdict", verdict}};
}

// A plain search for the exact characters. Callers include markup, as in ">FAILED</div>", so that
// the large verdict is matched and not the same word elsewhere on the page.
bool Has(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

TEST(PanelPageTest, ARunningRunShowsItsRowAndHowFarItIs) {
  const Json record =
      Record("Running", {Row(0, "TKtestZ5 Version", "Passed", "ok"),
                         Row(1, "Open Z5", "Passed", "ok"), Row(2, "DAC Test", "Running", ""),
                         Row(3, "ADC Test", "-", ""), Row(4, "Report Test Results", "-", "")});
  // The record goes through its text form, so parsing is covered as well. The problem is left
  // empty, as after a successful read.
  const std::string page = PanelPage(record.dump(), "0123456789abcdef.running", "", 2);
  EXPECT_TRUE(Has(page, "<meta http-equiv=\"refresh\" content=\"2\">"));
  EXPECT_TRUE(Has(page, ">RUNNING</div>"));
  // The row at index 2 of five is shown counted from one.
  EXPECT_TRUE(Has(page, "Row 3 of 5: <span id=\"running-row\">DAC Test</span>"));
  // Two rows have passed; the running row and the two marked "-" are not counted as done.
  EXPECT_TRUE(Has(page, "<progress id=\"progress\" value=\"2\" max=\"5\">"));
  EXPECT_TRUE(Has(page, "Serial 470012346"));
  // The page must reload by its meta tag alone, since the server's content policy would block a
  // script.
  EXPECT_FALSE(Has(page, "<script"));
  // The running row is no failure; a row that failed before it is shown at once.
  EXPECT_FALSE(Has(page, "id=\"failing\"")) << page;
  // "Error" is not among the states FailingRows passes over, so the row shows although the verdict
  // is still Running.
  const Json early_failure = Record("Running", {Row(0, "Open Z5", "Error", "No Tarviks found"),
                                                Row(1, "DAC Test", "Running", "")});
  const std::string failing = PanelPage(early_failure.dump(), "x.running", "", 2);
  EXPECT_TRUE(Has(failing, "<td>Open Z5</td><td>Error</td>")) << failing;
  EXPECT_FALSE(Has(failing, "<td>DAC Test</td>")) << failing;
}

TEST(PanelPageTest, AFinishedRunShowsItsVerdictAndOnlyTheRowsThatDidNotPass) {
  // Name and message carry the characters < > & and the double quote, so escaping is tested in
  // separate cells.
  Json failing = Row(2, "Connect to <Server>", "Fatal", "Connection Error (3) & \"more\"");
  failing["explanation"] = "Check the network cable";
  // One row for each way through FailingRows: passed, warned, fatal and skipped.
  const Json failed = Record("Failed", {Row(0, "TKtestZ5 Version", "Passed", "fine-row"),
                                        Row(1, "Serial", "Warning", "late"), failing,
                                        Row(3, "Load web pages", "Skipped", "Skipped")});
  const std::string page = PanelPage(failed.dump(), "x.json", "", 5);
  EXPECT_TRUE(Has(page, "class=\"failed\">FAILED</div>"));
  EXPECT_TRUE(Has(page,
                  "<td>Connect to &lt;Server&gt;</td><td>Fatal</td>"
                  "<td>Connection Error (3) &amp; &quot;more&quot;</td>"
                  "<td>Check the network cable</td>"));
  // A warning did not pass and is therefore listed; the absent explanation leaves an empty cell,
  // which keeps the columns aligned.
  EXPECT_TRUE(Has(page, "<td>Serial</td><td>Warning</td><td>late</td><td></td>"));
  // This text occurs only as the message of the passed row, so its absence shows that the row was
  // left out.
  EXPECT_FALSE(Has(page, "fine-row"));
  EXPECT_FALSE(Has(page, "<td>Load web pages"));
  // The raw form must be nowhere on the page, not merely absent from the cell checked above.
  EXPECT_FALSE(Has(page, "<Server>"));

  const std::string passed =
      PanelPage(Record("Passed", {Row(0, "A", "Passed", "ok")}).dump(), "y.json", "", 5);
  EXPECT_TRUE(Has(passed, "class=\"passed\">PASSED</div>"));
  // With no failing row there is to be no table at all, not just an empty one.
  EXPECT_FALSE(Has(passed, "id=\"failing\""));
  const std::string aborted =
      PanelPage(Record("Aborted", {Row(0, "A", "Passed", "ok")}).dump(), "z.json", "", 5);
  EXPECT_TRUE(Has(aborted, ">ABORTED</div>"));
  // The control byte turns into four visible characters, a backslash and x01, while the plain
  // letters stay as they are.
  EXPECT_EQ(EscapeHtml(std::string("a\x01<'b", 5)), "a\\x01&lt;&#39;b");
}

// What a file that is not a plain record of this station makes of the page: never a verdict it
// does not give, always what to do.
TEST(PanelPageTest, AFileThatIsNoWholeRecordOfAKnownVersionSaysWhatItIsAndWhatToDo) {
  Json older = Record("Failed", {Row(0, "Open Z5", "Fatal", "No Tarviks found (1227)")});
  older.erase("schema_version");  // a station from before the field
  Json newer = Record("Passed", {Row(0, "A", "Passed", "ok")});
  // One above kRunRecordSchemaVersion; when that constant is raised, this number has to go up too.
  newer["schema_version"] = 2;
  Json no_verdict = Record("Passed", {Row(0, "A", "Passed", "ok")});
  // Without the field PanelPage sees "" as the verdict, which matches none of the known words.
  no_verdict.erase("verdict");
  Json odd_verdict = Record("Maybe", {Row(0, "A", "Passed", "ok")});
  // Half of this text is an object that is never closed, so it cannot parse.
  const std::string whole = Record("Passed", {Row(0, "A", "Passed", "ok")}).dump();
  struct Case {
    std::string text;
    const char* verdict;  // the big text
    const char* says;     // part of what the page says
  };
  // The expected parts are written as they stand in the page, after escaping: an apostrophe is
  // &#39; and a double quote &quot;.
  const Case cases[] = {
      {older.dump(), ">FAILED</div>", "<td>Open Z5</td><td>Fatal</td><td>No Tarviks found (1227)"},
      {newer.dump(), ">NO RECORD</div>", "use the tktest_panel of the station&#39;s release"},
      {no_verdict.dump(), ">NO VERDICT</div>", "look at the station&#39;s console"},
      {odd_verdict.dump(), ">NO VERDICT</div>", "&quot;verdict&quot;: &quot;Maybe&quot;"},
      {whole.substr(0, whole.size() / 2), ">NO RECORD</div>", "f.json is not a whole run record"},
      {whole.substr(0, whole.size() / 2), ">NO RECORD</div>",
       "otherwise move it out of the record directory"},
      {"{\"schema\": \"other\"}", ">NO RECORD</div>", "is not a run record (no &quot;schema"},
      {"[1, 2]", ">NO RECORD</div>", "f.json is not a run record"},
      {"", ">NO RECORD</div>", "f.json is empty: move it out of the record directory"},
  };
  for (const Case& c : cases) {
    // The problem is empty for all cases, which is why the one with empty text is reported as an
    // empty file.
    const std::string page = PanelPage(c.text, "f.json", "", 5);
    EXPECT_TRUE(Has(page, c.verdict)) << c.text << "\n" << page;
    EXPECT_TRUE(Has(page, c.says)) << c.text << "\n" << page;
    // Only the older record has a verdict to show. Several of the others carry "Passed" in their
    // text, and it must not surface as the large verdict.
    if (std::string(c.verdict) != ">FAILED</div>") {
      EXPECT_FALSE(Has(page, ">PASSED<") || Has(page, ">FAILED<")) << page;
    }
  }
}

// Gives each test a directory of its own, so that the choice of the newest file depends only on
// what the test wrote.
class PanelDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("panel_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same seed may have left; an old record there could be
    // picked as the newest.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Comes first because a directory without permissions may not be listed and so not removed.
    // The overload with an error code is needed, as tests that make no "locked" would otherwise
    // throw here.
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all, ec_);
    std::filesystem::remove_all(dir_, ec_);
  }
  std::error_code ec_;
  // Writes a file that appears to have last changed age_s seconds ago; writing the same name again
  // replaces both content and time.
  void Write(const std::string& name, const std::string& text, int age_s) {
    const std::filesystem::path path = dir_ / name;
    // The stream is a temporary and closes at the end of this statement. The time is set after
    // that, or the closing write would move it to now again.
    std::ofstream(path) << text;
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  std::filesystem::path dir_;
};

TEST_F(PanelDirectoryTest, TheNewestWholeRecordIsShown) {
  std::string problem;
  bool none_yet = false;
  EXPECT_EQ(NewestRecordFile(dir_.string(), &problem, &none_yet), "");
  // An existing but empty directory is the one case that sets the flag.
  EXPECT_TRUE(none_yet);
  EXPECT_TRUE(Has(problem, "start a run on this station")) << problem;
  const std::string empty = PanelPageForDirectory(dir_.string(), 2);
  EXPECT_TRUE(Has(empty, ">NO RUN YET</div>")) << empty;
  EXPECT_TRUE(Has(empty, "No run on this station yet")) << empty;
  EXPECT_TRUE(Has(empty, "<meta http-equiv=\"refresh\" content=\"2\">")) << empty;

  // This record is 1800 s old and the progress file below 200 s, so the progress file wins. The
  // two files of age 0 are newer still, but their endings rule them out.
  Write("470012346_20261219T100000Z_00000000000000aa.json",
        Record("Passed", {Row(0, "A", "Passed", "ok")}).dump(), 3 * kPanelQuietWarningS);
  Write("00000000000000bb.running", Record("Running", {Row(0, "A", "Running", "")}).dump(), 200);
  Write("00000000000000cc.running.tmp", "{half", 0);
  Write("notes.txt", "x", 0);
  EXPECT_TRUE(Has(PanelPageForDirectory(dir_.string(), 2), ">RUNNING</div>"));
  // 200 s is below the 600 s at which the warning starts.
  EXPECT_FALSE(Has(PanelPageForDirectory(dir_.string(), 2), "id=\"quiet\""));
  // A progress file left long unchanged: the run may have been cut short.
  Write("00000000000000bb.running", Record("Running", {Row(0, "A", "Running", "")}).dump(),
        kPanelQuietWarningS + 60);
  const std::string quiet = PanelPageForDirectory(dir_.string(), 2);
  // The file was dated 660 s back, which is 11 whole minutes; the time the test itself takes does
  // not matter until 720 s.
  EXPECT_TRUE(Has(quiet, "No change for 11 min: if the station's program no longer runs")) << quiet;
  // At 540 s there is a minute to spare before the warning, so a slow test machine does not upset
  // the result.
  Write("00000000000000bb.running", Record("Running", {Row(0, "A", "Running", "")}).dump(),
        kPanelQuietWarningS - 60);
  EXPECT_FALSE(Has(PanelPageForDirectory(dir_.string(), 2), "id=\"quiet\""));
  // The same run id as the progress file, which ends that run.
  Write("470012346_20261219T100500Z_00000000000000bb.json",
        Record("Failed", {Row(0, "A", "Error", "bad")}).dump(), 100);
  const std::string page = PanelPageForDirectory(dir_.string(), 2);
  EXPECT_TRUE(Has(page, ">FAILED</div>")) << page;
  EXPECT_TRUE(Has(page, "470012346_20261219T100500Z_00000000000000bb.json"));

  // A run's progress file left beside its own record (its removal failed) is over; the next
  // run's progress file is shown even when it changed in the same second as the last record.
  const auto second = std::chrono::time_point_cast<std::chrono::seconds>(
      std::filesystem::file_time_type::clock::now());
  // Now the progress file is newer than its record (0 s against 100 s), so the time alone would
  // choose it. It is dropped because its id is among the finished ones.
  Write("00000000000000bb.running", Record("Running", {Row(0, "A", "Running", "")}).dump(), 0);
  EXPECT_TRUE(Has(PanelPageForDirectory(dir_.string(), 2), ">FAILED</div>"));
  // The row is named B so that this page can be told from that of the older progress file, whose
  // row is A.
  Write("00000000000000ee.running", Record("Running", {Row(0, "B", "Running", "")}).dump(), 0);
  Write("470012346_20261219T101000Z_00000000000000ff.json",
        Record("Passed", {Row(0, "A", "Passed", "ok")}).dump(), 0);
  for (const char* name :
       {"00000000000000ee.running", "470012346_20261219T101000Z_00000000000000ff.json"}) {
    // Both get exactly the same time, so the tie is decided by the kind of file. By name the
    // record would win, as "4" sorts after "0".
    std::filesystem::last_write_time(dir_ / name, second);
  }
  const std::string next = PanelPageForDirectory(dir_.string(), 2);
  EXPECT_TRUE(Has(next, "<span id=\"running-row\">B</span>")) << next;
}

// A directory the panel cannot show: each says why and what to do, none is "no run yet".
TEST_F(PanelDirectoryTest, ADirectoryThatCannotBeReadSaysWhatToDo) {
  // An ordinary file where a directory is expected: it exists but cannot be listed, which leads to
  // the message about reading and not the one about absence.
  Write("a_file", "x", 0);
  std::filesystem::create_directories(dir_ / "locked");
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::none);
  // Unless the tests run with the rights to read any directory.
  std::filesystem::directory_iterator probe(dir_ / "locked", ec_);
  // Listing the directory here tells whether the permissions have any effect for this user; if it
  // succeeds, the case is left out below.
  const bool can_lock = static_cast<bool>(ec_);
  struct Case {
    std::string dir;
    const char* says;
  };
  std::vector<Case> cases = {
      {(dir_ / "missing").string(), "does not exist (yet): the station makes it at its first run"},
      {(dir_ / "a_file").string(), "cannot read the record directory"},
  };
  if (can_lock)
    cases.push_back({(dir_ / "locked").string(), "give the panel&#39;s user read access"});
  for (const Case& c : cases) {
    const std::string page = PanelPageForDirectory(c.dir, 2);
    // The banner must differ from "NO RUN YET", which would send the operator off to start a run
    // that the panel still could not show.
    EXPECT_TRUE(Has(page, ">NO RECORD</div>")) << c.dir << "\n" << page;
    EXPECT_TRUE(Has(page, c.says)) << c.dir << "\n" << page;
    // Both messages have to name the option that points the panel at another directory.
    EXPECT_TRUE(Has(page, "--dir")) << page;
  }
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all);
}

// The newest file can go between the listing and its reading (a run's progress file, once the
// run's record is in place): the page then shows what the directory holds after.
TEST_F(PanelDirectoryTest, AFileThatGoesWhileItIsReadIsNotShownAsAProblem) {
  std::string text, problem;
  // No file of this name was written. This result is the one that makes PanelPageForDirectory list
  // the directory again.
  EXPECT_EQ(ReadRecordFile((dir_ / "gone.running").string(), &text, &problem), ReadResult::kGone);
  // One byte over the limit: 8,388,609 bytes where 8 << 20 = 8,388,608 are allowed. It is refused
  // on its size, before any of it is read.
  Write("big.json", std::string(kPanelRecordMaxBytes + 1, ' '), 0);
  EXPECT_EQ(ReadRecordFile((dir_ / "big.json").string(), &text, &problem), ReadResult::kFailed);
  EXPECT_TRUE(Has(problem, "larger than a run record can be")) << problem;
  EXPECT_TRUE(text.empty());
  std::filesystem::remove(dir_ / "big.json");
  const std::string record = Record("Passed", {Row(0, "A", "Passed", "ok")}).dump();
  Write("x.json", record, 0);
  // On success *problem is not touched and still holds the message about the big file, so only the
  // result and the text are checked.
  EXPECT_EQ(ReadRecordFile((dir_ / "x.json").string(), &text, &problem), ReadResult::kRead);
  EXPECT_EQ(text, record);
}

TEST(PageServerTest, RequestLinesAndAnswers) {
  struct Case {
    const char* head;
    bool ok;
    const char* method;
    const char* path;
  };
  // In "GET  HTTP/1.1" the second space follows the first directly, which leaves no target. "GET
  // /" has no second space, and "relative" lacks the leading slash. "/?a=1" is cut at the question
  // mark to "/". POST is accepted here because the parser does not judge methods; Answer refuses
  // it with 405.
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
    // On a refused line the outputs are not compared, as they carry no meaning then.
    if (c.ok) {
      EXPECT_EQ(method, c.method);
      EXPECT_EQ(path, c.path);
    }
  }
  const std::string answer = AnswerBytes({200, "text/html; charset=utf-8", "<p>hi</p>"}, false);
  // Searching backwards from position 0 can match only at the start, so the status line has to
  // open the answer.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // "<p>hi</p>" is 3 + 2 + 4 = 9 bytes.
  EXPECT_TRUE(Has(answer, "Content-Length: 9\r\n"));
  EXPECT_TRUE(
      Has(answer, "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'"));
  // The blank line ends the headers, and the body must follow it directly.
  EXPECT_TRUE(Has(answer, "\r\n\r\n<p>hi</p>"));
  // For HEAD the body is left out, while Content-Length still gives the size that GET would send.
  EXPECT_FALSE(Has(AnswerBytes({200, "text/html", "<p>hi</p>"}, true), "<p>hi</p>"));
}

}  // namespace
}  // namespace panel
