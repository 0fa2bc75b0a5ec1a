/*
 * Writes runs and measurements as CSV, either whole from a vector or in pieces read from the
 * store. The streamed path needs one successful Open() before Next(): Open() lists the strands,
 * reads a first chunk of each and builds a heap of their next row ids. Next() then takes the
 * smallest id, passes the row through Keep(), writes it and refills its strand with Fill(). Both
 * measurement exports share one header and one line writer, so their columns agree.
 */
#include "testserver/web/csv_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "testserver/web/html_text.h"
#include "testserver/web/run_summary.h"

namespace tktest {
namespace {

// Infinity and NaN become an empty field. Ten significant digits are kept, so 1234.56789012 is
// written as 1234.56789.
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
  // The apostrophe goes in before the quoting below, so it lands inside the quotes: =A1,B1 becomes
  // "'=A1,B1".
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
           "," + std::to_string(r.run.serial) + "," + VerdictName(r.run.passed, r.run.aborted) +
           "," + CsvField(r.address) + "," + CsvField(r.station) + "," +
           (r.run.duration >= 0 ? std::to_string(r.run.duration) : "") + "," + CsvField(failing) +
           "\r\n";
  }
  return out;
}

const char kMeasurementsCsvHeader[] =
    "run,time,day,bench,serial,station_address,jig,name,unit,value,low,high,nominal\r\n";

// The fields must stay in the order of kMeasurementsCsvHeader. A missing limit or nominal still
// gets its comma, so each line has the header's 13 columns.
void AppendMeasurementCsvLine(const StoredMeasurement& m, std::string* out) {
  *out += std::to_string(m.report) + "," + IsoTime(m.time) + "," + CsvField(m.day) + "," +
          CsvField(m.bench) + "," + std::to_string(m.serial) + "," + CsvField(m.station) + "," +
          CsvField(m.jig) + "," + CsvField(m.name) + "," + CsvField(m.unit) + "," +
          Number(m.value) + "," + Optional(m.low) + "," + Optional(m.high) + "," +
          Optional(m.nominal) + "\r\n";
}

std::string MeasurementsCsv(const std::vector<StoredMeasurement>& measurements) {
  std::string out = kMeasurementsCsvHeader;
  for (const StoredMeasurement& m : measurements) AppendMeasurementCsvLine(m, &out);
  return out;
}

namespace {

// The program name a bench's measurements are stored under.
const char* BenchProgram(Bench bench) {
  switch (bench) {
    case Bench::kCalibration:
      return "tktest_cal";
    case Bench::kFinal:
      return "tktest_final";
    case Bench::kQuick:
      return "tktest_quick";
  }
  return "";
}

// The standard heap functions keep the largest element in front; turning the comparison round puts
// the smallest id there instead.
bool LaterFirst(const std::pair<int64_t, size_t>& a, const std::pair<int64_t, size_t>& b) {
  return a.first > b.first;
}

}  // namespace

MeasurementsCsvStream::MeasurementsCsvStream(Database* db, RunIndex* index, int64_t from_day,
                                             int64_t to_day, OverviewFilter filter, int chunk_rows)
    : db_(db),
      index_(index),
      from_day_(from_day),
      to_day_(to_day),
      filter_(std::move(filter)),
      chunk_rows_(std::max(1, chunk_rows)) {}

