// The cost of one flash-read transaction (the two-item frame: write the read pointer 61810,
// read the 32-byte window 61812) through the device library to a simulated device on a real
// loopback socket, against a raw TCP ping-pong of the same sizes (20 bytes out, 40 back) and
// against the Modbus library (libmodbus, the benchmark's peer only) reading the same 32 bytes
// from the same device. The kinds are measured in short interleaved batches; the counters give
// the median and minimum per-batch ratio to raw TCP (target: the library at most 1.2 times
// raw, and below the peer). After the table, one paragraph per run gives the figures against
// the targets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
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

// A simulated device on its own thread: accepts connections and serves each on a thread of its
// own with a ModbusSession until the client closes it. All connections reach the one device,
// so the device library and the Modbus library read the same flash.
class DeviceThread {
 public:
  DeviceThread()
      : start_(std::chrono::steady_clock::now()),
        device_(
            sim::Scenario(),
            [this] {
              return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start_)
                                               .count());
            },
            0) {
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Accept(); });
  }
  ~DeviceThread() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    thread_.join();
    for (std::thread& t : sessions_) t.join();
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      NoDelay(fd);
      sessions_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    sim::ModbusSession session(&device_, sim::Interface::kUsb);
    uint8_t buffer[4096];
    std::string out;
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.clear();
      bool open;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        open = session.OnBytes(buffer, static_cast<size_t>(n), &out);
      }
      if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      if (!open) break;
    }
    close(fd);
  }

  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;  // one device, several connections
  sim::Z5Device device_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> sessions_;  // only the accept thread adds to it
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

// One batch of kBatch round trips of each kind per benchmark iteration, the kinds in an order
// that turns with every batch, so that a noisy stretch of the machine hits them all alike.
// The ratios are taken per batch. Their median, and the ratio of each kind's fastest batch (a
// floor that noise can only raise, never lower), are what a noisy machine cannot move much,
// unlike the mean of one long run.
constexpr int kBatch = 32;

