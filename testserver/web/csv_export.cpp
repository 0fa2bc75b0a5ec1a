#include "testserver/web/csv_export.h"

#include <cmath>
#include <cstdio>

#include "testserver/web/html_text.h"

namespace tktest {
namespace {

std::string Number(double v) {
  if (!std::isfinite(v)) return "";
  char text[40];
  std::snprintf(text, sizeof(text), "%.10g", v);
  return text;
}

std::string Optional(const std::optional<double>& v) { return v ? Number(*v) : ""; }

}  // namespace

std::string CsvField(const std::string& text) {
  std::string field = text;
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                         field[0] == '\t' || field[0] == '\r')) {
    field.insert(0, 1, '\'');
  }
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string RunsCsv(const std::vector<ListedRun>& runs) {
  std::string out =
      "id,time,bench,serial,verdict,station_address,station,duration_s,failing_rows\r\n";
  for (const ListedRun& r : runs) {
    std::string failing;
    for (const std::string& row : r.failing) failing += (failing.empty() ? "" : "; ") + row;
    out += std::to_string(r.run.id) + "," + IsoTime(r.run.time) + "," + BenchName(r.run.bench) +
           "," + std::to_string(r.run.serial) + "," + (r.run.passed ? "Passed" : "Failed") + "," +
           CsvField(r.address) + "," + CsvField(r.station) + "," +
           (r.run.duration >= 0 ? std::to_string(r.run.duration) : "") + "," + CsvField(failing) +
           "\r\n";
  }
  return out;
}

std::string MeasurementsCsv(const std::vector<StoredMeasurement>& measurements) {
  std::string out =
      "run,time,day,bench,serial,station_address,jig,name,unit,value,low,high,nominal\r\n";
  for (const StoredMeasurement& m : measurements) {
    out += std::to_string(m.report) + "," + IsoTime(m.time) + "," + CsvField(m.day) + "," +
           CsvField(m.bench) + "," + std::to_string(m.serial) + "," + CsvField(m.station) + "," +
           CsvField(m.jig) + "," + CsvField(m.name) + "," + CsvField(m.unit) + "," +
           Number(m.value) + "," + Optional(m.low) + "," + Optional(m.high) + "," +
           Optional(m.nominal) + "\r\n";
  }
  return out;
}

}  // namespace tktest
