// Arbitrary files through the check of "tktest_server import". A file that passes is stored as
// a station's report, so what passes must be one: a run id of 16 hex digits, at most 50 lines
// of one line each within the station's 200-byte buffer, and a body that is those lines joined.
//
// The first input byte picks what is made of the rest: even, the rest as the file; odd, a valid
// record with the rest put in as the text of one of its fields (byte 1 picks which), so that
// the checks of each field are reached and not only the JSON parser.

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_support.h"
#include "testserver/import/run_import.h"

namespace {

using fuzz::Check;

const char kSeed[] = R"json({"schema": "z5-run-record", "schema_version": 1,
  "run_id": "0123456789abcdef", "program": {"name": "tktest_final"},
  "start": "2026-12-18T10:15:00Z", "end": "2026-12-18T10:15:41Z",
  "device": {"serial": 470012346},
  "rows": [{"position": 0, "name": "Open Tarvik", "status": "Passed", "status_code": 2,
            "message": "Tarvik Z5 Found", "start_ms": 0, "duration_ms": 3},
           {"position": 1, "name": "Serial Number", "status": "Error", "status_code": 4,
            "message": "x", "start_ms": 3, "duration_ms": 1}],
  "measurements": [{"name": "supply_volts", "value": 5.0}],
  "verdict": "Failed", "overall_result": "** Failed **"})json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text;
  if (size >= 2 && (data[0] & 1)) {
    // Parsed once: a copy costs a fraction of a parse.
    static const nlohmann::json seed = nlohmann::json::parse(kSeed);
    nlohmann::json record = seed;
    const std::string value(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[1] % 8) {
      case 0:
        record["run_id"] = value;
        break;
      case 1:
        record["program"]["name"] = value;
        break;
      case 2:
        record["start"] = value;
        break;
      case 3:
        record["rows"][0]["name"] = value;
        break;
      case 4:
        record["rows"][1]["message"] = value;
        break;
      case 5:
        record["rows"][1]["status"] = value;
        break;
      case 6:
        record["measurements"][0]["name"] = value;
        break;
      default:
        record["verdict"] = value;
        break;
    }
    text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (size >= 1) {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  tktest::ImportedRun run;
  std::string error;
  if (!tktest::ParseRunRecord(text, &run, &error)) {
    Check(!error.empty(), "a refused record says why");
    fuzz::Tally::Count("refused");
    return 0;
  }
  fuzz::Tally::Count("accepted");
  Check(run.run_id.size() == 16 &&
            run.run_id.find_first_not_of("0123456789abcdef") == std::string::npos,
        "run id of 16 hex digits");
  Check(run.kind == "test" || run.kind == "qtest", "kind");
  Check(run.lines.size() <= 50, "at most 50 lines");
  std::string body;
  for (size_t i = 0; i < run.lines.size(); ++i) {
    const std::string& line = run.lines[i];
    Check(line.size() <= 199, "a line fits the station's buffer");
    Check(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, "one line");
    if (i > 0) body += ";";
    body += line;
  }
  Check(body == run.body, "body is the lines joined");
  Check(run.end >= run.start, "end not before start");
  return 0;
}
