/*
 * Turns a record directory into one finished HTML page, showing either a run or the reason there
 * is none to show. PanelPageForDirectory drives it: NewestRecordFile picks a file, ReadRecordFile
 * loads it within the size limit, and PanelPage parses the text and renders it. Nothing is kept
 * between calls, so each page reflects the directory as it is then. Failures travel as sentences
 * in *problem and end up on the page for the operator. A file that vanishes between the listing
 * and the opening makes the driver list the directory again.
 */
#include "panel/panel_page.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace panel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The size test must come first: with a text shorter than tail the subtraction would wrap round,
// and compare would throw on the huge position.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A text field, or "" when it is missing or not text.
std::string Text(const Json& j, const char* key) {
  // A row or a program entry can be any JSON value, so a bare number or null gives "" here.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives "" for anything that is not a number; DeviceLine therefore tests is_number() before it
// adds the text.
std::string NumberText(const Json& j) {
  if (j.is_number_integer()) return std::to_string(j.get<long long>());
  if (j.is_number_unsigned()) return std::to_string(j.get<unsigned long long>());
  if (j.is_number_float()) {
    // %g keeps six significant digits: 12.3456789 becomes 12.3457. 32 bytes hold the longest such
    // text, exponent included.
    char text[32];
    std::snprintf(text, sizeof text, "%g", j.get<double>());
    return text;
  }
  return "";
}

// The class names must match the css argument given to Verdict, and the ids those written by the
// functions below. The style is put inline in the page because the server's content policy allows
// inline styles and no style sheet from elsewhere. Sizes in vw grow with the window's width.
const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em;background:#fff;color:#111}"
    "#verdict{font-size:12vw;font-weight:bold;text-align:center;padding:.2em;color:#fff}"
    ".passed{background:#1b7f2a}.failed{background:#b3121b}.running{background:#1f4e9c}"
    ".aborted{background:#8a5a00}.none{background:#666}"
    "#status{font-size:3vw;text-align:center}progress{width:100%;height:3em}"
    "table{border-collapse:collapse;width:100%;font-size:2.2vw}"
    "td,th{border:1px solid #999;padding:.3em;text-align:left;vertical-align:top}"
    "#device{font-size:1.6vw;color:#333;text-align:center}";

// Leaves body and html open: whoever starts a page with it must append the closing tags.
std::string Head(int refresh_s) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"" +
         std::to_string(refresh_s) + "\"><title>Station panel</title><style>" + kStyle +
         "</style></head><body>\n";
}

// css goes into the attribute as it is, so pass a fixed class name from kStyle; only text is
// escaped.
std::string Verdict(const char* css, const std::string& text) {
  return std::string("<div id=\"verdict\" class=\"") + css + "\">" + EscapeHtml(text) + "</div>\n";
}

// Needs record to be a JSON object, since value() throws on other types; PanelPage has checked
// that by then. A part that is absent or of the wrong type is left out, except the serial, which
// then reads "unknown". The duration is dropped when it is null. Numbers go in unescaped because
// NumberText yields only number characters.
std::string DeviceLine(const Json& record, const std::string& file_name) {
  std::string line;
  const Json& device = record.value("device", Json::object());
  const Json serial = device.is_object() ? device.value("serial", Json()) : Json();
  line += "Serial " + (serial.is_number() ? NumberText(serial) : std::string("unknown"));
  const Json& program = record.value("program", Json::object());
  const std::string title = Text(program, "title");
  if (!title.empty()) line += " &middot; " + EscapeHtml(title);
  const std::string start = Text(record, "start");
  if (!start.empty()) line += " &middot; started " + EscapeHtml(start);
  const Json duration = record.value("duration_s", Json());
  if (duration.is_number()) line += " &middot; " + NumberText(duration) + " s";
  return "<p id=\"device\">" + line + " &middot; " + EscapeHtml(file_name) + "</p>\n";
}

