// Several tktest_server processes on one database, as a factory past one server machine runs
// them: four servers, 32 stations spread over them, each station testing a few devices (login,
// serial, MAC, results, calibration points, quick-check results). In the middle one server is
// killed with SIGKILL; its stations start the broken device's run again on the next server,
// as an operator re-pointing a bench would.
//
// Afterwards the database itself is read with queries of the test's own: no serial or MAC is
// stored twice or reached two stations, every serial and MAC a station saw is stored, and every
// report and calibration set that got its 200 is stored once with exactly what was sent. Runs on
// PostgreSQL (skipped, saying so, where there is none) and on one SQLite file. Traffic stays on
// loopback; every wait is bounded and the stations give up at a deadline.

#include <gtest/gtest.h>
#include <signal.h>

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
#include "testing/server_databases.h"
#include "testserver/protocol/client.h"

namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;
using z5::e2e::BinPath;
using z5::e2e::Process;
using z5::e2e::ProcessOptions;
using z5::e2e::ScratchDir;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSharedPassword = 0x5A4ED;
constexpr int kServers = 4;
constexpr int kStations = 32;
constexpr int kDevicesPerStation = 4;
constexpr int kResultLines = 12;
constexpr const char* kSerialHexPrefix = "0x";

// What the stations saw, under one lock.
struct Seen {
  struct Report {
    std::string kind;
    uint64_t serial = 0;
    std::string body;  // what stood between the braces
  };
  std::mutex mu;
  std::multiset<uint64_t> serials;
  std::multiset<uint64_t> macs;
  std::vector<Report> reports;
  std::map<uint64_t, std::vector<std::string>> cal_values;  // acknowledged sets, by serial
  std::atomic<int> serial_replies{0};
  int finished_runs = 0;
  int broken_runs = 0;
};

std::string Hex16(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%s%016llx", kSerialHexPrefix,
                static_cast<unsigned long long>(v));
  return text;
}

// The value of a "200 0x..." reply; false for any other reply.
bool Value(const std::string& reply, uint64_t* value) {
  if (reply.rfind("200 0x", 0) != 0) return false;
  *value = std::stoull(reply.substr(6), nullptr, 16);
  return true;
}

// One device's conversation with the server on port; true when every request got its 200.
bool DeviceRun(int port, int station, int device, Seen* seen) {
  tktest::StationClient c;
  if (!c.Connect("127.0.0.1", port) ||
      c.Request(tktest::StationClient::LoginLine(kSharedPassword), 5000) != "200") {
    return false;
  }
  uint64_t serial = 0;
  uint64_t mac = 0;
  if (!Value(c.Request("serial", 5000), &serial)) return false;
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->serials.insert(serial);
  }
  ++seen->serial_replies;
  if (!Value(c.Request("mac", 5000), &mac)) return false;
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->macs.insert(mac);
  }
  std::string body;
  for (int i = 0; i < kResultLines; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "%sRow %02d : Passed : station %d device %d", i ? ";" : "", i,
                  station, device);
    body += line;
  }
  if (c.Request("test " + Hex16(serial) + " {" + body + "}", 5000) != "200") return false;
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->reports.push_back({"test", serial, body});
  }
  std::string cal;
  std::vector<std::string> values;
  for (int i = 0; i < 41; ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "%.09f", 1.0 + station * 0.001 + i * 1e-6);
    values.push_back(value);
    cal += (i ? ";K" : "K") + std::to_string(i) + ":" + value;
  }
  if (c.Request("cal " + Hex16(serial) + " {" + cal + "}", 5000) != "200") return false;
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->cal_values[serial] = values;
  }
  const std::string quick = "Quick : Passed : station " + std::to_string(station);
  if (c.Request("qtest " + Hex16(serial) + " {" + quick + "}", 5000) != "200") return false;
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->reports.push_back({"qtest", serial, quick});
  return true;
}

class SharedDatabaseLoadTest : public ::testing::TestWithParam<ServerBackend> {
 protected:
  void SetUp() override {
    const std::string unavailable = testing_support::ServerBackendUnavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    std::string error;
    ASSERT_TRUE(database_.Create(GetParam(), scratch_.path(), "shared", &error)) << error;
  }

  // Starts one more server on the shared database; its port, or 0.
  int StartServer() {
    auto p = std::make_unique<Process>();
    const int port = z5::e2e::StartTestServer(p.get(), "127.0.0.1:0", database_.where(),
                                              kSharedPassword, Millis(20000));
    if (port != 0) servers_.push_back(std::move(p));
    return port;
  }

