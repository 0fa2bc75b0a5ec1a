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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testserver/protocol/client.h"
#include "testserver/protocol/server.h"
#include "testserver/store/database.h"

namespace {

constexpr uint32_t kPassword = 0xBE4C4;

std::string ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/server_alloc_bench_XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  return mkdtemp(dir.data()) ? std::string(dir.data()) : std::string();
}

void ProtocolAllocations(benchmark::State& state) {
  const int stations = static_cast<int>(state.range(0));
  const int per_station = std::max(2, 64 / stations);  // about 64 values per round
  const std::string dir = ScratchDir();
  std::string error;
  auto db = tktest::Database::Open(dir + "/server.db", &error);
  if (!db) {
    state.SkipWithError(error.c_str());
    return;
  }
  tktest::ServerConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.password = kPassword;
  config.log = [](const std::string&) {};
  tktest::Server server(config, db.get());
  if (!server.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::unique_ptr<tktest::StationClient>> clients;
  for (int i = 0; i < stations; ++i) {
    auto c = std::make_unique<tktest::StationClient>();
    if (!c->Connect("127.0.0.1", server.port()) ||
        c->Request(tktest::StationClient::LoginLine(kPassword)) != "200") {
      state.SkipWithError("login failed");
      return;
    }
    clients.push_back(std::move(c));
  }
  std::atomic<int64_t> failures{0};
  int64_t allocated = 0;
  // Reply times in seconds, one vector per station so that the threads share nothing.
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
  state.counters["stations"] = stations;
  clients.clear();
  server.Stop();
  db.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(ProtocolAllocations)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same schema, pragmas and transaction per value, with no server around it.
void BareSqliteAllocations(benchmark::State& state) {
  const std::string dir = ScratchDir();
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
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      if (run.run_name.function_name == "BareSqliteAllocations") {
        bare_rate_ = rate->second.value;
      } else if (run.counters.count("p99_ms") != 0) {
        protocol_.push_back({static_cast<int>(run.counters.at("stations").value),
                             rate->second.value, run.counters.at("p50_ms").value,
                             run.counters.at("p99_ms").value});
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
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
    std::fflush(stdout);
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
