// Serial-number allocations per second and the p50/p99 reply time of one "serial" request,
// through the station protocol, on SQLite and on PostgreSQL in the same run: one station, 32
// stations on one server, and 32 stations spread over four servers sharing the database (each
// server with its own connection, as four machines would have). After the table, the two
// stores are set side by side.
//
// The SQLite file lives in a scratch directory under TMPDIR (default /tmp). PostgreSQL is the
// database Z5_TEST_POSTGRES names (a postgresql:// URI; a schema of the run's own is made and
// dropped), for example a throwaway one:
//   Z5_TEST_POSTGRES=$(tools/postgres-scratch start /tmp/pg) build/server_store_bench
//   tools/postgres-scratch stop /tmp/pg
// Without it the PostgreSQL runs are skipped and say why.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/server_databases.h"
#include "testserver/protocol/client.h"
#include "testserver/protocol/server.h"
#include "testserver/store/database.h"

namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;

constexpr uint32_t kPassword = 0x5B0E;

std::string ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/server_store_bench_XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  return mkdtemp(dir.data()) ? std::string(dir.data()) : std::string();
}

// Arguments: store (0 SQLite, 1 PostgreSQL), stations, servers.
void StoreAllocations(benchmark::State& state) {
  const auto backend = state.range(0) == 0 ? ServerBackend::kSqlite : ServerBackend::kPostgres;
  const int stations = static_cast<int>(state.range(1));
  const int server_count = static_cast<int>(state.range(2));
  const int per_station = std::max(2, 64 / stations);  // about 64 values per round
  state.SetLabel(std::string(testing_support::ServerBackendName(backend)) + ", " +
                 std::to_string(stations) + " station(s), " + std::to_string(server_count) +
                 " server(s)");
  const std::string unavailable = testing_support::ServerBackendUnavailable(backend);
  if (!unavailable.empty()) {
    state.SkipWithError(unavailable.c_str());
    return;
  }
  const std::string dir = ScratchDir();
  std::string error;
  auto scratch = std::make_unique<ScratchDatabase>();
  if (!scratch->Create(backend, dir, "bench", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  tktest::ServerConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.password = kPassword;
  config.log = [](const std::string&) {};
  std::vector<std::unique_ptr<tktest::Database>> dbs;
  std::vector<std::unique_ptr<tktest::Server>> servers;
  for (int i = 0; i < server_count; ++i) {
    dbs.push_back(tktest::Database::Open(scratch->where(), &error));
    if (!dbs.back()) {
      state.SkipWithError(error.c_str());
      return;
    }
    servers.push_back(std::make_unique<tktest::Server>(config, dbs.back().get()));
    if (!servers.back()->Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  std::vector<std::unique_ptr<tktest::StationClient>> clients;
  for (int i = 0; i < stations; ++i) {
    auto c = std::make_unique<tktest::StationClient>();
    if (!c->Connect("127.0.0.1", servers[static_cast<size_t>(i % server_count)]->port()) ||
        c->Request(tktest::StationClient::LoginLine(kPassword)) != "200") {
      state.SkipWithError("login failed");
      return;
    }
    clients.push_back(std::move(c));
  }
  std::atomic<int64_t> failures{0};
  int64_t allocated = 0;
  std::vector<std::vector<double>> reply_s(static_cast<size_t>(stations));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&c = clients[i], &times = reply_s[i], &failures, per_station] {
        for (int k = 0; k < per_station; ++k) {
          const auto t0 = std::chrono::steady_clock::now();
          const bool ok = c->Request("serial").rfind("200 0x", 0) == 0;
          times.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
          if (!ok) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    allocated += int64_t{stations} * per_station;
  }
  std::vector<double> all;
  for (const auto& v : reply_s) all.insert(all.end(), v.begin(), v.end());
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    const auto at = [&all](double q) {
      return all[std::min(all.size() - 1,
                          static_cast<size_t>(q * static_cast<double>(all.size())))];
    };
    state.counters["p50_ms"] = 1e3 * at(0.50);
    state.counters["p99_ms"] = 1e3 * at(0.99);
  }
  if (failures > 0) state.SkipWithError("a serial request failed");
  state.SetItemsProcessed(allocated);
  clients.clear();
  for (auto& s : servers) s->Stop();
  servers.clear();
  dbs.clear();
  scratch.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(StoreAllocations)
    ->ArgNames({"store", "stations", "servers"})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({0, 32, 1})
    ->Args({1, 32, 1})
    ->Args({0, 32, 4})
    ->Args({1, 32, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The console table, then each case's two stores side by side.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto rate = run.counters.find("items_per_second");
      const auto p99 = run.counters.find("p99_ms");
      if (rate == run.counters.end() || p99 == run.counters.end()) continue;
      const std::string& label = run.report_label;
      const size_t comma = label.find(", ");
      if (comma == std::string::npos) continue;
      figures_[label.substr(comma + 2)][label.substr(0, comma)] = {rate->second.value,
                                                                   p99->second.value};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSerial allocations through the protocol, SQLite against PostgreSQL:\n");
    for (const auto& [setup, stores] : figures_) {
      std::printf("  %-32s", setup.c_str());
      for (const char* store : {"SQLite", "PostgreSQL"}) {
        const auto it = stores.find(store);
        if (it == stores.end()) {
          std::printf("  %s: not run", store);
        } else {
          std::printf("  %s: %7.0f /s, p99 %6.2f ms", store, it->second.rate, it->second.p99_ms);
        }
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  struct Figure {
    double rate = 0;
    double p99_ms = 0;
  };
  std::map<std::string, std::map<std::string, Figure>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