  // Reads every server's output a while: a log pipe nobody reads would stop its server.
  void PumpServers() {
    for (auto& s : servers_) {
      if (s->running()) s->Pump(Millis(1));
    }
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    std::string error;
    EXPECT_TRUE(database_.Query(sql, &rows, &error)) << sql << ": " << error;
    return rows;
  }

  ScratchDir scratch_;
  ScratchDatabase database_;
  std::vector<std::unique_ptr<Process>> servers_;
};

TEST_P(SharedDatabaseLoadTest, FourServersLoseNothingAndHandOutNothingTwiceAcrossAKill) {
  std::vector<int> ports;
  for (int i = 0; i < kServers; ++i) {
    ports.push_back(StartServer());
    ASSERT_GT(ports.back(), 0);
  }
  Seen seen;
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  std::atomic<bool> killed{false};
  std::atomic<int> stations_done{0};
  std::vector<int> finished(kStations, 0);
  std::vector<std::thread> stations;
  for (int s = 0; s < kStations; ++s) {
    // The stations of the server that will be killed keep testing devices until it is gone, so
    // the kill finds them in the middle of their conversations.
    stations.emplace_back([s, &ports, &seen, &stations_done, &killed, &finished, deadline] {
      size_t server = static_cast<size_t>(s % kServers);
      const bool doomed = server == 0;
      for (int d = 0; (d < kDevicesPerStation || (doomed && !killed)) && Clock::now() < deadline;) {
        const bool ok = DeviceRun(ports[server], s, d, &seen);
        {
          std::lock_guard<std::mutex> lock(seen.mu);
          ++(ok ? seen.finished_runs : seen.broken_runs);
        }
        if (ok) {
          ++d;
          finished[static_cast<size_t>(s)] = d;
        } else {
          server = (server + 1) % ports.size();
          std::this_thread::sleep_for(Millis(20));
        }
      }
      ++stations_done;
    });
  }

  // The kill comes once about a third of the devices have their serial.
  const auto kill_by = Clock::now() + std::chrono::seconds(60);
  while (seen.serial_replies < kStations * kDevicesPerStation / 3 && Clock::now() < kill_by) {
    PumpServers();
  }
  size_t serials_before_kill;
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    serials_before_kill = seen.serials.size();
  }
  kill(servers_[0]->pid(), SIGKILL);
  EXPECT_EQ(servers_[0]->WaitForExit(Millis(10000)), 128 + SIGKILL);
  killed = true;

  while (stations_done < kStations) PumpServers();
  for (std::thread& t : stations) t.join();
  for (size_t i = 1; i < servers_.size(); ++i) {
    EXPECT_EQ(servers_[i]->Terminate(), 0) << servers_[i]->Stderr();
  }

  EXPECT_GT(serials_before_kill, 0u);
  EXPECT_GT(seen.serials.size(), serials_before_kill) << "nothing was handed out after the kill";
  for (int s = 0; s < kStations; ++s) {
    EXPECT_GE(finished[static_cast<size_t>(s)], kDevicesPerStation)
        << "station " << s << " gave up at the deadline; " << seen.broken_runs
        << " runs broke in all";
  }
  EXPECT_GT(seen.broken_runs, 0) << "the kill broke no run";

  // The database, read with the test's own queries.
  for (const char* table : {"serials", "macs"}) {
    EXPECT_TRUE(
        Rows(std::string("SELECT value FROM ") + table + " GROUP BY value HAVING COUNT(*) > 1")
            .empty())
        << table << " holds a value twice";
  }
  std::set<uint64_t> stored_serials;
  for (const auto& row : Rows("SELECT value FROM serials"))
    stored_serials.insert(std::stoull(row[0]));
  std::set<uint64_t> stored_macs;
  for (const auto& row : Rows("SELECT value FROM macs")) stored_macs.insert(std::stoull(row[0]));
  for (uint64_t v : seen.serials) {
    EXPECT_EQ(seen.serials.count(v), 1u) << "serial " << v << " reached two stations";
    EXPECT_EQ(stored_serials.count(v), 1u) << "serial " << v << " seen but not stored";
  }
  for (uint64_t v : seen.macs) {
    EXPECT_EQ(seen.macs.count(v), 1u) << "MAC " << std::hex << v << " reached two stations";
    EXPECT_EQ(stored_macs.count(v), 1u) << "MAC " << std::hex << v << " seen but not stored";
  }

  // Every acknowledged report, once, with its body and its lines as sent.
  std::map<std::pair<std::string, uint64_t>, std::vector<std::string>> stored_bodies;
  for (const auto& row : Rows("SELECT kind, serial, body FROM reports")) {
    stored_bodies[{row[0], std::stoull(row[1])}].push_back(row[2]);
  }
  for (const Seen::Report& r : seen.reports) {
    const auto& bodies = stored_bodies[{r.kind, r.serial}];
    ASSERT_EQ(bodies.size(), 1u) << r.kind << " report of " << r.serial << " acknowledged, "
                                 << bodies.size() << " stored";
    EXPECT_EQ(bodies[0], r.body);
  }
  const auto line_counts = Rows(
      "SELECT r.kind, COUNT(l.idx) FROM reports r JOIN report_lines l ON l.report = r.id "
      "GROUP BY r.id, r.kind");
  for (const auto& row : line_counts) {
    EXPECT_EQ(std::stoll(row[1]), row[0] == "test" ? kResultLines : 1) << row[0];
  }

  // Every acknowledged calibration set, once, with its 41 values as sent.
  std::map<uint64_t, std::vector<std::string>> stored_cal;
  std::map<uint64_t, std::set<std::string>> sets_of;
  for (const auto& row : Rows("SELECT c.serial, c.id, p.value_text FROM cal_sets c JOIN "
                              "cal_points p ON p.cal_set = c.id ORDER BY c.id, p.idx")) {
    const uint64_t serial = std::stoull(row[0]);
    sets_of[serial].insert(row[1]);
    stored_cal[serial].push_back(row[2]);
  }
  for (const auto& [serial, values] : seen.cal_values) {
    ASSERT_EQ(sets_of[serial].size(), 1u)
        << "calibration of " << serial << " acknowledged, " << sets_of[serial].size() << " stored";
    EXPECT_EQ(stored_cal[serial], values) << "calibration of " << serial;
  }
  std::printf(
      "%s: %zu serials, %zu MACs, %zu reports, %zu calibration sets acknowledged by %d "
      "servers; %d runs broken by the kill and run again on another server\n",
      testing_support::ServerBackendName(GetParam()), seen.serials.size(), seen.macs.size(),
      seen.reports.size(), seen.cal_values.size(), kServers, seen.broken_runs);
}

