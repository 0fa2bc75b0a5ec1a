// The web view's pages and their JSON twins (docs/web-view.md), made from the figures of the
// run index (overview) and from the database (one device, one run). Every text that came from a
// station or a device is escaped (html_text.h); the JSON is ASCII with <, > and & written as \u
// escapes, so it is safe inside any page too.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testserver/store/database.h"
#include "testserver/web/view_index.h"
#include "testserver/web/web_routes.h"

namespace tktest {

struct DeviceHandedOut {
  HandedOutValue value;
  bool this_device = false;  // the device's own serial, or the MAC its "Ethernet MAC" row shows
  bool reached = false;      // seen on this or another device
};

// One page of a device's runs: newest first, kDeviceRunsPerPage of them, each with its first
// kDeviceRowsShown lines (report.line_count says how many it has) and its verdict from the run
// index; a line's name and details are cut on the page (kShownNameBytes, kShownDetailsBytes)
// with a link to the whole record (the run's page), so that a page's size is bounded whatever
// the stations sent.
struct DeviceFigures {
  uint64_t serial = 0;
  int page = 1;  // from 1
  int pages = 1;
  int64_t runs_total = 0;
  std::vector<StoredReport> runs;    // this page's, newest first
  std::vector<RunVerdict> verdicts;  // of each of runs
  bool more_runs = false;            // older runs on later pages
  std::vector<StoredCalSet> cal_sets;
  std::vector<DeviceHandedOut> serials;  // handed out in the device's sessions
  std::vector<DeviceHandedOut> macs;
};

// One run's whole record, its rows kRunRowsPerPage to a page, every text in full.
struct RunFigures {
  StoredReport report;  // this page's lines; report.line_count all of them
  RunVerdict verdict;
  int page = 1;
  int pages = 1;
  int64_t first_row = 0;  // the index (from 0) of report.lines[0] among all its lines
};

constexpr int kDeviceRunsPerPage = 25;
constexpr int kDeviceRowsShown = 50;
constexpr size_t kShownNameBytes = 60;
constexpr size_t kShownDetailsBytes = 160;
constexpr int kRunRowsPerPage = 500;
constexpr int kMaxDeviceCalSets = 20;
constexpr int kMaxDeviceValues = 200;  // serials, and MACs, handed out in its sessions
constexpr int kMaxPage = 100000;       // a page number beyond it is refused

// Page `page` (from 1) of a device. False when the database failed; a page beyond the last
// has no runs (and pages says how many there are).
bool LoadDevice(Database* db, RunIndex* index, uint64_t serial, int page, DeviceFigures* device);
// Page `page` of a run's record. False when the database failed; *found false when there is
// no such run.
bool LoadRun(Database* db, RunIndex* index, int64_t id, int page, RunFigures* run, bool* found);

// The query of the overview shown (its period and filters, and page when given), URL-encoded,
// for links to the same runs (the next page, the CSV).
std::string OverviewQuery(const OverviewFigures& figures, std::optional<int> page);
// "45 s", "2 min 5 s", "1 h 3 min"; a dash when not known (negative).
std::string DurationText(int64_t seconds);

// top_html: what comes first, under the title (overview_top.h). The page reloads itself.
std::string OverviewHtml(const OverviewFigures& figures, const std::string& top_html = "");

std::string OverviewJson(const OverviewFigures& figures);
std::string DeviceHtml(const DeviceFigures& device);
std::string DeviceJson(const DeviceFigures& device);
// A whole page of the view around body (title and body are HTML already), with its link to the
// same figures as JSON.
std::string PageHtml(const std::string& title, const std::string& body,
                     const std::string& json_path);
// JSON as every answer writes it: ASCII, bytes that are not UTF-8 replaced, < > & escaped.
std::string DumpedJson(const nlohmann::json& j);

std::string RunHtml(const RunFigures& run);
std::string RunJson(const RunFigures& run);
// A short page for an error (status and plain message written by the server, not a station).
std::string ErrorHtml(int status, const std::string& message);
// An error as every page answers it: {"error": "..."} under /api/, ErrorHtml elsewhere.
WebResponse ViewError(const WebRequest& request, int status, const std::string& message);

}  // namespace tktest
