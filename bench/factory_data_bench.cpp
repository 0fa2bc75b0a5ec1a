// The web view at factory size: 100 000 runs with 20 measurements each (2 million measurement
// rows, 8 jigs, 100 days) and 1 000 000 serials handed out, in one SQLite database made with
// the server's schema. Every page is asked for through HTTP, alone and while 32 stations
// allocate serials through the station protocol; then the stations' allocation rate and p99
// are measured with no viewer and with 8 viewers reloading pages. Targets: every page under
// 100 ms, alone and while stations allocate; with 8 viewers the allocations keep at least 90 %
// of their rate and a p99 within 1.5 times.
//
//   Page/N              page N alone (the paths are listed in kPaths); for an export (.csv) the
//                       time of the whole download, with its first byte's and its size
//   PageWhileAllocating/N   the same while 32 stations allocate
//   Allocations/V/P     32 stations allocating, V viewers (0 or 8) reloading the pages (all
//                       but the whole 14-day export), each P ms after its last page arrived:
//                       1000 for people at their screens, 0 for the worst case (a reload the
//                       moment a page is in, hundreds of pages a second)

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "testing/server_databases.h"
#include "testserver/protocol/client.h"
#include "testserver/protocol/server.h"
#include "testserver/store/database.h"
#include "testserver/web/http_view.h"

namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;

constexpr int kRuns = 100000;
constexpr int kMeasurementsPerRun = 20;
constexpr int kHandedOut = 1000000;
constexpr int kStations = 32;
constexpr int kViewers = 8;
constexpr int kPeoplePauseMs = 1000;
constexpr double kTargetPageMs = 100;
constexpr uint32_t kPassword = 0xFAC70;

const char* const kPaths[] = {"/",
                              "/api/overview",
                              "/measurement/m.3",
                              "/api/measurement/m.3",
                              "/measurement/m.7?jig=5",
                              "/measurements",
                              "/api/alarms",
                              "/device/470033000",
                              "/?bench=final&verdict=failed&station=10.0.0.7&page=2",
                              "/api/overview?serial=3000",
                              "/runs.csv",
                              "/measurements.csv?bench=calibration&station=10.0.0.7",
                              "/measurements.csv"};
constexpr int kPathCount = static_cast<int>(sizeof(kPaths) / sizeof(kPaths[0]));
// The viewers of Allocations reload the pages a person reloads: every path but the last, the
// whole 14 days of measurements (26 MB), which is downloaded, not reloaded.
constexpr int kViewerPathCount = kPathCount - 1;

struct Fixture {
  std::string dir;
  ScratchDatabase database;
  std::unique_ptr<tktest::Database> db;
  std::unique_ptr<tktest::Database> view_db;  // the view's own connection, as tktest_server has
  std::unique_ptr<tktest::Server> server;
  std::unique_ptr<tktest::HttpView> view;
  bool ok = false;

