// Whole benches as real processes: see whole_bench.h.

#include "e2e/whole_bench.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;
constexpr const char* kBenchPassword = "BE4C4";
// Bounds only the wait for the station program. Starting the server and the simulator has its own
// 10 s limits in Run.
constexpr auto kProgramLimit = std::chrono::seconds(240);

// Strips spaces only; tabs and line ends stay. Text that is empty or all spaces gives "", which
// the npos test settles before the subtraction below.
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Drops every carriage return, not just those before a newline, so that ParseTable can match on
// '\n' alone and no field ends in a '\r', which Trim would keep.
std::string WithoutCr(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// Fills rows, row and verdict from r->output, which must already be free of carriage returns.
// Searching from the end makes the last table and the last verdict count when the output holds
// several. Where either is absent, its fields stay as they were.
void ParseTable(BenchResult* r) {
  const std::string heads = "\n-TEST-                      -RESULT-    -DETAILS-";
  size_t at = r->output.rfind(heads);
  if (at != std::string::npos) {
    // The heading text begins with a newline, so the search starts one past it and finds the end
    // of the heading line. Rows follow for as long as lines begin with a space; the first other
    // line ends the table.
    at = r->output.find('\n', at + 1);
    while (at != std::string::npos && at + 1 < r->output.size() && r->output[at + 1] == ' ') {
      // A last row without a newline gives npos here: substr then takes the rest of the output,
      // and at = end stops the loop.
      const size_t end = r->output.find('\n', at + 1);
      const std::string line = r->output.substr(at + 1, end - at - 1);
      BenchRow row;
      // Column 0 is the indent, 1 to 28 the name, 29 to 40 the result, and 41 onward the details.
      // The loop has checked that the indent is there, so substr(1) is valid even for a line of
      // one space; shorter lines leave the later fields unset.
      const std::string name = Trim(line.substr(1, 28));
      if (line.size() > 29) row.result = Trim(line.substr(29, 12));
      if (line.size() > 41) row.details = Trim(line.substr(41));
      // The list keeps the printed order and repeated names; the lookup by name keeps only the
      // last row of a name.
      r->rows.emplace_back(name, row);
      r->row[name] = row;
      at = end;
    }
  }
  const std::string overall = "\nOverall Result:";
  const size_t v = r->output.rfind(overall);
  if (v != std::string::npos) {
    const size_t end = r->output.find('\n', v + 1);
    r->verdict = Trim(r->output.substr(v + overall.size(), end - v - overall.size()));
  }
}

// A scenario with a slash is taken as a path as it stands; a bare name is looked up among the
// source tree's scenarios.
std::string ScenarioPath(const std::string& scenario) {
  if (scenario.find('/') != std::string::npos) return scenario;
  return std::string(Z5_SOURCE_DIR) + "/sim/scenarios/" + scenario + ".json";
}

// The value of key=VALUE in a readiness line.
std::string Field(const std::string& line, const std::string& key) {
  // The space in front keeps a key from matching the tail of a longer one, but it also means that
  // a key opening the line is not found.
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  // The 2 covers the space and the '='. In "z5sim ready usb=..." the match is at 11, so the value
  // starts at 11 + 3 + 2 = 16 and runs to the next space or the end of the line.
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

// Runs z5image once for each image and stops at the first that fails to start, exits nonzero or
// outlasts 20 s. The failure is recorded here, so a caller may ignore the result.
bool MakeBenchImages(const ScratchDir& dir) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"recovery", "-o", dir.File("Z5recovery_10100.bin"), "--version",
                                 "1.01"},
        std::vector<std::string>{"webpages", "-o", dir.File("PackedWebPages.bin"), "--size",
                                 "1000"}}) {
    Process image;
    ProcessOptions o;
    o.path = BinPath("z5image");
    o.args = args;
    std::string error;
    if (!image.Start(o, &error) || image.WaitForExit(Millis(20000)) != 0) {
      ADD_FAILURE() << "z5image " << args[0] << ": " << error << image.Stderr();
      return false;
    }
  }
  return true;
}

// Text for a failure message: one line for each row whose result is not exactly "Passed". With no
// rows at all it gives the same text as when all passed, so it does not show that a table was
// found.
std::string BenchResult::NotPassed() const {
  std::string text;
  for (const auto& [name, r] : rows) {
    if (r.result != "Passed") text += "\n  " + name + ": " + r.result + " " + r.details;
  }
  return text.empty() ? "(every row Passed)" : text;
}

WholeBench::WholeBench() { MakeBenchImages(dir_); }

WholeBench::~WholeBench() = default;