// Works from the row states alone: Passed, Passed, Running, -, - gives "Row 3 of 5" and a bar at 2
// of 5.
std::string RunningPart(const Json& rows, long long quiet_s) {
  int done = 0;
  std::string running;
  // -1 stands for no running row; if several rows say Running, the last one is shown.
  int running_at = -1;
  const int count = static_cast<int>(rows.size());
  for (int i = 0; i < count; ++i) {
    const std::string status = Text(rows[i], "status");
    if (status == "Running") {
      running = Text(rows[i], "name");
      running_at = i;
    } else if (status != "-" && !status.empty()) {
      // Any other state counts as done, a failure or a skipped row included, so the bar measures
      // progress and not success.
      ++done;
    }
  }
  std::string html = "<p id=\"status\">";
  if (running_at >= 0) {
    html += "Row " + std::to_string(running_at + 1) + " of " + std::to_string(count) + ": " +
            "<span id=\"running-row\">" + EscapeHtml(running) + "</span>";
  } else {
    html += "Starting";
  }
  html += "</p>\n<progress id=\"progress\" value=\"" + std::to_string(done) + "\" max=\"" +
          std::to_string(count) + "\">" + std::to_string(done) + " of " + std::to_string(count) +
          "</progress>\n";
  // An unknown age (-1) is below the threshold and brings no warning. The minutes are rounded
  // down: 660 s up to 719 s both read 11 min.
  if (quiet_s >= kPanelQuietWarningS) {
    html += "<p id=\"quiet\">No change for " + std::to_string(quiet_s / 60) +
            " min: if the station's program no longer runs, this run was cut short (the program "
            "was killed or the power went) and left no record; test the board again.</p>\n";
  }
  return html;
}

// Lists the states that are no failure and shows all others, so a state word unknown to the panel
// appears in the table instead of being hidden.
std::string FailingRows(const Json& rows) {
  std::string body;
  int failing = 0;
  for (const Json& row : rows) {
    const std::string status = Text(row, "status");
    // The running row has not failed (yet); the rows after it have not run.
    if (status == "Passed" || status == "-" || status == "Skipped" || status == "Running" ||
        status.empty())
      continue;
    ++failing;
    body += "<tr class=\"failing-row\"><td>" + EscapeHtml(Text(row, "name")) + "</td><td>" +
            EscapeHtml(status) + "</td><td>" + EscapeHtml(Text(row, "message")) + "</td><td>" +
            EscapeHtml(Text(row, "explanation")) + "</td></tr>\n";
  }
  // Without a failing row the table is left out altogether, heading included.
  if (failing == 0) return "";
  return "<table id=\"failing\"><tr><th>Row</th><th>Result</th><th>Details</th>"
         "<th>What to do</th></tr>\n" +
         body + "</table>\n";
}

}  // namespace

