#include "panel/panel_page.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace panel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A text field, or "" when it is missing or not text.
std::string Text(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string NumberText(const Json& j) {
  if (j.is_number_integer()) return std::to_string(j.get<long long>());
  if (j.is_number_unsigned()) return std::to_string(j.get<unsigned long long>());
  if (j.is_number_float()) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", j.get<double>());
    return text;
  }
  return "";
}

const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em;background:#fff;color:#111}"
    "#verdict{font-size:12vw;font-weight:bold;text-align:center;padding:.2em;color:#fff}"
    ".passed{background:#1b7f2a}.failed{background:#b3121b}.running{background:#1f4e9c}"
    ".aborted{background:#8a5a00}.none{background:#666}"
    "#status{font-size:3vw;text-align:center}progress{width:100%;height:3em}"
    "table{border-collapse:collapse;width:100%;font-size:2.2vw}"
    "td,th{border:1px solid #999;padding:.3em;text-align:left;vertical-align:top}"
    "#device{font-size:1.6vw;color:#333;text-align:center}";

std::string Head(int refresh_s) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"" +
         std::to_string(refresh_s) + "\"><title>Station panel</title><style>" + kStyle +
         "</style></head><body>\n";
}

std::string Verdict(const char* css, const std::string& text) {
  return std::string("<div id=\"verdict\" class=\"") + css + "\">" + EscapeHtml(text) + "</div>\n";
}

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

std::string RunningPart(const Json& rows) {
  int done = 0;
  std::string running;
  int running_at = -1;
  const int count = static_cast<int>(rows.size());
  for (int i = 0; i < count; ++i) {
    const std::string status = Text(rows[i], "status");
    if (status == "Running") {
      running = Text(rows[i], "name");
      running_at = i;
    } else if (status != "-" && !status.empty()) {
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
  return html;
}

std::string FailingRows(const Json& rows) {
  std::string body;
  int failing = 0;
  for (const Json& row : rows) {
    const std::string status = Text(row, "status");
    if (status == "Passed" || status == "-" || status == "Skipped" || status.empty()) continue;
    ++failing;
    body += "<tr class=\"failing-row\"><td>" + EscapeHtml(Text(row, "name")) + "</td><td>" +
            EscapeHtml(status) + "</td><td>" + EscapeHtml(Text(row, "message")) + "</td><td>" +
            EscapeHtml(Text(row, "explanation")) + "</td></tr>\n";
  }
  if (failing == 0) return "";
  return "<table id=\"failing\"><tr><th>Row</th><th>Result</th><th>Details</th>"
         "<th>What to do</th></tr>\n" +
         body + "</table>\n";
}

}  // namespace

std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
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
        if (c < 0x20 || c == 0x7F) {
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

std::string NewestRecordFile(const std::string& dir, std::string* problem) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) {
    *problem = "cannot read the record directory " + dir + ": " + ec.message() +
               " (set TKTEST_RECORD_DIR or --dir to the station's record directory)";
    return "";
  }
  std::string best;
  fs::file_time_type best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!EndsWith(name, ".json") && !EndsWith(name, ".running")) continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const fs::file_time_type t = it->last_write_time(file_ec);
    if (file_ec) continue;
    if (best.empty() || t > best_time || (t == best_time && name > best)) {
      best = name;
      best_time = t;
    }
  }
  if (best.empty()) {
    *problem = "no run record in " + dir + " yet: start a run on this station";
    return "";
  }
  return (fs::path(dir) / fs::path(best)).string();
}

bool ReadRecordFile(const std::string& path, std::string* text, std::string* problem) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fs::path(path), ec);
  if (ec) {
    *problem = "cannot read " + path + ": " + ec.message();
    return false;
  }
  if (size > kPanelRecordMaxBytes) {
    *problem = path + " is larger than a run record can be";
    return false;
  }
  std::ifstream in(fs::path(path), std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  if (!in && !in.eof()) {
    *problem = "cannot read " + path;
    return false;
  }
  *text = contents.str();
  return true;
}

std::string PanelPage(const std::string& record_text, const std::string& file_name,
                      const std::string& problem, int refresh_s) {
  std::string html = Head(refresh_s);
  Json record = record_text.empty() ? Json() : Json::parse(record_text, nullptr, false);
  if (!record.is_object() || Text(record, "schema") != "z5-run-record") {
    html += Verdict("none", "NO RUN");
    std::string why = problem;
    if (why.empty()) why = file_name + " is not a run record";
    html += "<p id=\"status\">" + EscapeHtml(why) + "</p>\n";
    return html + "</body></html>\n";
  }
  const Json rows = record.value("rows", Json::array());
  const Json& row_list = rows.is_array() ? rows : Json::array();
  const std::string verdict = Text(record, "verdict");
  if (verdict == "Running") {
    html += Verdict("running", "RUNNING");
    html += RunningPart(row_list);
  } else if (verdict == "Passed") {
    html += Verdict("passed", "PASSED");
  } else if (verdict == "Aborted") {
    html += Verdict("aborted", "ABORTED");
  } else {
    html += Verdict("failed", "FAILED");
  }
  html += FailingRows(row_list);
  html += DeviceLine(record, file_name);
  return html + "</body></html>\n";
}

std::string PanelPageForDirectory(const std::string& dir, int refresh_s) {
  std::string problem;
  const std::string path = NewestRecordFile(dir, &problem);
  std::string text;
  if (!path.empty() && !ReadRecordFile(path, &text, &problem)) text.clear();
  const std::string name = path.empty() ? "" : fs::path(path).filename().string();
  return PanelPage(text, name, problem, refresh_s);
}

}  // namespace panel
