/*
 * Checks that the JSON text of a run record becomes the report a station would send, that a
 * spoiled record is refused with the field at fault named first, and that a parsed run is stored
 * and indexed as it should be. The tests build a valid record as a JSON value, change part of it
 * and pass its dumped text to ParseRunRecord. Two of them carry the parsed run further, through
 * ImportRun into a new database in a temporary directory, and read it back by row counts, by
 * Describe or through a RunIndex.
 */
#include "testserver/import/run_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "testserver/store/database.h"
#include "testserver/web/view_index.h"

namespace tktest {
namespace {

using Json = nlohmann::json;

// A small valid record: a final-test run whose server link failed (one row skipped).
Json ValidRecord() {
  // The raw string needs its own delimiter: the text contains )" after "Connection Error (3",
  // which would end a plain R"( literal there.
  return Json::parse(R"json({
    "schema": "z5-run-record", "schema_version": 1, "run_id": "0123456789abcdef",
    "program": {"name": "tktest_final", "version": 1.06, "framework_version": 0.64,
                "title": "TKtestZ5 1.06", "device_library_version": 1.01},
    "station": {"profile": "final", "mask": "0x00810000"},
    "start": "2026-12-18T10:15:00Z", "end": "2026-12-18T10:15:41Z", "duration_s": 41,
    "device": {"opened": true, "serial": 470012346, "mac": "02:5A:35:00:20:46",
               "edition": "standard", "firmware_version": 0.931, "bootloader_version": 0.94},
    "jig": null,
    "rows": [
      {"position": 0, "name": "Open Tarvik", "status": "Passed", "status_code": 2,
       "message": "Tarvik Z5 Found", "start_ms": 0, "duration_ms": 3},
      {"position": 1, "name": "Connect to TKTest Server", "status": "Fatal", "status_code": 5,
       "message": "Connection Error (3)", "start_ms": 3, "duration_ms": 1},
      {"position": 2, "name": "Load web pages", "status": "Skipped", "status_code": 6,
       "message": "Skipped", "start_ms": null, "duration_ms": null},
      {"position": 3, "name": "Report Test Results", "status": "Error", "status_code": 4,
       "message": "a; b", "start_ms": 5, "duration_ms": 0}
    ],
    "measurements": [{"row": "Open Tarvik", "position": 0, "name": "supply_volts",
                      "value": 5.01, "unit": "V", "low": 4.75, "high": 5.25}],
    "measurements_dropped": 0,
    "verdict": "Failed", "overall_result": "** Failed **"
  })json");
}

// The record passes with a null jig, a skipped row without times and a row of zero duration, so
// none of these may count as an error.
TEST(RunImportTest, AValidRecordGivesTheStationsReport) {
  ImportedRun run;
  std::string error;
  ASSERT_TRUE(ParseRunRecord(ValidRecord().dump(), &run, &error)) << error;
  EXPECT_EQ(run.run_id, "0123456789abcdef");
  EXPECT_EQ(run.kind, "test");
  EXPECT_EQ(run.serial, 470012346u);
  EXPECT_EQ(run.start, 1797588900);  // 2026-12-18 10:15:00 UTC
  EXPECT_EQ(run.end, run.start + 41);
  // One summary line per row that ran, as FormatSummaryLine makes them; the skipped row has
  // none, and a ";" in a message goes out unchanged.
  ASSERT_EQ(run.lines.size(), 3u);
  // The index counts the rows that ran, not positions: lines[2] belongs to the row at position 3,
  // because position 2 was skipped.
  EXPECT_EQ(run.lines[1], "Connect to TKTest Server : Fatal : Connection Error (3)");
  // The joining ";" has no space and is not escaped inside a message. Splitting this body at ";"
  // would give four pieces for three rows, so the separate lines are the exact form.
  EXPECT_EQ(run.body,
            "Open Tarvik : Passed : Tarvik Z5 Found;Connect to TKTest Server : Fatal : "
            "Connection Error (3);Report Test Results : Error : a; b");

  Json quick = ValidRecord();
  quick["program"]["name"] = "tktest_quick";
  // A null serial is valid and means that none was read, unlike the negative number and the string
  // refused in the next test.
  quick["device"]["serial"] = nullptr;
  ASSERT_TRUE(ParseRunRecord(quick.dump(), &run, &error)) << error;
  EXPECT_EQ(run.kind, "qtest");
  // The same run object still held 470012346 from the first parse, so this also shows that a null
  // serial overwrites the old value.
  EXPECT_EQ(run.serial, 0u);
}

// Each case breaks one rule and names the field the error must start with. Some rules compare
// fields: "Passed" is a good verdict by itself but contradicts the Fatal and Error rows, and an
// end one second before the start is reported under "end". A bad duration_ms is reported under
// start_ms.
TEST(RunImportTest, EveryFieldIsCheckedBeforeAnythingIsStored) {
  struct Case {
    const char* field;  // the start of the error
    std::function<void(Json&)> spoil;
  } cases[] = {
      {"schema", [](Json& r) { r["schema"] = "other"; }},
      {"schema_version", [](Json& r) { r["schema_version"] = 2; }},
      {"run_id", [](Json& r) { r["run_id"] = "0123456789ABCDEF"; }},
      {"run_id", [](Json& r) { r["run_id"] = "../../etc/passwd"; }},
      {"run_id", [](Json& r) { r.erase("run_id"); }},
      {"program.name", [](Json& r) { r["program"]["name"] = "tktest_cal; DROP TABLE reports"; }},
      {"start", [](Json& r) { r["start"] = "2026-12-18 10:15:00"; }},
      {"start", [](Json& r) { r["start"] = "2026-13-18T10:15:00Z"; }},
      {"end", [](Json& r) { r["end"] = "2026-12-18T10:14:59Z"; }},
      {"device.serial", [](Json& r) { r["device"]["serial"] = -5; }},
      {"device.serial", [](Json& r) { r["device"]["serial"] = "470012346"; }},
      {"rows", [](Json& r) { r["rows"] = Json::object(); }},
      {"rows",
       [](Json& r) {
         // Makes 55 rows. The copies also repeat position 0, yet the error must name "rows"
         // itself, so the number of rows has to be checked before the single rows are.
         for (int i = 0; i < 51; ++i) r["rows"].push_back(r["rows"][0]);
       }},
      {"rows[1].position", [](Json& r) { r["rows"][1]["position"] = 7; }},
      {"rows[0].name", [](Json& r) { r["rows"][0]["name"] = ""; }},
      {"rows[0].name", [](Json& r) { r["rows"][0]["name"] = "two\nlines"; }},
      {"rows[0].status", [](Json& r) { r["rows"][0]["status"] = "Running"; }},
      {"rows[0].status", [](Json& r) { r["rows"][0]["status"] = "OK"; }},
      {"rows[0].status_code", [](Json& r) { r["rows"][0]["status_code"] = 4; }},
      {"rows[0].message", [](Json& r) { r["rows"][0]["message"] = std::string(200, 'x'); }},
      {"rows[0].message", [](Json& r) { r["rows"][0]["message"] = "a\r\ntest 0x0 {x}"; }},
      {"rows[0].start_ms", [](Json& r) { r["rows"][0]["start_ms"] = nullptr; }},
      {"rows[0].start_ms", [](Json& r) { r["rows"][0]["duration_ms"] = -1; }},
      {"rows[2].start_ms",
       [](Json& r) {
         // The times would fit, from 4 to 5 ms between the neighbouring rows, so the refusal comes
         // from a skipped row having times.
         r["rows"][2]["start_ms"] = 4;
         r["rows"][2]["duration_ms"] = 1;
       }},
      {"verdict", [](Json& r) { r["verdict"] = "Passed"; }},
      {"verdict", [](Json& r) { r["verdict"] = "passed"; }},
      {"overall_result", [](Json& r) { r["overall_result"] = "** Passed **"; }},
      {"measurements", [](Json& r) { r.erase("measurements"); }},
      {"measurements[0].name", [](Json& r) { r["measurements"][0]["name"] = "Supply Volts"; }},
      {"measurements[0].value", [](Json& r) { r["measurements"][0]["value"] = "5.01"; }},
      {"measurements[0].position", [](Json& r) { r["measurements"][0]["position"] = 9; }},
      {"measurements[0].low", [](Json& r) { r["measurements"][0]["low"] = true; }},
  };
  // Every case starts from a new valid record, so that one spoiled field cannot hide behind
  // another.
  for (const Case& c : cases) {
    Json record = ValidRecord();
    c.spoil(record);
    ImportedRun run;
    std::string error;
    EXPECT_FALSE(ParseRunRecord(record.dump(), &run, &error)) << c.field;
    // rfind from position 0 can match only at the start. The added ": " keeps "rows" from matching
    // "rows[1].position" and "schema" from matching "schema_version".
    EXPECT_EQ(error.rfind(std::string(c.field) + ": ", 0), 0u) << c.field << " -> " << error;
  }
  // Empty text, cut-off JSON, two wrong top-level types and an object lacking nearly everything.
  // Here the error only has to be non-empty, as there may be no field to name.
  for (const char* text : {"", "{", "[]", "null", "{\"schema\": \"z5-run-record\"}"}) {
    ImportedRun run;
    std::string error;
    EXPECT_FALSE(ParseRunRecord(text, &run, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(RunImportTest, ARunIsStoredOnceWhateverTheNumberOfImports) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/run_import_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string error;
  auto db = Database::Open(std::string(dir) + "/server.db", &error);
  ASSERT_NE(db, nullptr) << error;
  const std::string text = ValidRecord().dump();
  ImportedRun run;
  ASSERT_TRUE(ParseRunRecord(text, &run, &error)) << error;
  EXPECT_EQ(db->ImportRun(run, "a.json", text, 1800000000), ImportResult::kStored);
  // The file name and the import time differ from the first call while the run is the same, so
  // neither of them makes a run new.
  EXPECT_EQ(db->ImportRun(run, "copy-of-a.json", text, 1800000001), ImportResult::kAlreadyStored);
  // Counted after both imports: storing the run twice would show as 2, 6 and 2.
  EXPECT_EQ(db->CountRows("reports"), 1);
  EXPECT_EQ(db->CountRows("report_lines"), 3);
  EXPECT_EQ(db->CountRows("imported_runs"), 1);

  // A second run of the same device is a run of its own.
  Json other = ValidRecord();
  // Only the run id changes; the serial, times and rows stay equal, so the id alone must make it a
  // separate run.
  other["run_id"] = "fedcba9876543210";
  ASSERT_TRUE(ParseRunRecord(other.dump(), &run, &error)) << error;
  EXPECT_EQ(db->ImportRun(run, "b.json", other.dump(), 1800000002), ImportResult::kStored);
  EXPECT_EQ(db->CountRows("reports"), 2);

  std::string shown;
  ASSERT_TRUE(db->Describe(470012346, &shown));
  EXPECT_NE(shown.find("Connection Error (3)"), std::string::npos) << shown;
  // The database is let go before its files are deleted.
  db.reset();
  std::filesystem::remove_all(dir);
}

// A calibration run interrupted during "Calibrate", after "Serial Number" and "Ethernet MAC"
// wrote what the server handed out.
Json AbortedRecord() {
  Json r = ValidRecord();
  r["program"]["name"] = "tktest_cal";
  r["device"]["serial"] = 470010002;
  // Rows 3 to 5 share the status Aborted and the code 7; only the times tell them apart. Calibrate
  // has a start and was stopped, while the last two have nulls and never started. The finished
  // rows follow on without gaps: 0+3, 3+9 and 12+9 give 21, where Calibrate starts.
  r["rows"] = Json::parse(R"json([
    {"position": 0, "name": "Open Tarvik", "status": "Passed", "status_code": 2,
     "message": "Tarvik Z5 Found", "start_ms": 0, "duration_ms": 3},
    {"position": 1, "name": "Serial Number", "status": "Passed", "status_code": 2,
     "message": "New Serial: 470010002", "start_ms": 3, "duration_ms": 9},
    {"position": 2, "name": "Ethernet MAC", "status": "Passed", "status_code": 2,
     "message": "MAC Written: 02.5A.35.00.20.01", "start_ms": 12, "duration_ms": 9},
    {"position": 3, "name": "Calibrate", "status": "Aborted", "status_code": 7,
     "message": "Aborted", "start_ms": 21, "duration_ms": 4000},
    {"position": 4, "name": "Reset", "status": "Aborted", "status_code": 7,
     "message": "Aborted", "start_ms": null, "duration_ms": null},
    {"position": 5, "name": "Report Test Results", "status": "Aborted", "status_code": 7,
     "message": "Aborted", "start_ms": null, "duration_ms": null}
  ])json");
  r["measurements"] = Json::array();
  r["verdict"] = "Aborted";
  // An interrupted run still carries the failed text here; "** Aborted **" is refused further
  // down.
  r["overall_result"] = "** Failed **";
  return r;
}

// Follows an interrupted run from its text to the index: its serial and MAC must count as used on
// a device, while the run itself must not count as passed.
TEST(RunImportTest, AnAbortedRunTellsTheServerItsSerialAndMacReachedTheDevice) {
  ImportedRun run;
  std::string error;
  ASSERT_TRUE(ParseRunRecord(AbortedRecord().dump(), &run, &error)) << error;
  EXPECT_EQ(run.verdict, "Aborted");
  // The rows that finished and the one that was stopped; the rows that never started have none.
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[1], "Serial Number : Passed : New Serial: 470010002");
  EXPECT_EQ(run.lines[3], "Calibrate : Aborted : Aborted");

  char dir[] = "/tmp/run_import_aborted_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto db = Database::Open(std::string(dir) + "/server.db", &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(db->ImportRun(run, "a.json", AbortedRecord().dump(), 1800000000),
            ImportResult::kStored);
  // Both pools begin at exactly the serial and the MAC that the record's rows report.
  RunIndex index(db.get(), Pool{470010002, 480010000}, Pool{0x025A35002001, 0x025A35FFFFFF});
  ASSERT_TRUE(index.Refresh());
  EXPECT_TRUE(index.SerialReached(470010002));
  // This MAC stands only in the message of the "Ethernet MAC" row, written with dots. The
  // device.mac taken over from ValidRecord ends in 20:46, so it cannot be the source.
  EXPECT_TRUE(index.MacReached(0x025A35002001));
  // The run is not a passed one.
  const std::optional<int64_t> day = index.LatestRunDay();
  ASSERT_TRUE(day.has_value());
  // The same day as both ends gives a period of one day, the day of this run.
  const OverviewFigures o = index.Overview(*day, *day);
  EXPECT_EQ(o.runs_in_period, 1);
  ASSERT_EQ(o.latest.size(), 1u);
  EXPECT_FALSE(o.latest[0].run.passed);
  db.reset();
  std::filesystem::remove_all(dir);

  struct Spoiled {
    const char* field;
    std::function<void(Json&)> spoil;
  } spoiled[] = {
      {"verdict", [](Json& r) { r["verdict"] = "Failed"; }},
      {"verdict",
       [](Json& r) {
         // Leaves no Aborted row at all, so an Aborted verdict no longer agrees with the rows.
         for (int i = 3; i < 6; ++i) {
           r["rows"][i]["status"] = "-";
           r["rows"][i]["status_code"] = 0;
           r["rows"][i]["start_ms"] = nullptr;
           r["rows"][i]["duration_ms"] = nullptr;
         }
       }},
      {"overall_result", [](Json& r) { r["overall_result"] = "** Aborted **"; }},
      {"rows[4].status",
       [](Json& r) {
         // A row that passed after the stopped one: once a row is stopped, no later row may have
         // run.
         r["rows"][4]["status"] = "Passed";
         r["rows"][4]["status_code"] = 2;
         r["rows"][4]["start_ms"] = 30;
         r["rows"][4]["duration_ms"] = 1;
       }},
      {"rows[4].start_ms",
       [](Json& r) {
         // Giving Reset times makes it a second stopped row, and a run can be stopped in only one.
         r["rows"][4]["start_ms"] = 30;
         r["rows"][4]["duration_ms"] = 1;
       }},
      {"rows[3].status_code", [](Json& r) { r["rows"][3]["status_code"] = 0; }},
  };
  for (const Spoiled& c : spoiled) {
    Json record = AbortedRecord();
    c.spoil(record);
    EXPECT_FALSE(ParseRunRecord(record.dump(), &run, &error)) << c.field;
    // The cases share one error string, so each refusal must replace the earlier text and not add
    // to it.
    EXPECT_EQ(error.rfind(std::string(c.field) + ": ", 0), 0u) << c.field << " -> " << error;
  }
}

}  // namespace
}  // namespace tktest