// Handing the bytes over as char8_t tells the path that they are UTF-8; a plain char string would
// be read in the system's narrow encoding.
std::filesystem::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The reverse of PathOf, so a name taken from a listing can be joined to the directory again
// without change.
std::string TextOf(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // c must be unsigned: where char is signed, the bytes of a UTF-8 letter would be negative, pass
  // the c < 0x20 test below and come out as hex.
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Tab and newline fall in this range too: a newline is shown as \x0A.
        if (c < 0x20 || c == 0x7F) {
          // Four characters and the terminating null are written.
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Works in two passes, because a progress file can be listed before the finished record that makes
// it obsolete: the first pass gathers the candidates and the finished run ids, the second picks
// the newest.
std::string NewestRecordFile(const std::string& dir, std::string* problem, bool* none_yet) {
  if (none_yet != nullptr) *none_yet = false;
  std::error_code ec;
  fs::directory_iterator it(PathOf(dir), ec);
  if (ec) {
    // A second error code separates a directory known to be absent from one whose existence could
    // not be determined; the latter gets the advice about read access.
    std::error_code exists_ec;
    if (!fs::exists(PathOf(dir), exists_ec) && !exists_ec) {
      *problem = "the record directory " + dir +
                 " does not exist (yet): the station makes it at its first run; if the "
                 "station writes elsewhere, start the panel with --dir or TKTEST_RECORD_DIR "
                 "set as for the station";
    } else {
      *problem = "cannot read the record directory " + dir + ": " + ec.message() +
                 " (give the panel's user read access to it, or start the panel with --dir "
                 "or TKTEST_RECORD_DIR set as for the station)";
    }
    return "";
  }
  struct Candidate {
    std::string name;
    fs::file_time_type time;
    bool running;
  };
  std::vector<Candidate> candidates;
  std::set<std::string> finished;  // run ids of the finished records
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = TextOf(it->path().filename());
    const bool running = EndsWith(name, ".running");
    // Both endings must be the last part of the name, so a temporary "x.running.tmp" is passed
    // over.
    if (!EndsWith(name, ".json") && !running) continue;
    // Kept apart from ec so that a file removed since it was listed is only skipped, while an
    // error of the listing itself still fails the whole call.
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const fs::file_time_type t = it->last_write_time(file_ec);
    if (file_ec) continue;
    candidates.push_back({name, t, running});
    const size_t underscore = name.rfind('_');
    if (!running && underscore != std::string::npos) {
      // The run id lies between the last underscore and the 5 characters of ".json". In
      // "470012346_20261219T100000Z_00000000000000aa.json" the size is 48 and the underscore is at
      // 26, so 48 - 26 - 1 - 5 = 16 characters are taken. The count cannot wrap, as ".json" itself
      // holds no underscore.
      finished.insert(name.substr(underscore + 1, name.size() - underscore - 1 - 5));
    }
  }
  // A run's progress file beside its own record is over (the station removes it right after).
  // Times may be whole seconds (Windows): of two files changed in the same second, a progress
  // file is the newer, as the next run's first.
  std::string best;
  // This start value is the clock's epoch, which need not be earlier than a file's time; hence the
  // first candidate is taken on best.empty() and not by comparison.
  fs::file_time_type best_time{};
  bool best_running = false;
  for (const Candidate& c : candidates) {
    // 8 is the length of ".running"; what precedes it is the run id, as gathered in finished.
    if (c.running && finished.count(c.name.substr(0, c.name.size() - 8)) != 0) continue;
    // Compared in this order: time, then running (true is greater than false), then name. The name
    // makes the choice independent of the order of the listing.
    const auto key = std::make_tuple(c.time, c.running, c.name);
    if (best.empty() || key > std::make_tuple(best_time, best_running, best)) {
      best = c.name;
      best_time = c.time;
      best_running = c.running;
    }
  }
  // An error during the loop ends it early with only part of the names seen. The newest may be
  // among the rest, so no file is chosen.
  if (ec) {
    *problem = "cannot read the record directory " + dir + ": " + ec.message();
    return "";
  }
  if (best.empty()) {
    *problem =
        "No run on this station yet: start a run on this station and it shows here (the "
        "panel reads the records in " +
        dir + ")";
    // Set only here, after a complete listing, which lets the caller tell an idle station from a
    // directory it cannot read.
    if (none_yet != nullptr) *none_yet = true;
    return "";
  }
  return TextOf(PathOf(dir) / PathOf(best));
}

// *text holds the file's content only on kRead and is empty otherwise. *problem is filled for
// kGone as well, since PanelPageForDirectory shows it when its attempts run out.
ReadResult ReadRecordFile(const std::string& path, std::string* text, std::string* problem) {
  text->clear();
#ifdef _WIN32
  // Every sharing mode, delete included, so that the station can remove the file while it is
  // read here (and a rename over it waits only as long as this read).
  const HANDLE file = CreateFileW(PathOf(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Fetched before the message is built, as later system calls may overwrite it.
    const DWORD err = GetLastError();
    // A file being removed (delete pending) cannot be opened: it is as good as gone.
    const bool gone = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
                      err == ERROR_ACCESS_DENIED || err == ERROR_DELETE_PENDING;
    *problem = "cannot open " + path + " (Windows error " + std::to_string(err) + ")";
    return gone ? ReadResult::kGone : ReadResult::kFailed;
  }
  LARGE_INTEGER size{};
  ReadResult result = ReadResult::kRead;
  if (!GetFileSizeEx(file, &size)) {
    *problem = "cannot read " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
    result = ReadResult::kFailed;
  } else if (static_cast<std::uintmax_t>(size.QuadPart) > kPanelRecordMaxBytes) {
    *problem = path + " is larger than a run record can be: move it out of the record directory";
    result = ReadResult::kFailed;
  } else {
    // The size limit checked above also keeps the length within a DWORD for the read below.
    text->resize(static_cast<size_t>(size.QuadPart));
    size_t got = 0;
    // A read may deliver less than asked, so it goes on until the buffer is full or the file ends.
    while (got < text->size()) {
      DWORD n = 0;
      if (!::ReadFile(file, &(*text)[got], static_cast<DWORD>(text->size() - got), &n, nullptr)) {
        *problem =
            "cannot read " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
        result = ReadResult::kFailed;
        break;
      }
      if (n == 0) break;
      got += n;
    }
    // Drops the unfilled end of the buffer if the file became shorter after its size was taken.
    text->resize(got);
  }
  CloseHandle(file);
  // Half a file must not reach the parser as if it were the record.
  if (result != ReadResult::kRead) text->clear();
  return result;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    *problem = "cannot open " + path + ": " + std::strerror(err);
    return err == ENOENT ? ReadResult::kGone : ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kRead;
  struct stat info {};
  // The check is made on the open descriptor, so it concerns the very file that is read, even if
  // another has since been renamed over the path.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *problem = path + " is not a file";
    result = ReadResult::kFailed;
  } else if (static_cast<std::uintmax_t>(info.st_size) > kPanelRecordMaxBytes) {
    *problem = path + " is larger than a run record can be: move it out of the record directory";
    result = ReadResult::kFailed;
  } else {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A signal interrupted the read before any data came; nothing is lost by repeating it.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *problem = "cannot read " + path + ": " + std::strerror(errno);
        result = ReadResult::kFailed;
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<size_t>(n));
      // Checked again on what was read, since the file may have grown after fstat; the text can
      // exceed the limit by at most one buffer before this stops it.
      if (text->size() > kPanelRecordMaxBytes) {
        *problem =
            path + " is larger than a run record can be: move it out of the record directory";
        result = ReadResult::kFailed;
        break;
      }
    }
  }
  ::close(fd);
  if (result != ReadResult::kRead) text->clear();
  return result;