  Fixture() {
    dir = bench_support::ScratchDir("factory_data_bench");
    if (dir.empty()) return;
    std::string error;
    if (!database.Create(ServerBackend::kSqlite, dir, "server", &error) ||
        !tktest::Database::Open(database.where(), &error)) {
      std::fprintf(stderr, "factory_data_bench: %s\n", error.c_str());
      return;
    }
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    // Run i: device 470010002 + i/3 on the bench i%3 (calibration, final, quick), one run
    // every 86 s, the newest now, 6 report lines. Its 20 measurements m.0..m.19 on jig
    // 1 + i%8, around 5 with limits 4 and 6; jig 5's m.7 drifts up over the last runs.
    const std::vector<const char*> kFill = {
        "BEGIN",
        bench_support::kFillReports,
        "INSERT INTO sessions(id, station, peer, time) SELECT id, 'TKTestZ5 0.64 TKTJ:00001702', "
        "'10.0.0.' || (id % 40) || ':50000', time FROM reports",
        "WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 5) "
        "INSERT INTO report_lines(report, idx, text) SELECT r.id, k.j, CASE WHEN k.j = 1 AND "
        "(r.id - 1) % 3 = 1 THEN 'Connect to TKTest Server : Passed : Connected to Server' ELSE "
        "'Row ' || k.j || ' : ' || CASE WHEN (r.id * 31 + k.j * 17) % 97 = 0 THEN 'Error : out "
        "of limits' ELSE 'Passed : ok' END END FROM reports r JOIN k",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
        "INSERT INTO serials(value, session, time) SELECT 470010002 + i, 1 + i % 100000, ?T - "
        "(999999 - i) * 8 FROM n",
        "WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 19) "
        "INSERT INTO measurements(report, serial, time, day, bench, station, jig, name, unit, "
        "value, low, high, nominal) SELECT r.id, r.serial, r.time, date(r.time, 'unixepoch'), "
        "CASE (r.id - 1) % 3 WHEN 0 THEN 'tktest_cal' WHEN 1 THEN 'tktest_final' ELSE "
        "'tktest_quick' END, '10.0.0.' || (r.id % 40), CAST(1 + (r.id - 1) % 8 AS TEXT), 'm.' || "
        "k.j, 'V', 5.0 + ((r.id * 7919 + k.j * 104729) % 1000 - 500) / 2500.0 + CASE WHEN k.j = 7 "
        "AND (r.id - 1) % 8 = 4 AND r.id > 99000 THEN (r.id - 99000) / 2000.0 ELSE 0 END, 4.0, "
        "6.0, 5.0 FROM reports r JOIN k",
        "COMMIT",
    };
    if (!database.Exec(bench_support::FillScript(kFill, now), &error)) {
      std::fprintf(stderr, "factory_data_bench: %s\n", error.c_str());
      return;
    }
    db = tktest::Database::Open(database.where(), &error);
    if (!db || db->CountRows("reports") != kRuns ||
        db->CountRows("measurements") != int64_t{kRuns} * kMeasurementsPerRun) {
      std::fprintf(stderr, "factory_data_bench: the database was not filled\n");
      return;
    }
    tktest::ServerConfig config = bench_support::LoopbackServerConfig(kPassword);
    config.max_connections = 256;
    server = std::make_unique<tktest::Server>(config, db.get());
    if (!server->Start(&error)) {
      std::fprintf(stderr, "factory_data_bench: %s\n", error.c_str());
      return;
    }
    view_db = tktest::Database::Open(database.where(), &error);
    if (!view_db) {
      std::fprintf(stderr, "factory_data_bench: %s\n", error.c_str());
      return;
    }
    tktest::HttpViewConfig view_config;
    view_config.values_read_every_ms = 1000;  // as tktest_server has it
    view = std::make_unique<tktest::HttpView>(view_config, view_db.get());
    if (!view->Start(&error)) {
      std::fprintf(stderr, "factory_data_bench: %s\n", error.c_str());
      return;
    }
    // The view reads everything once; wait for that before measuring.
    httplib::Client client("127.0.0.1", view->port());
    client.set_read_timeout(600);
    ok = client.Get("/") && client.Get("/measurements");
  }
  ~Fixture() {
    view.reset();
    view_db.reset();
    if (server) server->Stop();
    server.reset();
    db.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

// 32 stations asking for serials through the protocol while they run; their reply times.
class Stations {
 public:
  explicit Stations(int port) {
    for (int i = 0; i < kStations; ++i) {
      threads_.emplace_back([this, port, i] {
        const auto c = bench_support::LoggedInStation(port, kPassword);
        if (!c) {
          ++failures_;
          return;
        }
        std::vector<double>& times = times_[static_cast<size_t>(i)];
        while (!stop_) {
          if (!bench_support::TimedSerial(*c, &times)) ++failures_;
        }
      });
    }
    started_ = std::chrono::steady_clock::now();
  }
  // Stops them; the rate per second and the p99 in ms.
  void Stop(double* rate, double* p99_ms) {
    stop_ = true;
    for (auto& t : threads_) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::vector<double> all;
    for (const auto& v : times_) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    *rate = static_cast<double>(all.size()) / seconds;
    *p99_ms = all.empty() ? 0 : 1e3 * all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  int failures() const { return failures_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::vector<std::thread> threads_;
  std::vector<std::vector<double>> times_{kStations};
  std::chrono::steady_clock::time_point started_;
};

long long Fetch(httplib::Client& client, const char* path) {
  httplib::Result res = client.Get(path);
  if (!res || res->status != 200) return -1;
  return static_cast<long long>(res->body.size());
}

bool IsExport(const char* path) { return std::string(path).find(".csv") != std::string::npos; }

// An export read as a download tool reads it: its size, and the seconds to its first byte.
long long FetchExport(httplib::Client& client, const char* path, double* first_byte_s) {
  const auto start = std::chrono::steady_clock::now();
  long long bytes = 0;
  bool first = true;
  httplib::Result res = client.Get(path, [&](const char* /*data*/, size_t n) {
    if (first) {
      *first_byte_s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      first = false;
    }
    bytes += static_cast<long long>(n);
    return true;
  });
  if (!res || res->status != 200) return -1;
  return bytes;
}

void PageBench(benchmark::State& state, bool allocating) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("the database could not be made");
    return;
  }
  const char* path = kPaths[state.range(0)];
  state.SetLabel(path);
  httplib::Client client("127.0.0.1", f.view->port());
  client.set_read_timeout(60);
  std::unique_ptr<Stations> stations;
  if (allocating) stations = std::make_unique<Stations>(f.server->port());
  long long bytes = 0;
  const bool export_path = IsExport(path);
  double first_byte_s = 0, first_byte_total = 0;
  for (auto _ : state) {
    bytes = export_path ? FetchExport(client, path, &first_byte_s) : Fetch(client, path);
    if (bytes < 0) {
      state.SkipWithError("the view did not answer");
      break;
    }
    first_byte_total += first_byte_s;
  }
  if (export_path && state.iterations() > 0) {
    state.counters["first_byte_ms"] =
        1e3 * first_byte_total / static_cast<double>(state.iterations());
  }
  if (stations) {
    double rate = 0, p99 = 0;
    stations->Stop(&rate, &p99);
    state.counters["alloc_per_s"] = rate;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void Page(benchmark::State& state) { PageBench(state, false); }
void PageWhileAllocating(benchmark::State& state) { PageBench(state, true); }
BENCHMARK(Page)->DenseRange(0, kPathCount - 1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PageWhileAllocating)
    ->DenseRange(0, kPathCount - 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 32 stations for about 5 s with the given number of viewers reloading every page in turn.
void Allocations(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("the database could not be made");
    return;
  }
  const int viewers = static_cast<int>(state.range(0));
  const auto pause = std::chrono::milliseconds(state.range(1));
  double rate = 0, p99 = 0;
  long long pages = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long long> fetched{0};
    std::vector<std::thread> threads;
    for (int v = 0; v < viewers; ++v) {
      threads.emplace_back([&, v] {
        httplib::Client client("127.0.0.1", f.view->port());
        client.set_read_timeout(60);
        for (int k = v; !stop; ++k) {
          if (Fetch(client, kPaths[k % kViewerPathCount]) >= 0) ++fetched;
          for (auto until = std::chrono::steady_clock::now() + pause;
               !stop && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      });
    }
    Stations stations(f.server->port());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stations.Stop(&rate, &p99);
    stop = true;
    for (auto& t : threads) t.join();
    pages = fetched;
    if (stations.failures() > 0) state.SkipWithError("a serial request failed");
  }
  state.counters["alloc_per_s"] = rate;
  state.counters["p99_ms"] = p99;
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["viewers"] = viewers;
  state.counters["pause_ms"] = static_cast<double>(pause.count());
}
BENCHMARK(Allocations)
    ->Args({0, 0})
    ->Args({kViewers, kPeoplePauseMs})
    ->Args({kViewers, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

class TargetReporter : public bench_support::FiguresReporter {
 protected:
  void Take(const Run& run) override {
    const std::string& name = run.run_name.function_name;
    if (name == "Allocations") {
      alloc_[{static_cast<int>(run.counters.at("viewers").value),
              static_cast<int>(run.counters.at("pause_ms").value)}] = {
          run.counters.at("alloc_per_s").value, run.counters.at("p99_ms").value};
      return;
    }
    const double ms = run.GetAdjustedRealTime();
    char line[320];
    std::snprintf(line, sizeof line, "  %-22s %-26s %7.2f ms: %s", name.c_str(),
                  run.report_label.c_str(), ms, ms < kTargetPageMs ? "met" : "OVER TARGET");
    std::string text = line;
    const auto first = run.counters.find("first_byte_ms");
    if (first != run.counters.end()) {
      // An export: the whole download above, its first byte and size here.
      std::snprintf(line, sizeof line, " (first byte %.2f ms, %.1f MB whole)", first->second.value,
                    run.counters.at("bytes").value / 1e6);
      text += line;
    }
    lines_.push_back(text);
  }
  void PrintTargets() override {
    std::printf(
        "\nThe web view over %d runs, %d measurements, %d serials handed out "
        "(target: every page under %.0f ms):\n",
        kRuns, kRuns * kMeasurementsPerRun, kHandedOut, kTargetPageMs);
    for (const std::string& line : lines_) std::printf("%s\n", line.c_str());
    if (!alloc_.count({0, 0})) return;
    const auto& [rate0, p990] = alloc_[{0, 0}];
    std::printf("  %d stations allocating: %.0f /s, p99 %.2f ms alone\n", kStations, rate0, p990);
    const struct {
      int pause_ms;
      const char* who;
    } kLoads[] = {{kPeoplePauseMs, "people reloading each a second after its page came"},
                  {0, "viewers reloading the moment a page is in (worst case)"}};
    for (const auto& load : kLoads) {
      if (!alloc_.count({kViewers, load.pause_ms})) continue;
      const auto& [rate8, p998] = alloc_[{kViewers, load.pause_ms}];
      std::printf("    with %d %s: %.0f /s (%.0f %%: %s), p99 %.2f ms (%.2fx: %s)\n", kViewers,
                  load.who, rate8, 100 * rate8 / rate0,
                  rate8 >= 0.9 * rate0 ? "met" : "UNDER TARGET", p998, p998 / p990,
                  p998 <= 1.5 * p990 ? "met" : "OVER TARGET");
    }
  }

 private:
  std::vector<std::string> lines_;
  std::map<std::pair<int, int>, std::pair<double, double>> alloc_;  // (viewers, pause ms)
};

}  // namespace

int main(int argc, char** argv) {
  TargetReporter reporter;
  return bench_support::RunBenchmarks(argc, argv, &reporter);
}
