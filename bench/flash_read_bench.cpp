// The cost of one flash-read transaction (the two-item frame: write the read pointer 61810,
// read the 32-byte window 61812) through the device library to a simulated device on a real
// loopback socket, against a raw TCP ping-pong of the same sizes (20 bytes out, 40 back).
// The counter "ratio" is library time / raw time per round trip, measured alternately in the
// same run; the target is at most 1.2. After the table, one line per run gives the ratio
// against the target and, with --benchmark_repetitions, the spread of the runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/z5_constants.h"
#include "sim/device.h"
#include "sim/modbus_session.h"
#include "tkm/tkm.h"

namespace {

constexpr double kTargetRatio = 1.2;
constexpr size_t kRequestSize = 20;   // header 8 + write entry 4 + 4 data + read entry 4
constexpr size_t kResponseSize = 40;  // header 8 + 32 bytes

int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A simulated device on its own thread: accepts connections one after another and serves each
// with a ModbusSession until the client closes it.
class DeviceThread {
 public:
  DeviceThread() {
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DeviceThread() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    const auto start = std::chrono::steady_clock::now();
    sim::Z5Device device(
        sim::Scenario(),
        [start] {
          return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
        },
        0);
    while (!stop_) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      NoDelay(fd);
      sim::ModbusSession session(&device, sim::Interface::kUsb);
      uint8_t buffer[4096];
      std::string out;
      for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.clear();
        const bool open = session.OnBytes(buffer, static_cast<size_t>(n), &out);
        if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        if (!open) break;
      }
      close(fd);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads a request of kRequestSize bytes, answers kResponseSize bytes.
class PingPongThread {
 public:
  PingPongThread() {
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      NoDelay(fd);
      uint8_t request[kRequestSize];
      uint8_t response[kResponseSize] = {};
      for (;;) {
        size_t got = 0;
        while (got < kRequestSize) {
          const ssize_t n = recv(fd, request + got, kRequestSize - got, 0);
          if (n <= 0) {
            close(fd);
            return;
          }
          got += static_cast<size_t>(n);
        }
        if (send(fd, response, sizeof response, MSG_NOSIGNAL) < 0) break;
      }
      close(fd);
    });
  }
  ~PingPongThread() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void PutFrameHeader(uint8_t* f, size_t size) {
  std::memset(f, 0, 8);
  f[4] = static_cast<uint8_t>((size - 6) >> 8);
  f[5] = static_cast<uint8_t>(size - 6);
  f[7] = 76;
}

void PutWrite32(uint8_t* at, uint16_t address, uint32_t v) {
  at[0] = 1;
  at[1] = static_cast<uint8_t>(address >> 8);
  at[2] = static_cast<uint8_t>(address);
  at[3] = 2;
  for (int i = 0; i < 4; ++i) at[4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void BM_FlashReadTransactionVsRawPingPong(benchmark::State& state) {
  DeviceThread device;
  PingPongThread pong;
  const std::string endpoint = "127.0.0.1:" + std::to_string(device.port());
  setenv("TKM_USB_ENDPOINT", endpoint.c_str(), 1);
  int handle = 0;
  if (TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle) != 0) {
    state.SkipWithError("the device library cannot open the simulated device");
    return;
  }
  uint8_t frame[TKM_FRAME_BUFFER_SIZE];
  PutFrameHeader(frame, 16);  // the key, once, as a page read does
  PutWrite32(frame + 8, 61800, z5::kIdentityRegion.key);
  int error_address = 0;
  if (TKM_MBFBComm(handle, 0, frame, &error_address) != 0) {
    state.SkipWithError("the key write failed");
    return;
  }

  const int raw = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(pong.port()));
  if (connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("cannot reach the ping-pong server");
    return;
  }
  NoDelay(raw);

  using Clock = std::chrono::steady_clock;
  double library_s = 0;
  double raw_s = 0;
  uint32_t address = z5::IdentityPageAddress;
  uint8_t request[kRequestSize] = {};
  uint8_t response[kResponseSize];
  bool failed = false;
  for (auto _ : state) {
    PutFrameHeader(frame, kRequestSize);
    PutWrite32(frame + 8, 61810, address);
    frame[16] = 0;
    frame[17] = 61812 >> 8;
    frame[18] = 61812 & 0xFF;
    frame[19] = 16;
    const auto t0 = Clock::now();
    const int rc = TKM_MBFBComm(handle, 0, frame, &error_address);
    const auto t1 = Clock::now();
    if (rc != 0) {
      state.SkipWithError("a flash-read transaction failed");
      failed = true;
      break;
    }
    benchmark::DoNotOptimize(frame[8]);
    address = z5::IdentityPageAddress + (address + 32 - z5::IdentityPageAddress) % 4096;

    const auto t2 = Clock::now();
    send(raw, request, sizeof request, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < kResponseSize) {
      const ssize_t n = recv(raw, response + got, kResponseSize - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(response[0]);
    if (got != kResponseSize) {
      state.SkipWithError("the raw ping-pong lost its connection");
      failed = true;
      break;
    }

    const double library = std::chrono::duration<double>(t1 - t0).count();
    library_s += library;
    raw_s += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(library);
  }
  close(raw);
  TKM_Close(handle);
  tkm::ResetLibraryForTesting();
  if (!failed && raw_s > 0) {
    state.counters["ratio"] = library_s / raw_s;
    state.counters["raw_us"] = 1e6 * raw_s / static_cast<double>(state.iterations());
    state.counters["library_us"] = 1e6 * library_s / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_FlashReadTransactionVsRawPingPong)->UseManualTime()->MinTime(1.0);

// The device's own share of the round trip: one flash-read frame through a ModbusSession,
// no sockets.
void BM_DeviceSideOfOneFlashRead(benchmark::State& state) {
  sim::Z5Device device(
      sim::Scenario(), [] { return uint64_t{0}; }, 0);
  sim::ModbusSession session(&device, sim::Interface::kUsb);
  uint8_t key[16];
  PutFrameHeader(key, sizeof key);
  PutWrite32(key + 8, 61800, z5::kIdentityRegion.key);
  std::string out;
  session.OnBytes(key, sizeof key, &out);
  uint8_t frame[kRequestSize];
  PutFrameHeader(frame, kRequestSize);
  PutWrite32(frame + 8, 61810, z5::IdentityPageAddress);
  frame[16] = 0;
  frame[17] = 61812 >> 8;
  frame[18] = 61812 & 0xFF;
  frame[19] = 16;
  for (auto _ : state) {
    out.clear();
    session.OnBytes(frame, sizeof frame, &out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != kResponseSize) state.SkipWithError("unexpected response size");
}
BENCHMARK(BM_DeviceSideOfOneFlashRead);

// The console table, then the ratio of every finished run of the round-trip benchmark in words.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const auto ratio = run.counters.find("ratio");
      if (ratio == run.counters.end()) continue;
      Result r;
      r.ratio = ratio->second.value;
      r.library_us = run.counters.at("library_us").value;
      r.raw_us = run.counters.at("raw_us").value;
      results_.push_back(r);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (results_.empty()) return;
    std::printf(
        "\nFlash-read round trip, device library / raw TCP ping-pong (target at most %.2f):\n",
        kTargetRatio);
    std::vector<double> ratios;
    for (size_t i = 0; i < results_.size(); ++i) {
      const Result& r = results_[i];
      std::printf("  run %zu: ratio %.3f  (library %.2f us, raw %.2f us per round trip)  %s\n",
                  i + 1, r.ratio, r.library_us, r.raw_us,
                  r.ratio <= kTargetRatio ? "within target" : "OVER TARGET");
      ratios.push_back(r.ratio);
    }
    if (ratios.size() > 1) {
      std::sort(ratios.begin(), ratios.end());
      const size_t n = ratios.size();
      const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
      std::printf(
          "  over %zu runs: ratio min %.3f, median %.3f, max %.3f; %zu of %zu within target\n", n,
          ratios.front(), median, ratios.back(),
          static_cast<size_t>(std::count_if(ratios.begin(), ratios.end(),
                                            [](double v) { return v <= kTargetRatio; })),
          n);
    }
    std::fflush(stdout);
  }

 private:
  struct Result {
    double ratio = 0;
    double library_us = 0;
    double raw_us = 0;
  };
  std::vector<Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
