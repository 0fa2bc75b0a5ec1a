// A factory's load on one tktest_server process: 32 stations, each its own thread driving the
// station's own server link (login, serial, MAC, results, calibration points, quick-check
// results, as one device's runs need them), a few devices each, all at once. In the middle the
// server is killed with SIGKILL and started again on the same port and database; stations whose
// run broke start that device's run again with a new login, as an operator would.
//
// Afterwards the database itself is read (not the stations' word for it): no serial or MAC
// reached two stations, every serial and MAC a station saw in a reply is stored, and every
// report and calibration set that got its 200 is stored with exactly the lines and values
// sent. Every wait is bounded; the stations give up at a deadline.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "e2e/test_server_process.h"
#include "server/server_link.h"

namespace {

using z5::e2e::Process;
using z5::e2e::ScratchDir;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoadPassword = 0xFAC7041;
constexpr int kStations = 32;
constexpr int kDevicesPerStation = 4;
constexpr int kResultLines = 24;

// What the stations saw, gathered under one lock.
struct Seen {
  struct Report {
    std::string kind;  // "test" or "qtest"
    uint64_t serial = 0;
    std::vector<std::string> lines;
  };
  struct CalSet {
    uint64_t serial = 0;
    std::vector<std::string> values;  // as sent, "%.09f"
  };
  std::mutex mu;
  std::multiset<uint64_t> serials;
  std::multiset<uint64_t> macs;
  std::vector<Report> reports;
  std::vector<CalSet> cal_sets;
  std::atomic<int> serial_replies{0};  // read without the lock, to time the kill
  int broken_runs = 0;
  std::map<std::string, int>
      breaks;  // "request rc" of the request that broke a run, counted  // device runs that a
               // failed request ended (and that were run again)
  int finished_runs = 0;
};

std::vector<std::string> ResultLines(int station, int device, uint64_t serial) {
  std::vector<std::string> lines;
  for (int i = 0; i < kResultLines; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "Row %02d Passed station %d device %d serial %llu", i, station,
                  device, static_cast<unsigned long long>(serial));
    lines.push_back(line);
  }
  return lines;
}

// Counts why a run broke; returns false.
bool Broke(Seen* seen, const char* request, int rc) {
  std::lock_guard<std::mutex> lock(seen->mu);
  ++seen->breaks[std::string(request) + " " + std::to_string(rc)];
  return false;
}

// One device's conversation with the server; true when every request got its 200.
bool DeviceRun(int station, int device, Seen* seen) {
  z5::ServerLink link;
  int rc = z5::ServerLogin(&link, z5::kStationName, 1.0, z5::kStationCode, kLoadPassword);
  if (rc != 0) return Broke(seen, "login", rc);
  uint64_t serial = 0;
  rc = z5::RequestSerial(&link, &serial);
  if (rc != 0) return Broke(seen, "serial", rc);
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->serials.insert(serial);
  }
  ++seen->serial_replies;
  uint64_t mac = 0;
  rc = z5::RequestMac(&link, &mac);
  if (rc != 0) return Broke(seen, "mac", rc);
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->macs.insert(mac);
  }

  const std::vector<std::string> lines = ResultLines(station, device, serial);
  std::vector<const char*> texts;
  for (const std::string& l : lines) texts.push_back(l.c_str());
  rc = z5::ReportResults(texts.data(), kResultLines, &link, serial);
  if (rc != 0) return Broke(seen, "test", rc);
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->reports.push_back({"test", serial, lines});
  }

  std::vector<std::string> names;
  z5::CalPointItem points[z5::kCalPointCount];
  Seen::CalSet cal;
  cal.serial = serial;
  for (int i = 0; i < z5::kCalPointCount; ++i) {
    names.push_back("K" + std::to_string(i));
  }
  for (int i = 0; i < z5::kCalPointCount; ++i) {
    points[i] = {names[static_cast<size_t>(i)].c_str(), 1.0 + station * 0.001 + i * 1e-6};
    char text[64];
    std::snprintf(text, sizeof text, "%.09f", points[i].value);
    cal.values.push_back(text);
  }
  rc = z5::ReportCalPoints(points, &link, serial);
  if (rc != 0) return Broke(seen, "cal", rc);
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->cal_sets.push_back(cal);
  }

  const std::vector<std::string> quick = {"Quick Passed station " + std::to_string(station),
                                          "Device " + std::to_string(device)};
  const char* quick_texts[] = {quick[0].c_str(), quick[1].c_str()};
  rc = z5::ReportQuickResults(quick_texts, 2, &link, serial);
  if (rc != 0) return Broke(seen, "qtest", rc);
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->reports.push_back({"qtest", serial, quick});
  return true;
}