// The --db URI may hold the database's password: neither a server that serves nor one that
// cannot reach the database shows it, in its output or in show's.
TEST(SharedDatabaseTest, ThePasswordInTheDatabaseUriIsNeverShown) {
  const std::string unavailable =
      testing_support::ServerBackendUnavailable(ServerBackend::kPostgres);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  ScratchDir scratch;
  ScratchDatabase database;
  std::string error;
  ASSERT_TRUE(database.Create(ServerBackend::kPostgres, scratch.path(), "shown", &error)) << error;
  const std::string& uri = database.where();
  const size_t at = uri.find('@');
  const size_t colon = uri.find(':', uri.find("://") + 3);
  if (at == std::string::npos || colon == std::string::npos || colon > at) {
    GTEST_SKIP() << "Z5_TEST_POSTGRES holds no password to look for";
  }
  const std::string password = uri.substr(colon + 1, at - colon - 1);
  ASSERT_GE(password.size(), 4u);
  // The same URI with a database that does not exist: the connection fails after the password
  // was used.
  const std::string no_such_db = uri.substr(0, uri.find('/', at)) + "/z5_no_such_database";

  struct Case {
    std::vector<std::string> args;
    int status;  // -1: a server that serves until stopped
  } cases[] = {
      {{"--listen", "127.0.0.1:0", "--db", uri}, -1},
      {{"--listen", "127.0.0.1:0", "--db", no_such_db}, 1},
      {{"show", "470010002", "--db", uri}, 0},
      {{"handed-out", "--db", no_such_db}, 1},
  };
  for (const Case& c : cases) {
    Process p;
    ProcessOptions o;
    o.path = BinPath("tktest_server");
    o.args = c.args;
    o.env = {{"TKTEST_SERVER_PASSWORD", "ABC"}};
    ASSERT_TRUE(p.Start(o, &error)) << error;
    if (c.status < 0) {
      ASSERT_TRUE(p.WaitForLine("tktest_server ready port=", Millis(20000))) << p.Stderr();
      EXPECT_EQ(p.Terminate(), 0);
    } else {
      EXPECT_EQ(p.WaitForExit(Millis(20000)), c.status) << c.args[0] << ": " << p.Stderr();
    }
    const std::string output = p.Stdout() + p.Stderr();
    EXPECT_EQ(output.find(password), std::string::npos) << c.args[0] << " showed the password";
    if (c.args[0] != "show") {
      EXPECT_NE(output.find("PostgreSQL database"), std::string::npos) << output;
      EXPECT_NE(output.find("on 127.0.0.1:"), std::string::npos) << output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SharedDatabaseLoadTest,
                         ::testing::Values(ServerBackend::kPostgres, ServerBackend::kSqlite),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
