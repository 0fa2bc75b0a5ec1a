// The web view's overview over a database of 100 000 runs (about 1.8 million report lines,
// 33 000 devices, 100 days), asked for through HTTP as a browser or a script asks for it,
// against the target: an answer in under 200 ms. The database is an SQLite file made once in
// a scratch directory with the server's own schema, filled by bound-free bulk statements (the
// same tables and forms a station's reports and an import leave).
//
//   OverviewFirstRequest  a server just started: the view reads every report once (it begins
//                         when the server starts; the first request waits for it)
//   OverviewPage          a server running: the page (HTML with its SVG charts)
//   OverviewJson          a server running: /api/overview
//   DevicePage            a server running: one device's page
//   OverviewUnderAttack   a server running, with 200 connections open that send nothing (from
//                         ten addresses) and 20 that send a header line every half second (from
//                         two more), each opened again when the view cuts it: the overview for
//                         a good client (target: under a second)

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "testing/raw_http_client.h"
#include "testing/server_databases.h"
#include "testserver/store/database.h"
#include "testserver/web/http_view.h"

namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;

constexpr int kRuns = 100000;
constexpr double kTargetMs = 200;
constexpr double kUnderAttackTargetMs = 1000;

struct Fixture {
  std::string dir;
  ScratchDatabase database;
  std::unique_ptr<tktest::Database> db;
  bool ok = false;