// The database, read directly.
class StoredData {
 public:
  explicit StoredData(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~StoredData() { sqlite3_close(db_); }
  bool ok() const { return db_ != nullptr; }

  std::multiset<uint64_t> Values(const char* table) {
    std::multiset<uint64_t> values;
    sqlite3_stmt* s = Prepare(std::string("SELECT value FROM ") + table);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      values.insert(static_cast<uint64_t>(sqlite3_column_int64(s, 0)));
    }
    sqlite3_finalize(s);
    return values;
  }

  // The lines of every stored report of that kind and serial.
  std::vector<std::vector<std::string>> Reports(const std::string& kind, uint64_t serial) {
    std::vector<std::vector<std::string>> reports;
    sqlite3_stmt* s = Prepare("SELECT id FROM reports WHERE kind = ? AND serial = ? ORDER BY id");
    sqlite3_bind_text(s, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, static_cast<int64_t>(serial));
    while (sqlite3_step(s) == SQLITE_ROW) {
      reports.push_back(Texts("SELECT text FROM report_lines WHERE report = ? ORDER BY idx",
                              sqlite3_column_int64(s, 0)));
    }
    sqlite3_finalize(s);
    return reports;
  }

  // The value texts of every stored calibration set of that serial.
  std::vector<std::vector<std::string>> CalSets(uint64_t serial) {
    std::vector<std::vector<std::string>> sets;
    sqlite3_stmt* s = Prepare("SELECT id FROM cal_sets WHERE serial = ? ORDER BY id");
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(serial));
    while (sqlite3_step(s) == SQLITE_ROW) {
      sets.push_back(Texts("SELECT value_text FROM cal_points WHERE cal_set = ? ORDER BY idx",
                           sqlite3_column_int64(s, 0)));
    }
    sqlite3_finalize(s);
    return sets;
  }

 private:
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return nullptr;
    }
    return s;
  }
  std::vector<std::string> Texts(const char* sql, int64_t id) {
    std::vector<std::string> texts;
    sqlite3_stmt* s = Prepare(sql);
    sqlite3_bind_int64(s, 1, id);
    while (sqlite3_step(s) == SQLITE_ROW) {
      texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
    return texts;
  }

  sqlite3* db_ = nullptr;
};

std::string Breaks(const Seen& seen) {
  std::string text;
  for (const auto& [what, count] : seen.breaks) {
    text += (text.empty() ? "" : ", ") + what + " x" + std::to_string(count);
  }
  return text;
}

class FactoryLoadTest : public ::testing::Test {
 protected:
  // Starts tktest_server on listen (host:port) with the scratch database; its port, or 0.
  int StartServer(const std::string& listen) {
    server_ = std::make_unique<Process>();
    return z5::e2e::StartTestServer(server_.get(), listen, scratch_.File("server.db"),
                                    kLoadPassword, Millis(10000));
  }

  ScratchDir scratch_;
  std::unique_ptr<Process> server_;
};