#endif
}

// The tests below run from the outermost to the innermost: text present, valid JSON, an object of
// the right schema, a version this panel reads, a known verdict. Each relies on those before it,
// and the first that fails ends the page through trouble.
std::string PanelPage(const std::string& record_text, const std::string& file_name,
                      const std::string& problem, int refresh_s, long long quiet_s) {
  std::string html = Head(refresh_s);
  // Appends to the head already in html and returns the finished page. It may be used only while
  // no verdict has been added, or the page would carry two.
  const auto trouble = [&](const char* verdict, const std::string& why) {
    html += Verdict("none", verdict);
    html += "<p id=\"status\">" + EscapeHtml(why) + "</p>\n";
    return html + "</body></html>\n";
  };
  if (record_text.empty()) {
    // Empty text without a problem means that the file was read and holds nothing.
    if (problem.empty())
      return trouble("NO RECORD", file_name + " is empty: move it out of the record directory");
    return trouble("NO RECORD", problem);
  }
  Json record;
  try {
    record = Json::parse(record_text);
  } catch (const Json::exception& e) {
    return trouble("NO RECORD",
                   file_name + " is not a whole run record (" + e.what() +
                       "); the station writes only whole records, so it was cut short or "
                       "put there by hand: if a copy is still being made, wait, otherwise "
                       "move it out of the record directory");
  }
  // The type is tested before any value() call, which would throw on an array such as [1, 2].
  if (!record.is_object() || Text(record, "schema") != "z5-run-record") {
    return trouble("NO RECORD", file_name +
                                    " is not a run record (no \"schema\": \"z5-run-record\"): "
                                    "move it out of the record directory");
  }
  // A record without a version comes from a station older than the field; its rows read alike.
  const Json version = record.value("schema_version", Json(kRunRecordSchemaVersion));
  // The type test comes first because get<long long>() would throw on a version given as text.
  if (!version.is_number_integer() || version.get<long long>() < 1 ||
      version.get<long long>() > kRunRecordSchemaVersion) {
    return trouble("NO RECORD", file_name + " is a record of version " + version.dump() +
                                    ", newer than this panel reads (" +
                                    std::to_string(kRunRecordSchemaVersion) +
                                    "): use the tktest_panel of the station's release");
  }
  const Json rows = record.value("rows", Json::array());
  // Rows that are absent or no array count as an empty list. The conditional yields a temporary,
  // and the reference keeps it alive to the end of the function.
  const Json& row_list = rows.is_array() ? rows : Json::array();
  const std::string verdict = Text(record, "verdict");
  if (verdict == "Running") {
    html += Verdict("running", "RUNNING");
    html += RunningPart(row_list, quiet_s);
  } else if (verdict == "Passed") {
    html += Verdict("passed", "PASSED");
  } else if (verdict == "Aborted") {
    html += Verdict("aborted", "ABORTED");
  } else if (verdict == "Failed") {
    html += Verdict("failed", "FAILED");
  } else {
    // dump() shows the verdict in its JSON form: "Maybe" in quotes, and null when the field is
    // absent.
    return trouble("NO VERDICT", file_name + " gives no verdict this panel knows (\"verdict\": " +
                                     record.value("verdict", Json()).dump() +
                                     "): look at the station's console for the run's result");
  }
  // Added under each known verdict, so a row that failed early is visible while the run still goes
  // on.
  html += FailingRows(row_list);
  html += DeviceLine(record, file_name);
  return html + "</body></html>\n";
}

