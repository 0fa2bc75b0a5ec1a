// The web view's exports as CSV (RFC 4180: fields separated by commas, lines ended by CRLF, a
// field holding a comma, a quote or a line end put in quotes with its quotes doubled), for a
// spreadsheet. A text that came from a station and begins with = + - @ (or a tab or carriage
// return) is what a spreadsheet would run as a formula: it is written with a ' in front, so it
// reads as the text it is. Numbers the server writes itself are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testserver/store/database.h"
#include "testserver/store/stored_runs.h"
#include "testserver/web/view_index.h"
#include "testserver/web/web_routes.h"

namespace tktest {

// One field of text from outside, quoted and neutralised as above.
std::string CsvField(const std::string& text);
// The runs, one line each after a header line: id, time, bench, serial, verdict, station
// address, station, duration in seconds (empty when not known), failing rows (joined by "; ").
std::string RunsCsv(const std::vector<ListedRun>& runs);
// The measurements, one line each after a header line.
std::string MeasurementsCsv(const std::vector<StoredMeasurement>& measurements);
// The header line of MeasurementsCsv, and one of its lines.
extern const char kMeasurementsCsvHeader[];
void AppendMeasurementCsvLine(const StoredMeasurement& m, std::string* out);

// The measurements of a period that pass a run filter, as MeasurementsCsv writes them (in id
// order), made a piece at a time while they are sent: memory stays bounded whatever the
// period holds, and the store's lock is held for one chunk at a time.
//
// The store reads each day, bench and station peer as a strand of its own, in id order by an
// index (MeasurementStrand), with the filter's bench, station and serial end in the query; the
// strands are merged by id here. A station address stands for its peers: the address itself,
// and the address with a port ("10.0.0.7:50000", "[::1]:50000"), each found by the store.
// What the query cannot say exactly (a peer that only looks like one with a port, a serial
// beyond 2^63 - 1) and the verdict, which the run index knows, are judged here, row by row.
class MeasurementsCsvStream {
 public:
  // chunk_rows: at most this many rows read at a time over all strands (at least one each).
  MeasurementsCsvStream(Database* db, RunIndex* index, int64_t from_day, int64_t to_day,
                        OverviewFilter filter, int chunk_rows);
  // Finds the strands and reads the first chunk of each. False when the store failed, or the
  // period holds more strands than kMaxStrands (*too_many).
  bool Open(bool* too_many);
  // The header line first, then about kPieceBytes of lines a call.
  BodyPiece Next(std::string* out);

  static constexpr size_t kPieceBytes = 64 * 1024;
  static constexpr size_t kMaxStrands = 100000;

 private:
  struct Strand {
    MeasurementStrand key;
    std::vector<StoredMeasurement> rows;
    size_t at = 0;
    int64_t last_id = 0;
    bool read_all = false;
  };
  bool Fill(Strand* strand);
  bool Keep(const StoredMeasurement& m) const;

  Database* db_;
  RunIndex* index_;
  int64_t from_day_, to_day_;
  OverviewFilter filter_;
  int chunk_rows_;
  int per_strand_ = 1;
  bool header_sent_ = false;
  std::vector<Strand> strands_;
  // The strands with rows left, by the id of the next row (smallest first).
  std::vector<std::pair<int64_t, size_t>> heap_;
};

}  // namespace tktest