// Call this once: strands and heap entries are appended, not reset, so a second call would list
// the same rows again.
bool MeasurementsCsvStream::Open(bool* too_many) {
  *too_many = false;
  std::vector<Bench> benches;
  if (filter_.bench) {
    benches.push_back(*filter_.bench);
  } else {
    for (int i = 0; i < kBenchCount; ++i) benches.push_back(static_cast<Bench>(i));
  }
  // Both end days are included; a range that ends before it starts gives no strands, and the
  // export is the header alone.
  for (int64_t day = from_day_; day <= to_day_; ++day) {
    for (Bench bench : benches) {
      MeasurementStrand key;
      key.day = DayText(day);
      key.bench = BenchProgram(bench);
      key.serial_end = filter_.serial;
      if (!filter_.address) {
        strands_.push_back({key, {}, 0, 0, false});
        continue;
      }
      key.station = *filter_.address;
      strands_.push_back({key, {}, 0, 0, false});
      // The address's peers with a port, one strand each.
      for (const std::string& prefix : {*filter_.address + ":", "[" + *filter_.address + "]:"}) {
        const std::string below = prefix.substr(0, prefix.size() - 1) + ";";
        std::string above = prefix;
        for (;;) {
          bool ok = true;
          std::optional<std::string> peer =
              db_->NextStationOfDay(key.day, key.bench, above, below, &ok);
          if (!ok) return false;
          if (!peer) break;
          if (strands_.size() >= kMaxStrands) {
            *too_many = true;
            return false;
          }
          key.station = *peer;
          strands_.push_back({key, {}, 0, 0, false});
          // The next search starts from the peer just found, which is what moves this loop
          // forward.
          above = *peer;
        }
      }
      if (strands_.size() > kMaxStrands) {
        *too_many = true;
        return false;
      }
    }
  }
  // The chunk is shared out over the strands: 10000 rows over 40 strands gives 250 each, and over
  // 20000 strands gives 0, raised to 1. The inner max avoids dividing by zero when there are no
  // strands.
  per_strand_ = std::max(1, chunk_rows_ / static_cast<int>(std::max<size_t>(1, strands_.size())));
  for (size_t i = 0; i < strands_.size(); ++i) {
    if (!Fill(&strands_[i])) return false;
    // An empty strand stays out of the heap, so each heap entry points at a row that can be read.
    if (strands_[i].at < strands_[i].rows.size()) {
      heap_.emplace_back(strands_[i].rows[strands_[i].at].id, i);
    }
  }
  std::make_heap(heap_.begin(), heap_.end(), LaterFirst);
  return true;
}

// Replaces the strand's rows with those after last_id. True with no rows means the strand has
// ended; false means the export cannot go on.
bool MeasurementsCsvStream::Fill(Strand* strand) {
  strand->rows.clear();
  strand->at = 0;
  if (strand->read_all) return true;
  bool ok = true;
  strand->rows = db_->MeasurementsOfStrand(strand->key, strand->last_id, per_strand_, &ok);
  if (!ok) return false;
  // Each chunk begins after the last: a store that gave a row again would never end.
  if (!strand->rows.empty() && strand->rows.front().id <= strand->last_id) return false;
  // A short chunk shows the end without another query. With 250 a read, a strand of 500 rows takes
  // three reads, the last one empty.
  if (static_cast<int>(strand->rows.size()) < per_strand_) strand->read_all = true;
  if (!strand->rows.empty()) strand->last_id = strand->rows.back().id;
  return true;
}

bool MeasurementsCsvStream::Keep(const StoredMeasurement& m) const {
  if (filter_.address && StationAddress(m.station) != *filter_.address) return false;
  if (filter_.serial) {
    const std::string serial = std::to_string(m.serial);
    const std::string& end = *filter_.serial;
    // The length test comes first because the subtraction would wrap for an end longer than the
    // serial. An end of "234" matches serial 1234.
    if (end.size() > serial.size() ||
        serial.compare(serial.size() - end.size(), end.size(), end) != 0) {
      return false;
    }
  }
  if (filter_.passed) {
    // Calibration points belong to no run's verdict.
    if (m.name.rfind("cal.", 0) == 0) return false;
    if (index_->PassedOf(m.report) != filter_.passed) return false;
  }
  return true;
}

// After kFailed the stream must not be continued: the failing strand is already off the heap, so
// later calls would silently leave out its remaining rows.
BodyPiece MeasurementsCsvStream::Next(std::string* out) {
  if (!header_sent_) {
    *out += kMeasurementsCsvHeader;
    header_sent_ = true;
  }
  const size_t start = out->size();
  // The size is tested before each row, so a piece can run over by one line. Rows that Keep()
  // drops add nothing, and the loop reads on past them.
  while (!heap_.empty() && out->size() - start < kPieceBytes) {
    std::pop_heap(heap_.begin(), heap_.end(), LaterFirst);
    const size_t i = heap_.back().second;
    heap_.pop_back();
    Strand& s = strands_[i];
    // m refers into the strand's rows, which Fill() clears, so the line has to be written before
    // the refill below.
    const StoredMeasurement& m = s.rows[s.at++];
    if (Keep(m)) AppendMeasurementCsvLine(m, out);
    if (s.at == s.rows.size() && !Fill(&s)) return BodyPiece::kFailed;
    // A strand still without rows after Fill() is finished and is not put back; the merge is done
    // when the heap is empty.
    if (s.at < s.rows.size()) {
      heap_.emplace_back(s.rows[s.at].id, i);
      std::push_heap(heap_.begin(), heap_.end(), LaterFirst);
    }
  }
  return heap_.empty() ? BodyPiece::kDone : BodyPiece::kMore;
}

}  // namespace tktest