// Separate from PanelPage's "NO RECORD" so that a station that has simply not run yet does not
// look like a fault.
std::string NoRunPage(const std::string& problem, int refresh_s) {
  return Head(refresh_s) + Verdict("none", "NO RUN YET") + "<p id=\"status\">" +
         EscapeHtml(problem) + "</p>\n</body></html>\n";
}

std::string PanelPageForDirectory(const std::string& dir, int refresh_s) {
  // A run's progress file goes once its record is in place, so the newest file may be gone by
  // the time it is opened: then the directory is read again.
  std::string problem;
  // Only kGone leads to another round; the other outcomes return from within the loop. The limit
  // keeps a request from going on without end.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Removes the message of the attempt before, which would otherwise outlive the reason for it.
    problem.clear();
    bool none_yet = false;
    const std::string path = NewestRecordFile(dir, &problem, &none_yet);
    if (path.empty())
      return none_yet ? NoRunPage(problem, refresh_s) : PanelPage("", "", problem, refresh_s);
    std::string text;
    const ReadResult read = ReadRecordFile(path, &text, &problem);
    const std::string name = TextOf(PathOf(path).filename());
    if (read == ReadResult::kRead) {
      std::error_code ec;
      // Asked after the text is in hand: if the file has gone by now, the run is still shown, only
      // with its age unknown. A time in the future gives a negative age and so no warning either.
      const auto changed = fs::last_write_time(PathOf(path), ec);
      const long long quiet_s = ec ? -1
                                   : std::chrono::duration_cast<std::chrono::seconds>(
                                         fs::file_time_type::clock::now() - changed)
                                         .count();
      // The problem is passed empty, so that a file of no length is reported as empty.
      return PanelPage(text, name, "", refresh_s, quiet_s);
    }
    if (read == ReadResult::kFailed) return PanelPage("", name, problem, refresh_s);
  }
  // Reached only when the chosen file was gone five times in a row; problem still holds the last
  // failure to open.
  return PanelPage("", "", problem + " (the record directory changes faster than it can be read)",
                   refresh_s);
}

}  // namespace panel
