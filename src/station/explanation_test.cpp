// The explanations beside the codes, on whole station runs against the in-process bench: each
// row that did not pass has one in the run record and in TKM_log.txt naming what it tried (the
// endpoint, the file, the server and its setting) and what to do; the console stays as it was.

#include "station/explanation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/test_status.h"
#include "sim/firmware_image_writer.h"
#include "station/profiles.h"
#include "testing/bench.h"
#include "testing/scripted_server_peer.h"
#include "tkm/log.h"

namespace z5 {
namespace {

using Json = nlohmann::json;
using z5test::Bench;

// The eight keys of a whole configuration. "Ethernet_DHCP" has to stay last: the case of the
// missing key cuts the text at that word and expects the other seven lines to be left.
constexpr const char* kExplainedBenchConfig =
    "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:127.0.0.3\nWireless_SubNet:255.0.0.0\n"
    "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\nEthernet_DHCP:0\n";

// Both images are put under the names the final-test rows look for. Without them the load rows
// would fail too, and a case could no longer blame a single cause.
void AddExplainedImageFiles(FakeEnv* env) {
  sim::ImageSpec recovery;
  recovery.version = 1.01f;
  recovery.second_version = 1.01f;
  env->AddFile("Z5recovery_10100.bin", sim::BuildImageFile(recovery));
  env->AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(1000));
}

// Reads back the one record a run leaves under runs/. On failure it returns a null Json, so a
// caller has to check is_object() before it looks at rows. Text that is no JSON makes parse throw,
// which fails the test as well.
Json OnlyExplainedRecord(Bench& bench) {
  std::vector<DirEntry> entries;
  EXPECT_EQ(bench.env().ListDirectory("runs", &entries), 0);
  // EXPECT_EQ above does not stop the function, and entries[0] below needs exactly one entry, so
  // any other count leaves here.
  if (entries.size() != 1) {
    ADD_FAILURE() << entries.size() << " records";
    return Json();
  }
  std::string text;
  EXPECT_TRUE(bench.env().GetFile("runs/" + entries[0].name, &text));
  Json record = Json::parse(text);
  // Added to the copy in memory only: the record's own path, which the test compares with the path
  // in the import command.
  record["file"] = "runs/" + entries[0].name;
  return record;
}

// Finds the first row of that name. The reference points into record, so the record must outlive
// it and must not be a temporary.
const Json& RowNamed(const Json& record, const std::string& name) {
  for (const Json& row : record["rows"]) {
    if (row["name"] == name) return row;
  }
  // Static, because the function returns a reference: a missing row gives a null that stays valid
  // after the return, and the caller's is_object() check stops there.
  static const Json kNone;
  ADD_FAILURE() << "no row " << name;
  return kNone;
}

// What one row has to say. The parts are looked for one by one as substrings, so neither their
// order nor the words between them are fixed.
struct ExplainedRow {
  std::string row;
  std::string status;
  std::vector<std::string> parts;  // each in the row's explanation
};

// One fault and the rows it shows in. Rows of the run that are not listed in said still go through
// the general checks at the end of the loop.
struct ExplainedCase {
  const char* what;
  // The bench around a final-test run; the server script is served at 127.0.0.1:5001.
  std::function<void(Bench*, ServerScript*)> setup;
  std::vector<ExplainedRow> said;
  bool served = true;  // false: nothing listens at the server's address
};

// The usual final-test bench: configuration, images, a password and a server that says 200.
void WholeFinalBench(Bench* bench, ServerScript*) {
  // The cases call this first and then spoil one thing, so that each failure has one cause. The
  // script parameter is unused and may be null; it is there so that the function can itself serve
  // as a case's setup.
  bench->env().AddFile("TKTestZ5.cfg", kExplainedBenchConfig);
  AddExplainedImageFiles(&bench->env());
  bench->env().SetSetting("TKTEST_SERVER_PASSWORD", "5A5A");
}

// For each case: prepare the bench, run the whole final profile, then compare three places. The
// record holds the explanations, the log must repeat them beside the row, and the console must not
// show them.
TEST(ExplanationTest, EveryRowThatDidNotPassSaysWhatWasTriedAndWhatToDo) {
  const ExplainedCase cases[] = {
      {"no USB endpoint set",
       [](Bench* b, ServerScript* s) {
         WholeFinalBench(b, s);
         b->env().ClearSetting("TKM_USB_ENDPOINT");
       },
       {{"Open Tarvik", "Fatal", {"TKM_USB_ENDPOINT is not set", "usb=HOST:PORT"}},
        {"Firmware Version", "-", {"\"Open Tarvik\" ended Fatal", "first three rows"}}}},
      {"nothing at the USB endpoint",
       [](Bench* b, ServerScript* s) {
         WholeFinalBench(b, s);
         // Unlike the case before, the setting is there but leads nowhere, so the sentence has to
         // quote its value and the code 1227 instead of asking for the setting.
         b->env().SetSetting("TKM_USB_ENDPOINT", "127.0.0.1:1");
       },
       {{"Open Tarvik",
         "Fatal",
         {"No device answered at TKM_USB_ENDPOINT=127.0.0.1:1 (1227)", "one station at a time"}}}},
      {"no configuration file",
       [](Bench* b, ServerScript* s) {
         WholeFinalBench(b, s);
         b->env().RemoveFile("TKTestZ5.cfg");
       },
       {{"Read Config File", "Fatal", {"TKTestZ5.cfg", "could not be opened", "working directory"}},
        {"Connect to TKTest Server", "Skipped", {"\"Read Config File\" ended Fatal"}}}},
      {"a key missing from the configuration",
       [](Bench* b, ServerScript* s) {
         WholeFinalBench(b, s);
         std::string config = kExplainedBenchConfig;
         // Cuts from the key to the end of the text. The changed file has to be added after
         // WholeFinalBench, which puts the whole one under the same name.
         config.resize(config.find("Ethernet_DHCP"));
         b->env().AddFile("TKTestZ5.cfg", config);
       },
       {{"Read Config File", "Fatal", {"TKTestZ5.cfg", "no line starting \"Ethernet_DHCP:\""}}}},
      {"no server at the default address",
       WholeFinalBench,
       {{"Connect to TKTest Server",
         "Fatal",
         {"127.0.0.1:5001 (TKTEST_SERVER is not set: the default) (3)", "start tktest_server"}},
        {"Report Test Results", "Fatal", {"(9007)", "tktest_server import runs/"}}},
       false},
      {"the server named elsewhere",
       [](Bench* b, ServerScript* s) {
         WholeFinalBench(b, s);
         b->env().SetSetting("TKTEST_SERVER", "127.0.0.1:6001");
       },
       {{"Connect to TKTest Server", "Fatal", {"127.0.0.1:6001 (TKTEST_SERVER) (3)"}}}},
      {"a wrong password",
       [](Bench* b, ServerScript* s) {
         WholeFinalBench(b, s);
         // The single reply goes to the login, the first thing the station asks of the server.
         s->replies = {"403\r\n"};
       },
       {{"Connect to TKTest Server",
         "Fatal",
         {"127.0.0.1:5001", "refused the password (403)", "TKTEST_SERVER_PASSWORD"}}}},
      {"no password at the station",
       [](Bench* b, ServerScript* s) {
         WholeFinalBench(b, s);
         // Must follow WholeFinalBench, which sets the password; the other way round the case
         // would run with one.
         b->env().ClearSetting("TKTEST_SERVER_PASSWORD");
       },
       {{"Connect to TKTest Server", "Fatal", {"TKTEST_SERVER_PASSWORD is not set", "(9103)"}}}},
      {"a server that went away after every row passed",
       [](Bench* b, ServerScript* s) {
         WholeFinalBench(b, s);
         s->close_after = 1;  // the login is answered, the report is not
       },
       {{"Report Test Results",
         "Fatal",
         {"Every other row passed", "closed the connection (9002)",
          "tktest_server import runs/470012346_"}}}},
  };
  for (const ExplainedCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bench for each case, so files, settings, log and record of one case can't reach the
    // next. OnlyExplainedRecord depends on this: it accepts one record.
    Bench bench(Bench::ScenarioFile("provisioned_standard"));
    auto script = std::make_shared<ServerScript>();
    // The setup edits the script and the settings before anything is served or run; the station
    // finds the bench as the case left it.
    c.setup(&bench, script.get());
    if (c.served) ServeScript(&bench.env(), "127.0.0.1", 5001, script);
    StationMain(kFinalProfile);
    const Json record = OnlyExplainedRecord(bench);
    // An ASSERT leaves the whole test, not just this case: the cases after it do not run.
    ASSERT_TRUE(record.is_object());
    for (const ExplainedRow& s : c.said) {
      const Json& row = RowNamed(record, s.row);
      ASSERT_TRUE(row.is_object());
      EXPECT_EQ(row["status"], s.status) << s.row;
      // Checked before the conversion to a string below, which would throw on a null explanation.
      ASSERT_TRUE(row["explanation"].is_string()) << row.dump();
      const std::string text = row["explanation"];
      for (const std::string& part : s.parts) {
        EXPECT_NE(text.find(part), std::string::npos) << s.row << ": " << part << "\n" << text;
      }
    }
    // Every row that did not pass has an explanation, and none that passed; the import the
    // report row names is this record's own.
    std::string log;
    ASSERT_TRUE(bench.env().GetFile(tkm::kLogFileName, &log));
    const std::string console = bench.env().ConsoleOutput();
    for (const Json& row : record["rows"]) {
      // Holds both ways: a "Passed" row must have null, and a row that is "Fatal", "Skipped" or
      // "-" must not.
      EXPECT_EQ(row["explanation"].is_null(), row["status"] == "Passed") << row.dump();
      if (!row["explanation"].is_string()) continue;
      const std::string text = row["explanation"];
      if (text.find("tktest_server import ") != std::string::npos) {
        // The closing " stores it." pins the end of the path, so a path that merely begins like
        // this record's would fail.
        EXPECT_NE(
            text.find("tktest_server import " + record["file"].get<std::string>() + " stores it."),
            std::string::npos)
            << text;
      }
      // The log carries it with the row; the console never does.
      EXPECT_NE(log.find("row \"" + row["name"].get<std::string>() + "\" " +
                         row["status"].get<std::string>() + " \"" +
                         row["message"].get<std::string>() + "\": " + text),
                std::string::npos)
          << text << "\n"
          << log;
      // The first 40 characters are enough to recognise the sentence, even if the console had
      // printed only its beginning. A shorter text is compared whole.
      EXPECT_EQ(console.find(text.substr(0, 40)), std::string::npos) << text;
    }
  }
}

// A record that could not be written is not offered for import.
TEST(ExplanationTest, AReportThatDidNotReachTheServerWithoutARecordSaysSo) {
  Bench bench(Bench::ScenarioFile("provisioned_standard"));
  WholeFinalBench(&bench, nullptr);  // no server listens
  // Two failures at once: the report reaches no server and the record can't be saved. With no
  // record to read, the log is the only place left to check.
  bench.env().FailFileWrites("runs", EACCES);
  StationMain(kFinalProfile);
  std::string log;
  ASSERT_TRUE(bench.env().GetFile(tkm::kLogFileName, &log));
  // Code 9007 is the same as in the case with a record; only the sentence after it may differ.
  const size_t report = log.find("row \"Report Test Results\" Fatal \"Comm Error: (9007)\": ");
  ASSERT_NE(report, std::string::npos) << log;
  // Keeps just this row's line, so that words from another row's explanation can't decide the
  // checks. Should the line end the file without a newline, the length is larger than what remains
  // and substr takes the rest.
  const std::string line = log.substr(report, log.find('\n', report) - report);
  EXPECT_NE(line.find("The run record could not be written either"), std::string::npos) << line;
  EXPECT_EQ(line.find("tktest_server import"), std::string::npos) << line;
}

// A row that knows what it tried says so first; the sentence derived from its code follows.
TEST(ExplanationTest, TheEthernetRowNamesTheAddressItTried) {
  // The server is served and the bench is whole, so the scenario's Ethernet fault is the only
  // trouble prepared here.
  Bench bench(Bench::ScenarioFile("fault_ethernet_never_up"));
  WholeFinalBench(&bench, nullptr);
  auto script = std::make_shared<ServerScript>();
  ServeScript(&bench.env(), "127.0.0.1", 5001, script);
  StationMain(kFinalProfile);
  const Json record = OnlyExplainedRecord(bench);
  const Json& row = RowNamed(record, "Ethernet test");
  // "Open Tarvik" also fails with 1227 when nothing answers at its endpoint. The code alone does
  // not tell which connection was tried, which is why the row's own words matter.
  ASSERT_EQ(row["message"], "Comm Error: (1227)") << row.dump();
  const std::string text = row["explanation"];
  // rfind with position 0 returns 0 only when the text begins with these words. That proves the
  // order too: the row's own sentence first, the derived one straight after it.
  EXPECT_EQ(text.rfind("The device reported the Ethernet address 127.0.0.2 (register 49100), "
                       "and 20 attempts to open it failed. The device did not answer over "
                       "Ethernet",
                       0),
            0u)
      << text;
  // The setting belongs to the derived part, so its place in the text is left open.
  EXPECT_NE(text.find("TKM_TCP_PORT"), std::string::npos) << text;
}

}  // namespace
}  // namespace z5
