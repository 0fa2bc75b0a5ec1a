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
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "testing/server_databases.h"
#include "testserver/protocol/client.h"
#include "testserver/protocol/server.h"
#include "testserver/store/database.h"

namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;

constexpr uint32_t kPassword = 0x5B0E;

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
  const std::string dir = bench_support::ScratchDir("server_store_bench");
  std::string error;
  auto scratch = std::make_unique<ScratchDatabase>();
  if (!scratch->Create(backend, dir, "bench", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const tktest::ServerConfig config = bench_support::LoopbackServerConfig(kPassword);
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
    clients.push_back(bench_support::LoggedInStation(
        servers[static_cast<size_t>(i % server_count)]->port(), kPassword));
    if (!clients.back()) {
      state.SkipWithError("login failed");
      return;
    }
  }
  bench_support::AllocationRounds(state, clients, per_station);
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
class SideBySideReporter : public bench_support::FiguresReporter {
 protected:
  void Take(const Run& run) override {
    const auto rate = run.counters.find("items_per_second");
    const auto p99 = run.counters.find("p99_ms");
    if (rate == run.counters.end() || p99 == run.counters.end()) return;
    const std::string& label = run.report_label;
    const size_t comma = label.find(", ");
    if (comma == std::string::npos) return;
    figures_[label.substr(comma + 2)][label.substr(0, comma)] = {rate->second.value,
                                                                 p99->second.value};
  }
  void PrintTargets() override {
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
  SideBySideReporter reporter;
  return bench_support::RunBenchmarks(argc, argv, &reporter);
}
