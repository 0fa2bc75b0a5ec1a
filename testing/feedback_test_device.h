// Test support for the device-access tests: a small Z5 stand-in that speaks Modbus TCP
// function 76 to the device library through a FakeEnv endpoint, keeps plain registers and a
// flash behind the window registers, records every request frame, and fails on request.
//
// The flash erases to 0xFF and a write can only clear bits, as on the device; every erase
// and write must carry the key of the region it touches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/z5_constants.h"
#include "run/run_state.h"
#include "testing/fake_env.h"
#include "tkm/tkm.h"

namespace z5::testing_device {

// One register entry of a recorded request.
struct Entry {
  bool write = false;
  int address = 0;
  int count = 0;
  std::vector<uint8_t> data;  // write entries only
};

// A request as the device received it.
struct Request {
  std::vector<uint8_t> bytes;  // the whole frame, header included
  std::vector<Entry> entries;
};

class FeedbackDevice {
 public:
  static constexpr int kKeyRegister = 61800;
  static constexpr int kReadPointerRegister = 61810;
  static constexpr int kReadDataRegister = 61812;
  static constexpr int kEraseRegister = 61820;
  static constexpr int kWriteRegister = 61830;
  static constexpr uint8_t kExceptionDeviceFailure = 4;

  FeedbackDevice() : flash_(FlashSize, 0xFF) {}

  // Serves the USB endpoint of env at host:port.
  void Attach(FakeEnv* env, const std::string& host, int port) {
    env->Listen(host, port,
                [this]() -> std::unique_ptr<StreamPeer> { return std::make_unique<Peer>(this); });
  }

  std::map<int, uint16_t> registers;
  std::vector<Request> requests;
  // Faults: every erase fails; the request with this index (0-based) fails; a wrong key is
  // refused (always).
  bool fail_erase = false;
  int fail_request = -1;
  int erases = 0;
  int writes = 0;

  uint8_t* flash() { return flash_.data(); }

 private:
  class Peer : public StreamPeer {
   public:
    explicit Peer(FeedbackDevice* device) : device_(device) {}
    bool OnReceive(const uint8_t* data, size_t n, std::string* reply) override {
      pending_.append(reinterpret_cast<const char*>(data), n);
      while (pending_.size() >= 6) {
        size_t length = static_cast<uint8_t>(pending_[4]) << 8 | static_cast<uint8_t>(pending_[5]);
        if (pending_.size() < 6 + length) break;
        std::vector<uint8_t> frame(pending_.begin(), pending_.begin() + 6 + length);
        pending_.erase(0, 6 + length);
        reply->append(device_->Handle(frame));
      }
      return true;
    }

   private:
    FeedbackDevice* device_;
    std::string pending_;
  };

  static void PutU16(std::string* out, size_t at, uint16_t v) {
    (*out)[at] = static_cast<char>(v >> 8);
    (*out)[at + 1] = static_cast<char>(v);
  }
  static uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }

  std::string Exception(const std::vector<uint8_t>& frame, uint8_t code) {
    std::string out(9, '\0');
    out[0] = static_cast<char>(frame[0]);
    out[1] = static_cast<char>(frame[1]);
    PutU16(&out, 4, 3);
    out[6] = static_cast<char>(frame[6]);
    out[7] = static_cast<char>(frame[7] | 0x80);
    out[8] = static_cast<char>(code);
    return out;
  }

  bool KeyFits(uint32_t address) const {
    const FlashRegion* region = FindFlashRegion(address);
    return region != nullptr && region->key == key_;
  }

