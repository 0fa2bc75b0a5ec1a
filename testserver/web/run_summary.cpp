/*
 * Reads meaning out of a run's summary lines, keeping no state between calls. ParseSummaryLine
 * cuts a line into name, status and details, and the functions that judge a run, pick its bench or
 * find its MAC build on those parts. They check well_formed before trusting a name or status,
 * since a malformed line leaves both empty.
 */
#include "testserver/web/run_summary.h"

#include <cctype>

#include "testserver/wire/protocol.h"

namespace tktest {
namespace {

constexpr std::string_view kSeparator = " : ";

// Six hex pairs with one separator (':' or '.') between them, starting at text[0].
std::optional<uint64_t> MacAt(std::string_view text) {
  // Six pairs and five separators make 17 characters. Checking this first keeps every index below
  // in range, the last being 5 * 3 + 1 = 16.
  if (text.size() < 17) return std::nullopt;
  const char separator = text[2];
  if (separator != ':' && separator != '.') return std::nullopt;
  uint64_t mac = 0;
  for (int i = 0; i < 6; ++i) {
    const int high = HexDigitValue(text[i * 3]);
    const int low = HexDigitValue(text[i * 3 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Each separator must equal the first, so a mix of ':' and '.' is no MAC. The last pair is
    // exempt: what follows it may be the end of the text.
    if (i < 5 && text[i * 3 + 2] != separator) return std::nullopt;
    // The first pair ends up highest: 02 then 5A gives 0x025A.
    mac = (mac << 8) | static_cast<uint64_t>(high * 16 + low);
  }
  return mac;
}

}  // namespace

const char* BenchName(Bench bench) {
  switch (bench) {
    case Bench::kCalibration:
      return "calibration";
    case Bench::kFinal:
      return "final";
    case Bench::kQuick:
      return "quick";
  }
  return "unknown";
}

SummaryLineParts ParseSummaryLine(std::string_view line) {
  SummaryLineParts parts;
  // Only the first two separators cut the line, so details may hold " : " itself. With fewer than
  // two, as in "a : b", the whole line goes to details.
  const size_t first = line.find(kSeparator);
  const size_t second =
      first == std::string_view::npos ? first : line.find(kSeparator, first + kSeparator.size());
  if (second == std::string_view::npos) {
    parts.details = std::string(line);
    return parts;
  }
  parts.name = std::string(line.substr(0, first));
  parts.status =
      std::string(line.substr(first + kSeparator.size(), second - first - kSeparator.size()));
  parts.details = std::string(line.substr(second + kSeparator.size()));
  parts.well_formed = true;
  return parts;
}

bool RowFailed(const SummaryLineParts& row) { return !row.well_formed || row.status != "Passed"; }

bool RunPassed(const std::vector<std::string>& lines) {
  // Without this an empty report would fall through the loop and count as passed.
  if (lines.empty()) return false;
  for (const std::string& line : lines) {
    if (RowFailed(ParseSummaryLine(line))) return false;
  }
  return true;
}

bool RunAborted(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const SummaryLineParts row = ParseSummaryLine(line);
    if (row.well_formed && row.status == "Aborted") return true;
  }
  return false;
}

const char* VerdictName(bool passed, bool aborted) {
  return aborted ? "Aborted" : passed ? "Passed" : "Failed";
}

Bench BenchOfRun(const std::string& kind, const std::string& station,
                 const std::vector<std::string>& lines) {
  // The record's program is tested before the kind, because a record can carry the kind "test" and
  // still come from another bench. The rows decide last, by name alone, so a failed row counts
  // too.
  if (station == "run record of tktest_cal") return Bench::kCalibration;
  if (station == "run record of tktest_final") return Bench::kFinal;
  if (station == "run record of tktest_quick") return Bench::kQuick;
  if (kind == "test") return Bench::kCalibration;
  for (const std::string& line : lines) {
    const SummaryLineParts row = ParseSummaryLine(line);
    if (row.well_formed &&
        (row.name == "Connect to TKTest Server" || row.name == "Load web pages")) {
      return Bench::kFinal;
    }
  }
  return Bench::kQuick;
}

std::optional<uint64_t> MacOfRun(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const SummaryLineParts row = ParseSummaryLine(line);
    if (!row.well_formed || row.name != "Ethernet MAC") continue;
    const std::string_view details = row.details;
    // The MAC may follow other text, so each offset is tried: in "MAC Written: 02.5A.35.00.20.01"
    // it starts at 13. Writing the bound as i + 17 avoids an unsigned wrap when details is shorter
    // than 17. A row without a MAC doesn't end the search; later rows are still read.
    for (size_t i = 0; i + 17 <= details.size(); ++i) {
      if (std::optional<uint64_t> mac = MacAt(details.substr(i))) return mac;
    }
  }
  return std::nullopt;
}

}  // namespace tktest