enum Kind { kLibrary, kRaw, kPeerRead, kPeerWindow, kKinds };

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Minimum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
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
  // One flash read through the device library: the two-item frame; the 32 bytes land at 8.
  auto library_read = [&](uint32_t address) {
    PutFrameHeader(frame, kRequestSize);
    PutWrite32(frame + 8, 61810, address);
    frame[16] = 0;
    frame[17] = 61812 >> 8;
    frame[18] = 61812 & 0xFF;
    frame[19] = 16;
    return TKM_MBFBComm(handle, 0, frame, &error_address) == 0;
  };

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
  uint8_t request[kRequestSize] = {};
  uint8_t response[kResponseSize];
  auto raw_round_trip = [&] {
    if (send(raw, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(kRequestSize)) {
      return false;
    }
    size_t got = 0;
    while (got < kResponseSize) {
      const ssize_t n = recv(raw, response + got, kResponseSize - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };

  // The peer: the Modbus library on its own connection to the same device. The device has no
  // combined write-and-read function, so a flash read at a new address is a write of the read
  // pointer and a read of the 16-register window; the window read alone is timed too.
  modbus_t* peer = modbus_new_tcp("127.0.0.1", device.port());
  if (peer == nullptr || modbus_connect(peer) != 0) {
    if (peer != nullptr) modbus_free(peer);
    state.SkipWithError("the Modbus library cannot reach the simulated device");
    return;
  }
  uint16_t window[16];
  auto peer_read = [&](uint32_t address) {
    const uint16_t pointer[2] = {static_cast<uint16_t>(address >> 16),
                                 static_cast<uint16_t>(address)};
    return modbus_write_registers(peer, 61810, 2, pointer) == 2 &&
           modbus_read_registers(peer, 61812, 16, window) == 16;
  };
  auto peer_window = [&] { return modbus_read_registers(peer, 61812, 16, window) == 16; };

  // Both read the same 32 bytes: the first window of the identity page, compared byte by byte.
  if (!library_read(z5::IdentityPageAddress) || !peer_read(z5::IdentityPageAddress)) {
    state.SkipWithError("the first flash read failed");
    return;
  }
  for (int i = 0; i < 16; ++i) {
    if (frame[8 + 2 * i] != (window[i] >> 8) || frame[9 + 2 * i] != (window[i] & 0xFF)) {
      state.SkipWithError("the device library and the Modbus library read different bytes");
      return;
    }
  }

  using Clock = std::chrono::steady_clock;
  std::vector<double> ratio;       // library / raw, per batch
  std::vector<double> peer_ratio;  // peer flash read / raw, per batch
  std::vector<double> us[kKinds];  // per round trip, per batch
  uint64_t batch = 0;
  const char* failed = nullptr;
  for (auto _ : state) {
    double seconds[kKinds] = {};
    for (int k = 0; k < kKinds && failed == nullptr; ++k) {
      const int kind = static_cast<int>((batch + static_cast<uint64_t>(k)) % kKinds);
      uint32_t address = z5::IdentityPageAddress;
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        bool ok = false;
        switch (kind) {
          case kLibrary:
            ok = library_read(address);
            break;
          case kRaw:
            ok = raw_round_trip();
            break;
          case kPeerRead:
            ok = peer_read(address);
            break;
          case kPeerWindow:
            ok = peer_window();
            break;
        }
        if (!ok) {
          failed = kind == kRaw ? "the raw ping-pong lost its connection" : "a flash read failed";
          break;
        }
        address = z5::IdentityPageAddress + (address + 32 - z5::IdentityPageAddress) % 4096;
      }
      seconds[kind] = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (failed != nullptr) break;
    benchmark::DoNotOptimize(frame[8]);
    benchmark::DoNotOptimize(window[0]);
    ++batch;
    ratio.push_back(seconds[kLibrary] / seconds[kRaw]);
    peer_ratio.push_back(seconds[kPeerRead] / seconds[kRaw]);
    for (int k = 0; k < kKinds; ++k) us[k].push_back(1e6 * seconds[k] / kBatch);
    state.SetIterationTime(seconds[kLibrary]);  // the time of one batch of the library
  }
  close(raw);
  modbus_close(peer);
  modbus_free(peer);
  TKM_Close(handle);
  tkm::ResetLibraryForTesting();
  if (failed != nullptr) {
    state.SkipWithError(failed);
    return;
  }
  if (ratio.empty()) return;
  state.counters["batches"] = static_cast<double>(ratio.size());
  state.counters["ratio_median"] = Median(ratio);
  state.counters["ratio_fastest"] = Minimum(us[kLibrary]) / Minimum(us[kRaw]);
  state.counters["peer_ratio_median"] = Median(peer_ratio);
  state.counters["peer_ratio_fastest"] = Minimum(us[kPeerRead]) / Minimum(us[kRaw]);
  state.counters["library_us"] = Median(us[kLibrary]);
  state.counters["raw_us"] = Median(us[kRaw]);
  state.counters["peer_us"] = Median(us[kPeerRead]);
  state.counters["peer_window_us"] = Median(us[kPeerWindow]);
}
BENCHMARK(BM_FlashReadTransactionVsRawPingPong)->UseManualTime()->Iterations(2000);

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

// The console table, then each finished run of the round-trip benchmark in words, against the
// targets: the device library at most kTargetRatio times raw TCP, and faster than the peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.counters.find("ratio_median") == run.counters.end()) continue;
      const auto value = [&run](const char* name) { return run.counters.at(name).value; };
      std::printf(
          "\nFlash read of 32 bytes, per round trip, medians over %.0f interleaved batches of %d:\n"
          "  device library     %8.2f us\n"
          "  raw TCP ping-pong  %8.2f us\n"
          "  Modbus library     %8.2f us (pointer write and window read; the window read alone "
          "%.2f us)\n"
          "  library / raw: median %.3f, fastest batches %.3f (target at most %.2f): %s\n"
          "  Modbus library / raw: median %.3f, fastest batches %.3f; the device library is %s\n",
          value("batches"), kBatch, value("library_us"), value("raw_us"), value("peer_us"),
          value("peer_window_us"), value("ratio_median"), value("ratio_fastest"), kTargetRatio,
          value("ratio_median") <= kTargetRatio ? "within target" : "OVER TARGET",
          value("peer_ratio_median"), value("peer_ratio_fastest"),
          value("library_us") < value("peer_us") ? "below the peer (target met)"
                                                 : "NOT below the peer");
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench_support::RunBenchmarks(argc, argv, &reporter);
}