// Writes a changed copy into the scratch directory and returns its path, leaving the original
// alone. Each field replaces the whole top-level value of its key; nested objects are not merged.
std::string WholeBench::ScenarioWith(const std::string& scenario, const nlohmann::json& fields) {
  std::ifstream in(ScenarioPath(scenario));
  nlohmann::json s = nlohmann::json::parse(in, nullptr, false);
  EXPECT_FALSE(s.is_discarded()) << "cannot read the scenario " << scenario;
  for (const auto& [key, value] : fields.items()) s[key] = value;
  // Static, so the numbering runs on across benches in the same process.
  static int made = 0;
  const std::string name = "scenario." + std::to_string(++made) + ".json";
  EXPECT_TRUE(dir_.Write(name, s.dump(2)));
  return dir_.File(name);
}

// Starts the server, then the simulator, then the station program, since the station's settings
// come from the ports and addresses the first two print. A failed start or a missing readiness
// line is recorded as a test failure and ends the run early with an unfilled result.
BenchResult WholeBench::Run(const std::string& program, const std::string& scenario) {
  BenchResult result;
  const int n = ++runs_;
  std::string error;

  Process server;
  ProcessOptions so;
  so.path = BinPath("tktest_server");
  so.args = {"--listen", "127.0.0.1:0", "--db", DatabasePath()};
  so.env = {{"TKTEST_SERVER_PASSWORD", kBenchPassword}};
  if (!server.Start(so, &error)) {
    ADD_FAILURE() << "tktest_server: " << error;
    return result;
  }
  std::string line;
  if (!server.WaitForLine("tktest_server ready port=", Millis(10000), &line)) {
    ADD_FAILURE() << "tktest_server not ready: " << server.Stderr();
    return result;
  }
  // Everything after the prefix is taken as the port, so the number must end the line. The server
  // was given port 0, so only this line tells which one it got.
  const std::string server_port = line.substr(std::strlen("tktest_server ready port="));

  Process sim;
  ProcessOptions mo;
  mo.path = BinPath("z5sim");
  // Numbered by run, so that a simulator that writes nothing cannot leave an earlier run's state
  // to be read as this one's. The flash file below keeps one name for all runs of the bench.
  const std::string state_file = dir_.File("state." + std::to_string(n) + ".json");
  mo.args = {"--scenario",   ScenarioPath(scenario),
             "--usb",        "127.0.0.1:0",
             "--net-port",   "0",
             "--timing",     "fast",
             "--meter-link", dir_.File("meter"),
             "--state-out",  state_file,
             "--flash",      dir_.File("device.flash")};
  if (!sim.Start(mo, &error)) {
    ADD_FAILURE() << "z5sim: " << error;
    return result;
  }
  if (!sim.WaitForLine("z5sim ready ", Millis(10000), &line)) {
    ADD_FAILURE() << "z5sim not ready: " << sim.Stderr();
    return result;
  }
  const std::string usb = Field(line, "usb");
  const std::string eth = Field(line, "eth");
  const std::string wifi = Field(line, "wifi");
  std::ostringstream cfg;
  cfg << "SSID:Z5Bench\r\nPASS:z5bench-wifi\r\nWireless_IP:" << wifi.substr(0, wifi.rfind(':'))
      << "\r\nWireless_SubNet:255.0.0.0\r\nWireless_Gateway:127.0.0.1\r\nWireless_DHCP:0\r\n"
      << "Ethernet_IP:" << eth.substr(0, eth.rfind(':')) << "\r\nEthernet_DHCP:0\r\n";
  EXPECT_TRUE(dir_.Write("TKTestZ5.cfg", cfg.str()));

  Process station;
  ProcessOptions po;
  po.path = BinPath(program);
  po.working_dir = dir_.path();
  po.env = {{"TKM_USB_ENDPOINT", usb},
            {"TKM_TCP_PORT", eth.substr(eth.rfind(':') + 1)},
            {"TKTEST_SERVER", "127.0.0.1:" + server_port},
            {"TKTEST_SERVER_PASSWORD", kBenchPassword},
            {"TKTEST_METER_PORT", dir_.File("meter")}};
  // Settings inherited from the caller's shell would otherwise alter the run.
  po.unset_env = {"TKM_TIMEOUT_MS", "TKM_RECONNECT_MS", "TKTEST_SERVER_TIMEOUT_MS",
                  "TKTEST_EXIT_STATUS", "TKTEST_RECORD_DIR"};
  if (!station.Start(po, &error)) {
    ADD_FAILURE() << program << ": " << error;
    return result;
  }
  // The server's and the simulator's output is read meanwhile, so that neither blocks on a
  // full pipe.
  const auto deadline = std::chrono::steady_clock::now() + kProgramLimit;
  std::optional<int> status;
  // Each pass waits up to 50 ms for the exit, then drains the other two. The exit is tested before
  // the clock, so a program that ends just at the limit still counts as finished.
  while (!(status = station.WaitForExit(Millis(50))) &&
         std::chrono::steady_clock::now() < deadline) {
    server.Pump();
    sim.Pump();
  }
  if (!status) {
    ADD_FAILURE() << program << " still running after its time; output so far:\n"
                  << station.Stdout();
    station.Terminate();
  }
  // A program stopped at the limit reports -1, not the status Terminate gave; its output so far is
  // still parsed.
  result.status = status.value_or(-1);
  result.output = WithoutCr(station.Stdout());
  ParseTable(&result);
  // The simulator must have ended before its state file is read below, or the file could still be
  // incomplete.
  EXPECT_EQ(sim.Terminate(), 0) << "z5sim: " << sim.Stderr();
  EXPECT_EQ(server.Terminate(), 0) << "tktest_server: " << server.Stderr();
  std::ifstream state(state_file);
  result.state = nlohmann::json::parse(state, nullptr, false);
  if (result.state.is_discarded()) {
    ADD_FAILURE() << "z5sim wrote no readable final state";
    // An empty object lets callers look up keys, which a discarded value would not.
    result.state = nlohmann::json::object();
  }
  return result;
}

