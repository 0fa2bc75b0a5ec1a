// Reading and checking a run record.

#include "testserver/import/run_import.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tktest {
namespace {

using Json = nlohmann::json;

// The limits on rows and measurements are repeated as digits in the failure messages below, so
// change both together.
constexpr size_t kMaxRows = 50;
constexpr size_t kMaxMeasurements = 4096;
constexpr size_t kMaxNameLength = 200;
constexpr size_t kMaxDetailsLength = 199;
constexpr size_t kSummaryLineSize = 200;  // the station's buffer, terminating zero included

// By code; 7 is a row of an interrupted run that was stopped, or never started.
const char* const kStatusTexts[] = {"-",     "Running", "Passed",  "Warning",
                                    "Error", "Fatal",   "Skipped", "Aborted"};
// Index of "Aborted" in kStatusTexts; the two must stay in step.
constexpr int kAbortedCode = 7;

// Writes "field: why" to the caller's string. Fail returns false so that a check can report and
// leave in one return statement.
struct Checker {
  std::string* error;
  bool Fail(const std::string& field, const std::string& why) {
    *error = field + ": " + why;
    return false;
  }
};

// Upper-case digits are refused, so a run id has just one accepted spelling.
bool IsHex16(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One line of at most max bytes: what a station's report line may hold (a ";" too, which it
// sends unchanged), but no line end and no zero byte.
bool IsLineText(const std::string& s, size_t max) {
  // The limit counts bytes, not characters, and an empty text passes.
  if (s.size() > max) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// "YYYY-MM-DDThh:mm:ssZ" as Unix seconds.
bool ParseUtc(const std::string& s, int64_t* seconds) {
  // The length is tested first, because the tests after it read up to index 19.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z') {
    return false;
  }
  // Takes digits only, so a sign or a blank fails. With at most four digits the int cannot
  // overflow.
  auto number = [&](size_t at, size_t n, int* v) {
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      *v = *v * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(0, 4, &year) || !number(5, 2, &month) || !number(8, 2, &day) ||
      !number(11, 2, &hour) || !number(14, 2, &minute) || !number(17, 2, &second)) {
    return false;
  }
  // Second 60 is let through for a leap second and counts as the first second of the next minute.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  // Days from the civil date (proleptic Gregorian), without the C library's time zone.
  const int y = year - (month <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day at the end of a year. An era is 400 such
  // years, or 146097 days; y is at least 1969 here, so plain division rounds the right way.
  const int era = y / 400;
  const int yoe = y - era * 400;
  // March becomes 0 and February 11.
  const int mp = (month + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before the month: 31 for April (mp 1), 61 for May (mp
  // 2).
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count of 1970-01-01 on this scale. For that date y is 1969, era 4, yoe 369,
  // mp 10 and doy 306, so doe is 134685 + 92 - 3 + 306 = 135080, and 584388 + 135080 - 719468
  // gives day 0.
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

bool IsMeasurementName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}

// The type is tested before get, which would throw on a text or an object.
bool IsNumberOrNull(const Json& j) {
  return j.is_null() || (j.is_number() && std::isfinite(j.get<double>()));
}

// Checks the whole list before ParseRunRecord copies any of it, so the copying loop there can read
// the fields without testing their types again. rows is the number of rows in the record, the
// bound for each position.
bool CheckMeasurements(const Json& record, Checker& check, size_t rows) {
  // Looked up with contains first, because indexing a const JSON object by a missing key is
  // undefined.
  const Json* list = record.contains("measurements") ? &record["measurements"] : nullptr;
  if (list == nullptr || !list->is_array()) return check.Fail("measurements", "not an array");
  if (list->size() > kMaxMeasurements) return check.Fail("measurements", "more than 4096");
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& m = (*list)[i];
    const std::string at = "measurements[" + std::to_string(i) + "]";
    if (!m.is_object()) return check.Fail(at, "not an object");
    if (!m.contains("name") || !m["name"].is_string() ||
        !IsMeasurementName(m["name"].get<std::string>())) {
      return check.Fail(at + ".name", "not 1 to 64 characters of a-z 0-9 _ .");
    }
    // The key must be there even when there is no reading; null says so.
    if (!m.contains("value") || !IsNumberOrNull(m["value"])) {
      return check.Fail(at + ".value", "not a number or null");
    }
    // Position may be missing or null. Otherwise it is a row index from 0: with 3 rows, 2 passes,
    // while 3, -1 and 1.0 fail.
    if (m.contains("position") && !m["position"].is_null() &&
        !(m["position"].is_number_unsigned() && m["position"].get<uint64_t>() < rows)) {
      return check.Fail(at + ".position", "not a row of the record");
    }
    for (const char* field : {"nominal", "deviation", "low", "high"}) {
      if (m.contains(field) && !IsNumberOrNull(m[field])) {
        return check.Fail(at + "." + field, "not a number or null");
      }
    }
    // Unlike the limits above, a unit that is present may not be null.
    if (m.contains("unit") && !(m["unit"].is_string() && IsLineText(m["unit"], 16))) {
      return check.Fail(at + ".unit", "not a text of at most 16 characters");
    }
  }
  return true;
}

}  // namespace

// Checks the record field by field, stops at the first fault with its reason in *error, and fills
// *run on the way. After false, *run may hold part of a record, so it is to be used only after
// true.
bool ParseRunRecord(const std::string& text, ImportedRun* run, std::string* error) {
  Checker check{error};
  if (text.size() > kMaxRunRecordBytes) return check.Fail("record", "larger than 4 MiB");
  // With exceptions turned off, bad JSON comes back as a discarded value, tested on the next line.
  Json record = Json::parse(text, nullptr, false);
  if (record.is_discarded()) return check.Fail("record", "not JSON");
  if (!record.is_object()) return check.Fail("record", "not a JSON object");

  // Copies a text field out; when it is missing or of another type, returns false and leaves out
  // as it was.
  auto text_field = [&](const Json& parent, const char* name, std::string* out) {
    if (!parent.contains(name) || !parent[name].is_string()) return false;
    *out = parent[name].get<std::string>();
    return true;
  };
  std::string s;
  if (!text_field(record, "schema", &s) || s != "z5-run-record") {
    return check.Fail("schema", "not \"z5-run-record\"");
  }
  // Only a JSON integer will do: 1.0 and "1" are refused.
  if (!record.contains("schema_version") || !record["schema_version"].is_number_integer() ||
      record["schema_version"].get<int64_t>() != 1) {
    return check.Fail("schema_version", "not 1 (this server reads version 1)");
  }
  // A station keeps the record of the run it is running as "<run id>.running"; a run killed
  // before its end leaves only that, which holds no result.
  if (record.contains("verdict") && record["verdict"] == "Running") {
    return check.Fail("verdict",
                      "Running: the record of a run still going, or of one killed before its end "
                      "(a station's <run id>.running file); a finished run's record is the "
                      "<serial>_<start>_<run id>.json beside it");
  }
  if (!text_field(record, "run_id", &run->run_id) || !IsHex16(run->run_id)) {
    return check.Fail("run_id", "not 16 lower-case hexadecimal digits");
  }
  if (!record.contains("program") || !record["program"].is_object() ||
      !text_field(record["program"], "name", &run->program) ||
      (run->program != "tktest_cal" && run->program != "tktest_final" &&
       run->program != "tktest_quick")) {
    return check.Fail("program.name", "not tktest_cal, tktest_final or tktest_quick");
  }
  // The two kinds of report the store knows: "qtest" for the quick program, "test" for the other
  // two.
  run->kind = run->program == "tktest_quick" ? "qtest" : "test";
  if (!text_field(record, "start", &s) || !ParseUtc(s, &run->start)) {
    return check.Fail("start", "not a UTC time YYYY-MM-DDThh:mm:ssZ");
  }
  if (!text_field(record, "end", &s) || !ParseUtc(s, &run->end) || run->end < run->start) {
    return check.Fail("end", "not a UTC time YYYY-MM-DDThh:mm:ssZ at or after the start");
  }
  if (!record.contains("device") || !record["device"].is_object()) {
    return check.Fail("device", "not an object");
  }
  // The conditional yields a temporary copy, which the const reference keeps alive to the end of
  // the function.
  const Json& serial = record["device"].contains("serial") ? record["device"]["serial"] : Json();
  // A missing serial counts as null. Both become 0, which is why a 0 written in the record is
  // refused: it could not be told from no serial.
  if (serial.is_null()) {
    run->serial = 0;
  } else if (serial.is_number_unsigned() && serial.get<uint64_t>() > 0) {
    run->serial = serial.get<uint64_t>();
  } else {
    return check.Fail("device.serial", "not a positive whole number or null");
  }

  if (!record.contains("rows") || !record["rows"].is_array()) {
    return check.Fail("rows", "not an array");
  }
  const Json& rows = record["rows"];
  if (rows.size() > kMaxRows) return check.Fail("rows", "more than 50");
  // Cleared by the first row that is not Passed; with no rows it stays true.
  bool all_passed = true;
  int aborted_rows = 0;
  // The caller's run may have been filled before, so its lists are emptied before they are added
  // to.
  run->lines.clear();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::string at = "rows[" + std::to_string(i) + "]";
    if (!row.is_object()) return check.Fail(at, "not an object");
    // Each row must carry its own index, so a missing, repeated or reordered row is caught here.
    if (!row.contains("position") || !row["position"].is_number_unsigned() ||
        row["position"].get<uint64_t>() != i) {
      return check.Fail(at + ".position", "not " + std::to_string(i));
    }
    std::string name, status, message;
    if (!text_field(row, "name", &name) || name.empty() || !IsLineText(name, kMaxNameLength)) {
      return check.Fail(at + ".name", "not a one-line text of 1 to 200 characters");
    }
    if (!text_field(row, "status", &status)) return check.Fail(at + ".status", "not a text");
    int code = -1;
    for (int k = 0; k < 8; ++k) {
      if (status == kStatusTexts[k]) code = k;
    }
    // -1 is a text not in the table, 1 is Running, which no row of a finished run may still show.
    if (code < 0 || code == 1) {
      return check.Fail(at + ".status", "not -, Passed, Warning, Error, Fatal, Skipped or Aborted");
    }
    // An interrupted run stops at one row: it and every row after it are Aborted; only the
    // first of them can have run.
    if (aborted_rows > 0 && code != kAbortedCode) {
      return check.Fail(at + ".status", "not Aborted after an Aborted row");
    }
    if (!row.contains("status_code") || !row["status_code"].is_number_integer() ||
        row["status_code"].get<int64_t>() != code) {
      return check.Fail(at + ".status_code", "not the code of its status");
    }
    if (!text_field(row, "message", &message) || !IsLineText(message, kMaxDetailsLength)) {
      return check.Fail(at + ".message", "not a one-line text of at most 199 characters");
    }
    // A missing time is treated like null.
    const Json start = row.contains("start_ms") ? row["start_ms"] : Json();
    const Json duration = row.contains("duration_ms") ? row["duration_ms"] : Json();
    const bool ran = !start.is_null();
    // The start decides whether the row ran; the duration must then agree, a whole number if it
    // ran and null if not.
    if ((ran && !start.is_number_unsigned()) ||
        (ran ? !duration.is_number_unsigned() : !duration.is_null())) {
      return check.Fail(at + ".start_ms", "not both whole milliseconds, or both null");
    }
    // An Aborted row may have times or not, but only the first one may have them. This count also
    // settles the verdict below.
    if (code == kAbortedCode) {
      if (ran && aborted_rows > 0) {
        return check.Fail(at + ".start_ms", "an Aborted row after the one that stopped never ran");
      }
      ++aborted_rows;
    } else if (ran == (code == 0 || code == 6)) {
      return check.Fail(at + ".start_ms", "a row that ran needs its times, one that did not none");
    }
    // Warning, Skipped and "-" count against a pass just as Error does.
    if (code != 2) all_passed = false;
    // Rows that did not run give no line, so lines can be shorter than rows and its indexes are
    // not row positions.
    if (ran) {
      // The station's summary line: name, status and details, within its 200-byte buffer.
      std::string line = name + " : " + status + " : " + message;
      // Keeps 199 bytes, leaving one for the terminating zero. A 20-byte name, "Passed" and 199
      // bytes of details make 20 + 3 + 6 + 3 + 199 = 231, so the last 32 bytes of the details are
      // lost.
      if (line.size() > kSummaryLineSize - 1) line.resize(kSummaryLineSize - 1);
      run->lines.push_back(std::move(line));
    }
  }
  if (!text_field(record, "verdict", &run->verdict) ||
      (run->verdict != "Passed" && run->verdict != "Failed" && run->verdict != "Aborted")) {
    return check.Fail("verdict", "not Passed, Failed or Aborted");
  }
  // Both comparisons must hold in both directions: Passed exactly when every row passed, Aborted
  // exactly when some row was. Failed is left for the rest.
  if ((run->verdict == "Passed") != all_passed ||
      (run->verdict == "Aborted") != (aborted_rows > 0)) {
    return check.Fail("verdict", "does not follow from the rows");
  }
  // The table of an interrupted run reads "** Failed **".
  const std::string shown = run->verdict == "Aborted" ? "Failed" : run->verdict;
  if (!text_field(record, "overall_result", &s) || s != "** " + shown + " **") {
    return check.Fail("overall_result", "not \"** " + shown + " **\"");
  }
  // The failed check has already written its own reason to *error.
  if (!CheckMeasurements(record, check, rows.size())) return false;
  run->measurements.clear();
  for (const Json& m : record["measurements"]) {
    // A measurement without a reading is checked like the others but not kept.
    if (!m["value"].is_number()) continue;
    ImportedMeasurement out;
    out.name = m["name"].get<std::string>();
    if (m.contains("unit")) out.unit = m["unit"].get<std::string>();
    out.value = m["value"].get<double>();
    // A limit that is missing and one that is null both become an empty optional.
    auto number = [&](const char* field) -> std::optional<double> {
      if (!m.contains(field) || !m[field].is_number()) return std::nullopt;
      return m[field].get<double>();
    };
    out.low = number("low");
    out.high = number("high");
    out.nominal = number("nominal");
    run->measurements.push_back(std::move(out));
  }
  run->jig.clear();
  if (record.contains("jig") && !record["jig"].is_null()) {
    const Json& jig = record["jig"];
    // The type must be there and whole, though only the code is kept. With no jig, or a null one,
    // run->jig stays empty.
    if (!jig.is_object() || !jig.contains("type") || !jig["type"].is_number_integer() ||
        !jig.contains("code") || !jig["code"].is_number_integer()) {
      return check.Fail("jig", "not null or an object with a whole type and code");
    }
    run->jig = std::to_string(jig["code"].get<int64_t>());
  }

  // Built from the lines as cut above, joined with ";" as a station sends them. A ";" inside a
  // message is not escaped, so the body alone does not show where each line ends.
  run->body.clear();
  for (size_t i = 0; i < run->lines.size(); ++i) {
    if (i > 0) run->body += ";";
    run->body += run->lines[i];
  }
  return true;
}

}  // namespace tktest
