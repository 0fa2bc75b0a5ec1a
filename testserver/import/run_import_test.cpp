#include "testserver/import/run_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "testserver/store/database.h"

namespace tktest {
namespace {

using Json = nlohmann::json;

// A small valid record: a final-test run whose server link failed (one row skipped).
Json ValidRecord() {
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
  EXPECT_EQ(run.lines[1], "Connect to TKTest Server : Fatal : Connection Error (3)");
  EXPECT_EQ(run.body,
            "Open Tarvik : Passed : Tarvik Z5 Found;Connect to TKTest Server : Fatal : "
            "Connection Error (3);Report Test Results : Error : a; b");

  Json quick = ValidRecord();
  quick["program"]["name"] = "tktest_quick";
  quick["device"]["serial"] = nullptr;
  ASSERT_TRUE(ParseRunRecord(quick.dump(), &run, &error)) << error;
  EXPECT_EQ(run.kind, "qtest");
  EXPECT_EQ(run.serial, 0u);
}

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
  for (const Case& c : cases) {
    Json record = ValidRecord();
    c.spoil(record);
    ImportedRun run;
    std::string error;
    EXPECT_FALSE(ParseRunRecord(record.dump(), &run, &error)) << c.field;
    EXPECT_EQ(error.rfind(std::string(c.field) + ": ", 0), 0u) << c.field << " -> " << error;
  }
  for (const char* text : {"", "{", "[]", "null", "{\"schema\": \"z5-run-record\"}"}) {
    ImportedRun run;
    std::string error;
    EXPECT_FALSE(ParseRunRecord(text, &run, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(RunImportTest, ARunIsStoredOnceWhateverTheNumberOfImports) {
  char dir[] = "/tmp/run_import_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string error;
  auto db = Database::Open(std::string(dir) + "/server.db", &error);
  ASSERT_NE(db, nullptr) << error;
  const std::string text = ValidRecord().dump();
  ImportedRun run;
  ASSERT_TRUE(ParseRunRecord(text, &run, &error)) << error;
  EXPECT_EQ(db->ImportRun(run, "a.json", text, 1800000000), ImportResult::kStored);
  EXPECT_EQ(db->ImportRun(run, "copy-of-a.json", text, 1800000001), ImportResult::kAlreadyStored);
  EXPECT_EQ(db->CountRows("reports"), 1);
  EXPECT_EQ(db->CountRows("report_lines"), 3);
  EXPECT_EQ(db->CountRows("imported_runs"), 1);

  // A second run of the same device is a run of its own.
  Json other = ValidRecord();
  other["run_id"] = "fedcba9876543210";
  ASSERT_TRUE(ParseRunRecord(other.dump(), &run, &error)) << error;
  EXPECT_EQ(db->ImportRun(run, "b.json", other.dump(), 1800000002), ImportResult::kStored);
  EXPECT_EQ(db->CountRows("reports"), 2);

  std::string shown;
  ASSERT_TRUE(db->Describe(470012346, &shown));
  EXPECT_NE(shown.find("Connection Error (3)"), std::string::npos) << shown;
  db.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tktest
