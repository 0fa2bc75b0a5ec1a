// One whole run of the calibration-bench station (tktest_cal's profile) in-process: a new
// standard board in the jig with the meter, a scripted test server, the configuration and
// image files, all on the virtual clock. Reports the CPU time of one run, from the first row
// to the verdict, and the peak heap in use during it beyond what the ready bench holds (the
// station's allocations and the little the simulated bench adds while it serves them), and
// prints both against the targets: under 1 s of CPU and under 8 MB. After the figures it lists
// the rows of the last run, so that a figure is never read without knowing how far the run got.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "core/context.h"
#include "sim/firmware_image_writer.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "testing/scripted_server_peer.h"

// ---- heap accounting: every operator new of the process -------------------------------------

namespace {

std::atomic<size_t> g_heap_in_use{0};
std::atomic<size_t> g_heap_peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = g_heap_in_use += malloc_usable_size(p);
  size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  g_heap_in_use -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

constexpr double kTargetCpuSeconds = 1.0;
constexpr double kTargetHeapBytes = 8.0 * 1024 * 1024;

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct RunFigures {
  double cpu_seconds = 0;  // the station's run, bench ready
  size_t peak_heap = 0;    // above what the ready bench holds
  size_t bench_heap = 0;   // the ready bench itself (its 4 MB flash the most of it)
  std::string rows;        // the last run's rows: name, status, details
};
RunFigures g_worst;

void Worst(double* kept, double value) { *kept = std::max(*kept, value); }
void Worst(size_t* kept, size_t value) { *kept = std::max(*kept, value); }

// One whole station run against a bench built for it.
void CalibrationBenchRun() {
  const size_t empty = g_heap_in_use.load();
  z5test::Bench bench(z5test::Bench::ScenarioFile("new_board"));
  z5::FakeEnv& env = bench.env();
  auto server = std::make_shared<z5::ServerScript>();
  server->replies = {"200\r\n", "200 0x1c03c892\r\n", "200 0x025a35002001\r\n", "200\r\n"};
  z5::ServeScript(&env, "127.0.0.1", 5001, server);
  env.SetSetting("TKTEST_SERVER_PASSWORD", "5A5A");
  env.AddFile("TKTestZ5.cfg",
              "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:127.0.0.3\nWireless_SubNet:255.0.0.0\n"
              "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\n"
              "Ethernet_DHCP:0\n");
  sim::ImageSpec recovery;
  recovery.version = 1.01f;
  recovery.second_version = 1.01f;
  env.AddFile("Z5recovery_10100.bin", sim::BuildImageFile(recovery));
  env.AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(1000));

  const size_t ready = g_heap_in_use.load();
  g_heap_peak = ready;
  const double start = ProcessCpuSeconds();
  std::string rows;
  {
    z5::TestSequencer sequencer(z5::kCalibrationProfile);
    sequencer.RunTests();
    for (int i = 0; i < sequencer.context().TestCount; ++i) {
      const z5::TestEntry& e = sequencer.entry(i);
      char line[320];
      std::snprintf(line, sizeof(line), "  %-26s %d %s\n", e.name, e.status, e.details);
      rows += line;
    }
  }
  Worst(&g_worst.cpu_seconds, ProcessCpuSeconds() - start);
  Worst(&g_worst.peak_heap, g_heap_peak.load() - ready);
  Worst(&g_worst.bench_heap, ready - empty);
  g_worst.rows = std::move(rows);
}

void WholeCalibrationBenchRun(benchmark::State& state) {
  for (auto _ : state) CalibrationBenchRun();
  state.counters["peak_heap_MB"] = static_cast<double>(g_worst.peak_heap) / (1024.0 * 1024.0);
}
BENCHMARK(WholeCalibrationBenchRun)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_worst.rows.empty()) return 0;
  const double mb = 1024.0 * 1024.0;
  const double heap_mb = static_cast<double>(g_worst.peak_heap) / mb;
  std::printf(
      "\nOne calibration-bench run in-process, from the first row to the verdict (worst of the "
      "runs above):\n"
      "  CPU time   %8.1f ms   target under %.0f ms   %s\n"
      "  peak heap  %8.2f MB   target under %.0f MB   %s   (beyond the %.2f MB of the bench as "
      "built, whose simulated flash is 4 MB)\n"
      "Rows of the last run (name, status 2 Passed / 4 Error / 5 Fatal / 6 Skipped, details):\n%s",
      g_worst.cpu_seconds * 1000, kTargetCpuSeconds * 1000,
      g_worst.cpu_seconds < kTargetCpuSeconds ? "met" : "MISSED", heap_mb, kTargetHeapBytes / mb,
      static_cast<double>(g_worst.peak_heap) < kTargetHeapBytes ? "met" : "MISSED",
      static_cast<double>(g_worst.bench_heap) / mb, g_worst.rows.c_str());
  return 0;
}
