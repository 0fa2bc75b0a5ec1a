// What the benchmark programs share: their scratch directories, stations asking the test server
// for serials and timing each reply, the SQL script that fills a scratch store, and the reporter
// that prints the console table and then the bench's figures against its targets.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testserver/protocol/client.h"
#include "testserver/protocol/server.h"

namespace bench_support {

// A new directory TMPDIR/<name>_XXXXXX (TMPDIR default /tmp); "" when it cannot be made.
inline std::string ScratchDir(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/" + name + "_XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  return mkdtemp(dir.data()) ? std::string(dir.data()) : std::string();
}

// The statements as one script, each ?T replaced by now (the newest run's time).
inline std::string FillScript(const std::vector<const char*>& statements, const std::string& now) {
  std::string sql;
  for (const char* statement : statements) sql += std::string(statement) + ";\n";
  for (size_t at; (at = sql.find("?T")) != std::string::npos;) sql.replace(at, 2, now);
  return sql;
}

// 100 000 reports: run i is of device 470010002 + i/3, a calibration ("test") where i%3 is 0
// and a "qtest" otherwise, in session i + 1, one run every 86 s, the newest at ?T.
constexpr const char* kFillReports =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
    "INSERT INTO reports(id, kind, serial, session, time, body) SELECT i + 1, CASE i % 3 WHEN "
    "0 THEN 'test' ELSE 'qtest' END, 470010002 + i / 3, i + 1, ?T - (99999 - i) * 86, '' "
    "FROM n";

// A test server on a free loopback port taking password, its log kept quiet (the figures are
// the bench's output).
inline tktest::ServerConfig LoopbackServerConfig(uint32_t password) {
  tktest::ServerConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.password = password;
  config.log = [](const std::string&) {};
  return config;
}

// A station connected to the server at port and logged in with password; null when it could
// not connect or was refused.
inline std::unique_ptr<tktest::StationClient> LoggedInStation(int port, uint32_t password) {
  auto c = std::make_unique<tktest::StationClient>();
  if (!c->Connect("127.0.0.1", port) ||
      c->Request(tktest::StationClient::LoginLine(password)) != "200") {
    return nullptr;
  }
  return c;
}

// One "serial" request of a logged-in station, its reply time in seconds added to times;
// whether a value was handed out.
inline bool TimedSerial(tktest::StationClient& c, std::vector<double>* times) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = c.Request("serial").rfind("200 0x", 0) == 0;
  times->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return ok;
}

// The rounds of state: in each, every station asks for per_station serials on a thread of its
// own. Then the p50_ms and p99_ms counters of every reply time, an error where a request failed,
// and the serials handed out as the items processed.
inline void AllocationRounds(benchmark::State& state,
                             const std::vector<std::unique_ptr<tktest::StationClient>>& clients,
                             int per_station) {
  std::atomic<int64_t> failures{0};
  int64_t allocated = 0;
  // Reply times in seconds, one vector per station so that the threads share nothing.
  std::vector<std::vector<double>> reply_s(clients.size());
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&c = clients[i], &times = reply_s[i], &failures, per_station] {
        for (int k = 0; k < per_station; ++k) {
          if (!TimedSerial(*c, &times)) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    allocated += static_cast<int64_t>(clients.size()) * per_station;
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
}

// The console table, then the bench's figures against its targets: each run that finished (an
// iteration, without an error) is handed to Take as it is reported, and PrintTargets says them
// after the table.
class FiguresReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) final {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Take(run);
    }
  }
  void Finalize() final {
    ConsoleReporter::Finalize();
    PrintTargets();
    std::fflush(stdout);
  }

 protected:
  virtual void Take(const Run& run) = 0;
  virtual void PrintTargets() = 0;
};

// A benchmark program's main: the benchmarks its command line names, reported by reporter.
inline int RunBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