namespace {

// A read-only connection to one database file. If opening fails, the failure is recorded once and
// db_ stays null, after which Query returns no rows.
class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
      // SQLite usually hands back a handle even when opening fails, and it has to be closed.
      // Clearing it afterwards keeps the destructor from closing it twice.
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~Db() { sqlite3_close(db_); }
  // Rows of the query's columns as text; ? bound to the ids in order.
  std::vector<std::vector<std::string>> Query(const std::string& sql,
                                              const std::vector<int64_t>& ids = {}) {
    std::vector<std::vector<std::string>> rows;
    if (db_ == nullptr) return rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    // SQLite numbers its parameters from 1, so ids[0] goes to the first question mark.
    for (size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(s, static_cast<int>(i + 1), ids[i]);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const unsigned char* t = sqlite3_column_text(s, c);
        // The text is copied at once because SQLite's pointer lasts only until the next step. NULL
        // becomes "", the same as an empty text.
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(row);
    }
    // A statement left open would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(s);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

// Reads the whole database into plain vectors. Query returns complete rows, so the lines of a
// report and the points of a calibration set are fetched by further queries inside the loops,
// using the id from column 0.
ServerRecords ReadServerRecords(const std::string& path) {
  ServerRecords r;
  Db db(path);
  for (const auto& row : db.Query("SELECT value FROM serials ORDER BY time, value")) {
    r.serials.push_back(std::stoull(row[0]));
  }
  for (const auto& row : db.Query("SELECT value FROM macs ORDER BY time, value")) {
    r.macs.push_back(std::stoull(row[0]));
  }
  for (const auto& row : db.Query("SELECT id, kind, serial FROM reports ORDER BY id")) {
    ServerRecords::Report report;
    report.kind = row[1];
    // SQLite integers are signed 64-bit, so a serial with the top bit set comes back negative; the
    // cast restores it, as -1 becomes 18446744073709551615.
    report.serial = static_cast<uint64_t>(std::stoll(row[2]));
    for (const auto& l : db.Query("SELECT text FROM report_lines WHERE report = ? ORDER BY idx",
                                  {std::stoll(row[0])})) {
      report.lines.push_back(l[0]);
    }
    r.reports.push_back(report);
  }
  for (const auto& row : db.Query("SELECT id, serial FROM cal_sets ORDER BY id")) {
    ServerRecords::CalSet set;
    set.serial = static_cast<uint64_t>(std::stoll(row[1]));
    for (const auto& p :
         db.Query("SELECT name, value_text FROM cal_points WHERE cal_set = ? ORDER BY idx",
                  {std::stoll(row[0])})) {
      // Joined as name:value, with the value in its stored text form, so no digits are lost to a
      // conversion.
      set.points.push_back(p[0] + ":" + p[1]);
    }
    r.cal_sets.push_back(set);
  }
  return r;
}

// Returns copies in order of id; a serial without reports gives an empty vector.
std::vector<ServerRecords::Report> ServerRecords::ReportsOf(uint64_t serial) const {
  std::vector<Report> of;
  for (const Report& report : reports) {
    if (report.serial == serial) of.push_back(report);
  }
  return of;
}

std::vector<ServerRecords::CalSet> ServerRecords::CalSetsOf(uint64_t serial) const {
  std::vector<CalSet> of;
  for (const CalSet& set : cal_sets) {
    if (set.serial == serial) of.push_back(set);
  }
  return of;
}

}  // namespace z5::e2e
