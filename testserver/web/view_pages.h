// The web view's pages and their JSON twins (docs/web-view.md), made from the figures of the
// run index (overview) and from the database (one device). Every text that came from a station
// or a device is escaped (html_text.h); the JSON is ASCII with <, > and & written as \u escapes,
// so it is safe inside any page too.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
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

struct DeviceFigures {
  uint64_t serial = 0;
  std::vector<StoredReport> runs;  // newest first
  bool more_runs = false;          // older runs left out (kMaxDeviceRuns)
  std::vector<StoredCalSet> cal_sets;
  std::vector<DeviceHandedOut> serials;  // handed out in the device's sessions
  std::vector<DeviceHandedOut> macs;
};

constexpr int kMaxDeviceRuns = 200;
constexpr int kMaxDeviceCalSets = 20;
constexpr int kMaxDeviceValues = 200;  // serials, and MACs, handed out in its sessions

// False when the database failed.
bool LoadDevice(Database* db, RunIndex* index, uint64_t serial, DeviceFigures* device);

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

// A short page for an error (status and plain message written by the server, not a station).
std::string ErrorHtml(int status, const std::string& message);
// An error as every page answers it: {"error": "..."} under /api/, ErrorHtml elsewhere.
WebResponse ViewError(const WebRequest& request, int status, const std::string& message);

}  // namespace tktest
