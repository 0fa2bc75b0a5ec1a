// Serial-number allocations per second: through the station protocol with 1 and with 32
// stations connected at once, against a bare SQLite allocate-and-commit loop with the same
// durability (WAL, synchronous=FULL, one transaction per value). The protocol runs also give
// the p50 and p99 reply time of one "serial" request. After the table, the figures are printed
// against the targets: with 32 stations at least the bare loop's rate (their allocations share
// commits), and p99 under 50 ms. The databases live in a
// scratch directory under TMPDIR (default /tmp), so the figures are those of that file system.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "testserver/protocol/client.h"
#include "testserver/protocol/server.h"
#include "testserver/store/database.h"

namespace {

constexpr uint32_t kPassword = 0xBE4C4;

void ProtocolAllocations(benchmark::State& state) {
  const int stations = static_cast<int>(state.range(0));
  const int per_station = std::max(2, 64 / stations);  // about 64 values per round
  const std::string dir = bench_support::ScratchDir("server_alloc_bench");
  std::string error;
  auto db = tktest::Database::Open(dir + "/server.db", &error);
  if (!db) {
    state.SkipWithError(error.c_str());
    return;
  }
  const tktest::ServerConfig config = bench_support::LoopbackServerConfig(kPassword);
  tktest::Server server(config, db.get());
  if (!server.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::unique_ptr<tktest::StationClient>> clients;
  for (int i = 0; i < stations; ++i) {
    clients.push_back(bench_support::LoggedInStation(server.port(), kPassword));
    if (!clients.back()) {
      state.SkipWithError("login failed");
      return;
    }
  }
  bench_support::AllocationRounds(state, clients, per_station);
  state.counters["stations"] = stations;
  clients.clear();
  server.Stop();
  db.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(ProtocolAllocations)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same schema, pragmas and transaction per value, with no server around it.
void BareSqliteAllocations(benchmark::State& state) {
  const std::string dir = bench_support::ScratchDir("server_alloc_bench");
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/bare.db").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("cannot open the database");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE serials(value INTEGER PRIMARY KEY, session INTEGER NOT NULL, "
               "time INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "SELECT MAX(value) FROM serials WHERE value BETWEEN ? AND ?", -1, &select,
                     nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO serials(value, session, time) VALUES(?, 1, 0)", -1, &insert,
                     nullptr);
  int64_t allocated = 0;
  bool ok = true;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(select, 1, 470010002);
    sqlite3_bind_int64(select, 2, 480010000);
    int64_t next = 470010002;
    if (sqlite3_step(select) == SQLITE_ROW && sqlite3_column_type(select, 0) != SQLITE_NULL) {
      next = sqlite3_column_int64(select, 0) + 1;
    }
    sqlite3_reset(select);
    sqlite3_bind_int64(insert, 1, next);
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    ++allocated;
  }
  if (!ok) state.SkipWithError("an allocation failed");
  state.SetItemsProcessed(allocated);
  sqlite3_finalize(select);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BareSqliteAllocations)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

constexpr double kTargetP99Ms = 50;

// The console table, then the protocol's rates and reply times against the bare loop's rate.
class TargetReporter : public bench_support::FiguresReporter {
 protected:
  void Take(const Run& run) override {
    const auto rate = run.counters.find("items_per_second");
    if (rate == run.counters.end()) return;
    if (run.run_name.function_name == "BareSqliteAllocations") {
      bare_rate_ = rate->second.value;
    } else if (run.counters.count("p99_ms") != 0) {
      protocol_.push_back({static_cast<int>(run.counters.at("stations").value), rate->second.value,
                           run.counters.at("p50_ms").value, run.counters.at("p99_ms").value});
    }
  }
  void PrintTargets() override {
    std::printf(
        "\nSerial allocations through the protocol (targets: at least the bare SQLite "
        "loop's rate, p99 under %.0f ms):\n",
        kTargetP99Ms);
    if (bare_rate_ > 0) std::printf("  bare SQLite allocate-and-commit: %8.0f /s\n", bare_rate_);
    for (const Protocol& p : protocol_) {
      // One station waits for each value's own commit and its round trip, so it cannot beat a
      // loop that only commits: the rate target is the factory's, many stations at once,
      // whose allocations share commits.
      const char* rate = p.stations == 1 ? "rate shown, not judged (one commit per value)"
                         : bare_rate_ > 0 && p.rate >= bare_rate_ ? "rate met"
                                                                  : "RATE BELOW BARE";
      std::printf("  %2d station(s): %8.0f /s (%.2f of bare), p50 %.2f ms, p99 %.2f ms: %s, %s\n",
                  p.stations, p.rate, bare_rate_ > 0 ? p.rate / bare_rate_ : 0.0, p.p50_ms,
                  p.p99_ms, rate, p.p99_ms < kTargetP99Ms ? "p99 met" : "P99 OVER TARGET");
    }
  }

 private:
  struct Protocol {
    int stations;
    double rate;
    double p50_ms;
    double p99_ms;
  };
  double bare_rate_ = 0;
  std::vector<Protocol> protocol_;
};

}  // namespace

int main(int argc, char** argv) {
  TargetReporter reporter;
  return bench_support::RunBenchmarks(argc, argv, &reporter);
}