TEST_F(FactoryLoadTest, ThirtyTwoStationsLoseNothingAndGetNothingTwiceAcrossAServerKill) {
  const int port = StartServer("127.0.0.1:0");
  ASSERT_GT(port, 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  // The station's settings: this server, and replies awaited a few seconds, not the default 30.
  setenv("TKTEST_SERVER", endpoint.c_str(), 1);
  setenv("TKTEST_SERVER_TIMEOUT_MS", "5000", 1);

  Seen seen;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::atomic<int> stations_done{0};
  std::vector<std::thread> stations;
  for (int s = 0; s < kStations; ++s) {
    stations.emplace_back([s, &seen, &stations_done, deadline] {
      for (int d = 0; d < kDevicesPerStation && Clock::now() < deadline;) {
        const bool ok = DeviceRun(s, d, &seen);
        {
          std::lock_guard<std::mutex> lock(seen.mu);
          ++(ok ? seen.finished_runs : seen.broken_runs);
        }
        if (ok) {
          ++d;
        } else {
          // The server may be down: a moment before this device's run starts again.
          std::this_thread::sleep_for(Millis(50));
        }
      }
      ++stations_done;
    });
  }

  // The kill comes once about a third of the devices have their serial, so that stations are
  // in the middle of their conversations.
  const auto wait_until = Clock::now() + std::chrono::seconds(60);
  // The server's log is read all the while: a log pipe nobody reads would stop the server.
  while (seen.serial_replies < kStations * kDevicesPerStation / 3 && Clock::now() < wait_until) {
    server_->Pump(Millis(1));
  }
  size_t serials_before_kill;
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    serials_before_kill = seen.serials.size();
  }
  kill(server_->pid(), SIGKILL);
  EXPECT_EQ(server_->WaitForExit(Millis(10000)), 128 + SIGKILL);
  ASSERT_EQ(StartServer(endpoint), port) << "the server did not come back on its port";

  while (stations_done < kStations) server_->Pump(Millis(10));
  for (std::thread& t : stations) t.join();
  const int status = server_->Terminate();
  EXPECT_EQ(status, 0) << server_->Stderr();
  unsetenv("TKTEST_SERVER");
  unsetenv("TKTEST_SERVER_TIMEOUT_MS");

  // The kill fell in the middle: serials were handed out before it and after the restart.
  EXPECT_GT(serials_before_kill, 0u);
  EXPECT_GT(seen.serials.size(), serials_before_kill);
  EXPECT_EQ(seen.finished_runs, kStations * kDevicesPerStation)
      << "stations gave up at the deadline (" << seen.broken_runs << " runs broke: " << Breaks(seen)
      << ")\nthe server's log after the restart:\n"
      << server_->Stdout() << server_->Stderr();

  StoredData db(scratch_.File("server.db"));
  ASSERT_TRUE(db.ok());
  const std::multiset<uint64_t> stored_serials = db.Values("serials");
  const std::multiset<uint64_t> stored_macs = db.Values("macs");
  for (uint64_t v : seen.serials) {
    EXPECT_EQ(seen.serials.count(v), 1u) << "serial " << v << " reached two stations";
    EXPECT_EQ(stored_serials.count(v), 1u) << "serial " << v << " seen but not stored";
  }
  for (uint64_t v : seen.macs) {
    EXPECT_EQ(seen.macs.count(v), 1u) << "MAC " << std::hex << v << " reached two stations";
    EXPECT_EQ(stored_macs.count(v), 1u) << "MAC " << std::hex << v << " seen but not stored";
  }
  for (const Seen::Report& r : seen.reports) {
    const auto stored = db.Reports(r.kind, r.serial);
    ASSERT_EQ(stored.size(), 1u) << r.kind << " report of " << r.serial << " acknowledged, "
                                 << stored.size() << " stored";
    EXPECT_EQ(stored[0], r.lines) << r.kind << " report of " << r.serial;
  }
  for (const Seen::CalSet& c : seen.cal_sets) {
    const auto stored = db.CalSets(c.serial);
    ASSERT_EQ(stored.size(), 1u) << "calibration of " << c.serial << " acknowledged, "
                                 << stored.size() << " stored";
    EXPECT_EQ(stored[0], c.values) << "calibration of " << c.serial;
  }
  std::printf(
      "%zu serials, %zu MACs, %zu reports, %zu calibration sets acknowledged; %d runs "
      "broken by the kill and run again (%s)\n",
      seen.serials.size(), seen.macs.size(), seen.reports.size(), seen.cal_sets.size(),
      seen.broken_runs, Breaks(seen).c_str());
}

}  // namespace