  Fixture() {
    dir = bench_support::ScratchDir("web_view_bench");
    if (dir.empty()) return;
    std::string error;
    if (!database.Create(ServerBackend::kSqlite, dir, "server", &error)) {
      std::fprintf(stderr, "web_view_bench: %s\n", error.c_str());
      return;
    }
    // The schema first, as the server makes it.
    if (!tktest::Database::Open(database.where(), &error)) {
      std::fprintf(stderr, "web_view_bench: %s\n", error.c_str());
      return;
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    const std::string t = std::to_string(now);
    // Run i: device 470010002 + i/3; i%3 = 0 the calibration bench ("test"), 1 the final-test
    // bench ("qtest" with its server row), 2 a quick check imported from its record. One run
    // every 86 s, the newest now. About one run in twelve has a failing row.
    const std::vector<const char*> kFill = {
        "BEGIN",
        bench_support::kFillReports,
        // One session per run, as each station run logs in once.
        "INSERT INTO sessions(id, station, peer, time) SELECT id, CASE (id - 1) % 3 WHEN 2 THEN "
        "'run record of tktest_quick' ELSE 'TKTestZ5 0.64 TKTJ:00001702' END, CASE (id - 1) % 3 "
        "WHEN 2 THEN 'import' ELSE '10.0.0.11:50000' END, time FROM reports",
        "WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 26) "
        "INSERT INTO report_lines(report, idx, text) SELECT r.id, k.j, CASE WHEN k.j = 1 AND "
        "(r.id - 1) % 3 = 0 THEN 'Read Test Jig Info : Passed : Jig found: (6,3,3)' WHEN k.j = 1 "
        "AND (r.id - 1) % 3 = 1 THEN 'Connect to TKTest Server : Passed : Connected to Server' "
        "WHEN k.j = 2 THEN 'Ethernet MAC : Passed : MAC: 02.5A.35.00.20.01' ELSE 'Row ' || k.j || "
        "' : ' || CASE WHEN (r.id * 31 + k.j * 17) % 211 = 0 THEN 'Error : out of limits' ELSE "
        "'Passed : ok' END END FROM reports r JOIN k ON k.j < CASE (r.id - 1) % 3 WHEN 0 THEN 27 "
        "WHEN 1 THEN 17 ELSE 11 END",
        // The calibration run of each device handed out its serial and MAC.
        "INSERT INTO serials(value, session, time) SELECT serial, session, time FROM reports "
        "WHERE (id - 1) % 3 = 0",
        "INSERT INTO macs(value, session, time) SELECT 2619533271041 + serial - 470010002, "
        "session, time FROM reports WHERE (id - 1) % 3 = 0",
        "COMMIT",
    };
    if (!database.Exec(bench_support::FillScript(kFill, t), &error)) {
      std::fprintf(stderr, "web_view_bench: %s\n", error.c_str());
      return;
    }
    db = tktest::Database::Open(database.where(), &error);
    ok = db != nullptr && db->CountRows("reports") == kRuns;
  }
  ~Fixture() {
    db.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

// Fetches path from a running view; the answer's size in bytes, or -1.
long long Fetch(httplib::Client& client, const char* path) {
  httplib::Result res = client.Get(path);
  if (!res || res->status != 200) return -1;
  return static_cast<long long>(res->body.size());
}

// Clients that hold connections without finishing a request, kept open (reopened when cut) on
// a thread of their own until the object goes.
class Attack {
 public:
  explicit Attack(int port) : port_(port), thread_([this] { Run(); }) {}
  ~Attack() {
    stop_ = true;
    thread_.join();
  }

 private:
  using Client = testing_support::RawHttpClient;
  void Run() {
    std::vector<std::unique_ptr<Client>> idle(200), slow(20);
    auto open = [this](std::unique_ptr<Client>* c, const std::string& source, bool trickle) {
      *c = std::make_unique<Client>();
      if ((*c)->Connect(port_, source) && trickle) (*c)->Send("GET / HTTP/1.1\r\n");
    };
    int tick = 0;
    while (!stop_) {
      for (size_t i = 0; i < idle.size(); ++i) {
        if (!idle[i] || idle[i]->Closed(0))
          open(&idle[i], "127.0.1." + std::to_string(i % 10 + 1), false);
      }
      for (size_t i = 0; i < slow.size(); ++i) {
        if (!slow[i] || slow[i]->Closed(0) || (tick % 5 == 0 && !slow[i]->Send("X-Slow: 1\r\n"))) {
          open(&slow[i], "127.0.2." + std::to_string(i % 2 + 1), true);
        }
      }
      ++tick;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Overview(benchmark::State& state, const char* path, bool cold, bool attacked = false) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("the database could not be made");
    return;
  }
  std::unique_ptr<tktest::HttpView> view;
  std::unique_ptr<httplib::Client> client;
  auto start_view = [&] {
    view = std::make_unique<tktest::HttpView>(tktest::HttpViewConfig{}, f.db.get());
    std::string error;
    if (!view->Start(&error)) return false;
    client = std::make_unique<httplib::Client>("127.0.0.1", view->port());
    client->set_read_timeout(120);
    return true;
  };
  if (!cold && (!start_view() || Fetch(*client, path) < 0)) {
    state.SkipWithError("the view did not answer");
    return;
  }
  std::unique_ptr<Attack> attack;
  if (attacked) {
    attack = std::make_unique<Attack>(view->port());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // all of them open
  }
  long long bytes = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      client.reset();
      view.reset();
      const bool started = start_view();
      state.ResumeTiming();
      if (!started) {
        state.SkipWithError("the view did not start");
        return;
      }
    }
    bytes = Fetch(*client, path);
    if (bytes < 0) {
      state.SkipWithError("the view did not answer");
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["runs"] = kRuns;
}

void OverviewFirstRequest(benchmark::State& state) { Overview(state, "/", true); }
void OverviewPage(benchmark::State& state) { Overview(state, "/", false); }
void OverviewJson(benchmark::State& state) { Overview(state, "/api/overview", false); }
void DevicePage(benchmark::State& state) { Overview(state, "/device/470033000", false); }
void OverviewUnderAttack(benchmark::State& state) { Overview(state, "/", false, true); }
BENCHMARK(OverviewFirstRequest)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OverviewPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OverviewJson)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DevicePage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OverviewUnderAttack)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(8);

// The console table, then each answer's time against the target.
class TargetReporter : public bench_support::FiguresReporter {
 protected:
  void Take(const Run& run) override {
    const double ms = run.GetAdjustedRealTime();  // in the run's unit, milliseconds
    const std::string& name = run.run_name.function_name;
    char line[200];
    if (name == "OverviewFirstRequest") {
      // Not an answer the target is about: the view reads every report once, when the server
      // starts (HttpView::Start begins it at once), and only what is new afterwards.
      std::snprintf(line, sizeof(line), "  %s: %.1f ms (reads all %d runs once, at start-up)",
                    name.c_str(), ms, kRuns);
    } else {
      const double target = name == "OverviewUnderAttack" ? kUnderAttackTargetMs : kTargetMs;
      std::snprintf(line, sizeof(line), "  %s: %.1f ms (target %.0f ms): %s", name.c_str(), ms,
                    target, ms < target ? "met" : "OVER TARGET");
    }
    lines_.push_back(line);
  }
  void PrintTargets() override {
    std::printf("\nThe web view over %d runs, each answer through HTTP (target: under %.0f ms):\n",
                kRuns, kTargetMs);
    for (const std::string& line : lines_) std::printf("%s\n", line.c_str());
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  TargetReporter reporter;
  return bench_support::RunBenchmarks(argc, argv, &reporter);
}
