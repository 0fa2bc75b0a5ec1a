// The operator's panel: one station's run as a page readable from across the bench, made from
// the station's record directory (TKTEST_RECORD_DIR). While a run goes the station keeps its
// record so far as "<run id>.running"; a finished run is "<serial>_<start>_<run id>.json".
// Both are written to a temporary name and renamed, so a file found here is whole.
//
// The page shows the newest of those files: while running, the running row and how many rows
// are done; once finished, PASSED or FAILED in large letters with every row that did not pass,
// its message and, when the record gives one, its explanation. It refreshes itself with a meta
// refresh (no script, so the page can keep a strict content policy). Every text from the
// record is escaped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace panel {

constexpr std::uintmax_t kPanelRecordMaxBytes = 8u << 20;
// The newest record version this panel reads; a record without one is of version 1.
constexpr int kRunRecordSchemaVersion = 1;

// The newest record file of dir (latest change, then greatest name) as a path; empty with
// *problem set (saying what to do) when there is none or the directory cannot be read, and
// *none_yet true when the directory was read and holds no record yet.
std::string NewestRecordFile(const std::string& dir, std::string* problem,
                             bool* none_yet = nullptr);

enum class ReadResult { kRead, kGone, kFailed };

// Reads path whole (at most kPanelRecordMaxBytes) into *text. kGone when the file is no longer
// there (removed, or being removed, as a run's progress file is once its record is written);
// otherwise kFailed with *problem set. On Windows the file is opened sharing read, write and
// delete, so that the station can replace or remove it meanwhile.
ReadResult ReadRecordFile(const std::string& path, std::string* text, std::string* problem);

// A run whose progress has not changed for this long may have been cut short: the page says so.
constexpr long long kPanelQuietWarningS = 600;

// The page of a record's text (from file_name), or of a problem when text is empty (a file
// that is not a whole record, of an unknown version or verdict is shown as the problem it is,
// never as a verdict); refresh_s is how often the page reloads itself, quiet_s how long ago
// the file last changed (-1: unknown).
std::string PanelPage(const std::string& record_text, const std::string& file_name,
                      const std::string& problem, int refresh_s, long long quiet_s = -1);

// The whole answer for the directory: newest record read and shown; "NO RUN YET" when the
// directory holds none.
std::string PanelPageForDirectory(const std::string& dir, int refresh_s);

// Paths are UTF-8 text here, on Windows too (where the system's own narrow text is a code
// page): a path of such text, and the text of a path.
std::filesystem::path PathOf(const std::string& utf8);
std::string TextOf(const std::filesystem::path& path);

// Text safe in HTML content and attributes: & < > " ' as references, control bytes as \xNN.
std::string EscapeHtml(const std::string& text);

}  // namespace panel