  // Applies one write entry; false when the device refuses it.
  bool Write(const Entry& e) {
    auto u32 = [&] { return e.data.size() >= 4 ? GetU32(e.data.data()) : 0u; };
    switch (e.address) {
      case kKeyRegister:
        key_ = u32();
        return true;
      case kReadPointerRegister:
        read_pointer_ = u32();
        return true;
      case kEraseRegister: {
        uint32_t page = u32();
        if (fail_erase || page % FlashPageSize != 0 || !KeyFits(page)) return false;
        std::fill(flash_.begin() + page, flash_.begin() + page + FlashPageSize, 0xFF);
        ++erases;
        return true;
      }
      case kWriteRegister: {
        uint32_t at = u32();
        size_t n = e.data.size() - 4;
        if (at + n > FlashSize || !KeyFits(at) || !KeyFits(at + static_cast<uint32_t>(n) - 1)) {
          return false;
        }
        for (size_t k = 0; k < n; ++k) flash_[at + k] &= e.data[4 + k];
        ++writes;
        return true;
      }
      default:
        for (int k = 0; k < e.count; ++k) {
          registers[e.address + k] = static_cast<uint16_t>(e.data[2 * k] << 8 | e.data[2 * k + 1]);
        }
        return true;
    }
  }

  void Read(const Entry& e, std::string* out) {
    auto put32 = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>(v >> s));
    };
    if (e.address == kReadDataRegister && e.count == 16) {
      for (uint32_t k = 0; k < 32; ++k) {
        uint32_t at = read_pointer_ + k;
        out->push_back(static_cast<char>(at < FlashSize ? flash_[at] : 0xFF));
      }
    } else if (e.address == kKeyRegister && e.count == 2) {
      put32(key_);
    } else if (e.address == kReadPointerRegister && e.count == 2) {
      put32(read_pointer_);
    } else {
      for (int k = 0; k < e.count; ++k) {
        uint16_t v = registers.count(e.address + k) ? registers[e.address + k] : 0;
        out->push_back(static_cast<char>(v >> 8));
        out->push_back(static_cast<char>(v));
      }
    }
  }

  std::string Handle(const std::vector<uint8_t>& frame) {
    Request request;
    request.bytes = frame;
    size_t at = 8;
    while (frame.size() >= 8 && at + 4 <= frame.size()) {
      Entry e;
      e.write = frame[at] == 1;
      e.address = frame[at + 1] << 8 | frame[at + 2];
      e.count = frame[at + 3];
      at += 4;
      if (e.write) {
        size_t n = static_cast<size_t>(e.count) * 2;
        if (at + n > frame.size()) break;
        e.data.assign(frame.begin() + static_cast<long>(at),
                      frame.begin() + static_cast<long>(at + n));
        at += n;
      }
      request.entries.push_back(e);
    }
    requests.push_back(request);
    int index = static_cast<int>(requests.size()) - 1;
    if (frame.size() < 8 || frame[7] != 76) return Exception(frame, 1);
    if (index == fail_request) return Exception(frame, kExceptionDeviceFailure);

    std::string data;
    for (const Entry& e : request.entries) {
      if (e.write) {
        if (!Write(e)) return Exception(frame, kExceptionDeviceFailure);
      } else {
        Read(e, &data);
      }
    }
    std::string out(8, '\0');
    out[0] = static_cast<char>(frame[0]);
    out[1] = static_cast<char>(frame[1]);
    PutU16(&out, 4, static_cast<uint16_t>(2 + data.size()));
    out[6] = static_cast<char>(frame[6]);
    out[7] = 76;
    return out + data;
  }

  std::vector<uint8_t> flash_;
  uint32_t key_ = 0;
  uint32_t read_pointer_ = 0;
};

// A FakeEnv with the device on its USB endpoint and an open handle to it.
class DeviceBench {
 public:
  DeviceBench() : scoped_(&env_) {
    tkm::ResetLibraryForTesting();
    ResetRunState();
    env_.SetSetting("TKM_USB_ENDPOINT", "127.0.0.1:5020");
    device_.Attach(&env_, "127.0.0.1", 5020);
    open_result_ = TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle_);
    device_.requests.clear();
  }
  ~DeviceBench() {
    ResetRunState();
    tkm::ResetLibraryForTesting();
  }
  DeviceBench(const DeviceBench&) = delete;
  DeviceBench& operator=(const DeviceBench&) = delete;

  FakeEnv& env() { return env_; }
  FeedbackDevice& device() { return device_; }
  int handle() const { return handle_; }
  int open_result() const { return open_result_; }

 private:
  FakeEnv env_;
  ScopedEnv scoped_;
  FeedbackDevice device_;
  int handle_ = 0;
  int open_result_ = -1;
};

}  // namespace z5::testing_device
