// The scripted Z5: the one hand-written frame-speaking device of the unit tests (device access,
// flash, upgrade and image loading, the identity, settings and calibration rows, the service
// utilities). Plain registers and a 4 MB flash behind the window registers, served over the
// feedback frame (Modbus function 76) to the device library through a FakeEnv endpoint. It
// records every request frame as sent, and injects faults by register, by request index or on
// every erase, so a test can produce the failures a healthy simulated bench never shows and
// assert the exact frames the station sent.
//
// The flash erases to 0xFF and a write can only clear bits, as on the device; every read,
// erase and write must carry the key of the region it touches, or the device refuses it with
// exception 4. The register numbers of the flash window are its own, not the station's map, so
// that a wrong number in the station's map shows up as a failing test.
//
// Test-only; header-only so that it stays out of the station library. Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "device/z5_constants.h"
#include "platform/byte_order.h"
#include "platform/env.h"
#include "run/run_state.h"
#include "station/profiles.h"
#include "testing/fake_env.h"
#include "tkm/tkm.h"

namespace z5::testing_support {

class ScriptedZ5 {
 public:
  static constexpr int kKeyRegister = 61800;
  static constexpr int kReadPointerRegister = 61810;
  static constexpr int kReadDataRegister = 61812;
  static constexpr int kEraseRegister = 61820;
  static constexpr int kWriteRegister = 61830;
  static constexpr uint8_t kExceptionDeviceFailure = 4;

  // One register entry of a request frame.
  struct Item {
    bool write = false;
    int address = 0;
    int count = 0;
    std::vector<uint8_t> data;  // write data as sent (big-endian register bytes)

    uint32_t U32() const { return data.size() < 4 ? 0 : GetBe32(data.data()); }
    uint16_t U16() const { return data.size() < 2 ? 0 : GetBe16(data.data()); }
  };

  // A request as the device received it.
  struct Request {
    std::vector<uint8_t> bytes;  // the whole frame, header included
    std::vector<Item> entries;
  };

  // What the device does with a frame: answer it, answer with an exception code, or drop
  // the connection without an answer.
  struct Fault {
    int exception = 0;  // Modbus exception code, 1..255
    bool drop = false;
  };

  ScriptedZ5() : flash_(FlashSize, 0xFF) {}

  // Registers: 16-bit cells, big-endian halves for 32-bit values. Unset cells read 0.
  std::map<int, uint16_t> registers;
  void SetU16(int address, uint16_t v) { registers[address] = v; }
  void SetU32(int address, uint32_t v) {
    registers[address] = static_cast<uint16_t>(v >> 16);
    registers[address + 1] = static_cast<uint16_t>(v);
  }
  void SetFloat(int address, float f) { SetU32(address, std::bit_cast<uint32_t>(f)); }
  void SetBytes(int address, const uint8_t* bytes, int n) {
    for (int i = 0; i < n; i += 2) {
      const uint8_t lo = i + 1 < n ? bytes[i + 1] : 0;
      registers[address + i / 2] = static_cast<uint16_t>(bytes[i] << 8 | lo);
    }
  }
  uint16_t U16(int address) const {
    auto it = registers.find(address);
    return it == registers.end() ? 0 : it->second;
  }
  uint32_t U32(int address) const { return uint32_t{U16(address)} << 16 | U16(address + 1); }

  // Flash: 4 MB erased to 0xFF.
  std::vector<uint8_t>& flash() { return flash_; }

  // Faults. A fault for the frame that reads or writes register `address` (the n-th such frame,
  // counting from 1; 0: every one).
  void FailOn(int address, Fault fault, int nth = 0) {
    faults_.push_back({address, nth, 0, fault});
  }
  // The request with this index (0-based, counting every frame received) fails with
  // exception 4; every page erase fails.
  int fail_request = -1;
  bool fail_erase = false;
  // Called after each register write item has been stored (a device's reaction to it).
  std::function<void(const Item&)> write_hook;
  // Called before each register read item is answered (a device whose value moves).
  std::function<void(const Item&)> read_hook;
  // Called on each page erase; returning a non-zero exception code refuses it.
  std::function<int(uint32_t page, uint32_t key)> erase_hook;

  // What the device received: every frame, in order.
  std::vector<Request> requests;
  // Page erases and write items the flash carried out.
  int erases = 0;
  int writes = 0;

  // The frames received, each as its items; all items in order.
  std::vector<std::vector<Item>> frames() const {
    std::vector<std::vector<Item>> out;
    for (const Request& r : requests) out.push_back(r.entries);
    return out;
  }
  std::vector<Item> items() const {
    std::vector<Item> out;
    for (const Request& r : requests) out.insert(out.end(), r.entries.begin(), r.entries.end());
    return out;
  }
  std::vector<Item> WritesTo(int address) const {
    std::vector<Item> out;
    for (const Item& i : items())
      if (i.write && i.address == address) out.push_back(i);
    return out;
  }
  // Every erase asked for (carried out or refused), and the key it came with.
  std::vector<uint32_t> erased_pages() const { return erased_; }
  std::vector<uint32_t> erase_keys() const { return erase_keys_; }

  // Serves connections on host:port of env, and names that endpoint as the USB endpoint of
  // the library.
  void Attach(FakeEnv* env, const std::string& host = "127.0.0.1", int port = 15020) {
    env->SetSetting("TKM_USB_ENDPOINT", host + ":" + std::to_string(port));
    env->Listen(host, port, [this] { return std::unique_ptr<StreamPeer>(new Peer(this)); });
  }

 private:
  struct FaultRule {
    int address;
    int nth;
    int seen;
    Fault fault;
  };

  class Peer : public StreamPeer {
   public:
    explicit Peer(ScriptedZ5* device) : device_(device) {}
    bool OnReceive(const uint8_t* data, size_t n, std::string* reply) override {
      pending_.append(reinterpret_cast<const char*>(data), n);
      while (pending_.size() >= 6) {
        const size_t length = GetBe16(reinterpret_cast<const uint8_t*>(pending_.data()) + 4);
        if (pending_.size() < 6 + length) break;
        std::string frame = pending_.substr(0, 6 + length);
        pending_.erase(0, 6 + length);
        if (!device_->Serve(frame, reply)) return false;
      }
      return true;
    }

   private:
    ScriptedZ5* device_;
    std::string pending_;
  };

  static std::string Exception(const std::string& f, int code) {
    std::string out(f.substr(0, 4));  // transaction and protocol identifiers echoed
    out += std::string("\x00\x03", 2);
    out += f[6];
    out += static_cast<char>(0x80 | 76);
    out += static_cast<char>(code);
    return out;
  }

  // Answers one request frame; false drops the connection.
  bool Serve(const std::string& f, std::string* reply) {
    const auto* b = reinterpret_cast<const uint8_t*>(f.data());
    Request request;
    request.bytes.assign(b, b + f.size());
    size_t pos = 8;
    while (pos + 4 <= f.size()) {
      Item item;
      item.write = b[pos] == 1;
      item.address = GetBe16(b + pos + 1);
      item.count = b[pos + 3];
      pos += 4;
      if (item.write) {
        const size_t n = static_cast<size_t>(item.count) * 2;
        item.data.assign(b + pos, b + std::min(f.size(), pos + n));
        pos += n;
      }
      request.entries.push_back(item);
    }
    requests.push_back(request);
    const int index = static_cast<int>(requests.size()) - 1;
    const std::vector<Item>& frame = requests.back().entries;

    if (f.size() < 8 || b[7] != 76) {
      *reply += Exception(f, 1);
      return true;
    }
    Fault fault;
    for (FaultRule& rule : faults_) {
      bool touches = false;
      for (const Item& i : frame)
        touches |= rule.address >= i.address && rule.address < i.address + i.count;
      if (!touches) continue;
      ++rule.seen;
      if (rule.nth == 0 || rule.nth == rule.seen) fault = rule.fault;
    }
    if (fault.drop) return false;
    if (index == fail_request) fault.exception = kExceptionDeviceFailure;

    std::string data;
    int exception = fault.exception;
    if (exception == 0) {
      for (const Item& i : frame) {
        exception = i.write ? Write(i) : Read(i, &data);
        if (exception != 0) break;
      }
    }
    if (exception != 0) {
      *reply += Exception(f, exception);
      return true;
    }
    std::string out(f.substr(0, 4));
    const size_t length = 2 + data.size();
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += f[6];
    out += static_cast<char>(76);
    *reply += out + data;
    return true;
  }

  bool KeyFits(uint32_t address) const {
    const FlashRegion* region = FindFlashRegion(address);
    return region != nullptr && region->key == U32(kKeyRegister);
  }

  int Write(const Item& i) {
    for (int k = 0; k < i.count && 2 * k + 1 < static_cast<int>(i.data.size()); ++k) {
      registers[i.address + k] = GetBe16(i.data.data() + 2 * k);
    }
    if (write_hook) write_hook(i);
    if (i.address == kEraseRegister) {  // erase the page whose address was written
      const uint32_t page = i.U32();
      const uint32_t key = U32(kKeyRegister);
      erased_.push_back(page);
      erase_keys_.push_back(key);
      if (erase_hook) {
        if (int e = erase_hook(page, key)) return e;
      }
      if (fail_erase || page % FlashPageSize != 0 || !KeyFits(page)) {
        return kExceptionDeviceFailure;
      }
      std::memset(flash_.data() + page, 0xFF, FlashPageSize);
      ++erases;
    } else if (i.address == kWriteRegister) {  // address, then data
      const uint32_t address = i.U32();
      const size_t n = i.data.size() < 4 ? 0 : i.data.size() - 4;
      if (address + n > flash_.size() || !KeyFits(address) ||
          !KeyFits(address + static_cast<uint32_t>(n) - 1)) {
        return kExceptionDeviceFailure;
      }
      for (size_t k = 0; k < n; ++k) flash_[address + k] &= i.data[4 + k];
      ++writes;
    }
    return 0;
  }

  int Read(const Item& i, std::string* data) {
    if (read_hook) read_hook(i);
    if (i.address == kReadDataRegister) {  // bytes from the read pointer
      const uint32_t pointer = U32(kReadPointerRegister);
      if (!KeyFits(pointer)) return kExceptionDeviceFailure;
      for (int k = 0; k < i.count * 2; ++k) {
        const uint32_t a = pointer + static_cast<uint32_t>(k);
        *data += static_cast<char>(a < flash_.size() ? flash_[a] : 0xFF);
      }
      return 0;
    }
    for (int k = 0; k < i.count; ++k) {
      const uint16_t v = U16(i.address + k);
      *data += static_cast<char>(v >> 8);
      *data += static_cast<char>(v & 0xFF);
    }
    return 0;
  }

  std::vector<uint8_t> flash_;
  std::vector<FaultRule> faults_;
  std::vector<uint32_t> erased_;
  std::vector<uint32_t> erase_keys_;
};

// A FakeEnv with the scripted device on its USB endpoint and an open handle to it, for the
// tests of the device-access layer and the firmware procedures. The device library is reset
// around it.
class DeviceBench {
 public:
  DeviceBench() : scoped_(&env_) {
    tkm::ResetLibraryForTesting();
    device_.Attach(&env_, "127.0.0.1", 5020);
    open_result_ = TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle_);
    device_.requests.clear();
  }
  ~DeviceBench() { tkm::ResetLibraryForTesting(); }
  DeviceBench(const DeviceBench&) = delete;
  DeviceBench& operator=(const DeviceBench&) = delete;

  FakeEnv& env() { return env_; }
  ScriptedZ5& device() { return device_; }
  int handle() const { return handle_; }
  int open_result() const { return open_result_; }

 private:
  FakeEnv env_;
  ScopedEnv scoped_;
  ScriptedZ5 device_;
  int handle_ = 0;
  int open_result_ = -1;
};

// A row under test against a ScriptedZ5 that plays the USB-attached device, with the FakeEnv
// installed, the device library reset around each test, and a fresh run's state of the test's
// own as the context's Run (its server link closed before the FakeEnv goes).
class ScriptedZ5Test : public ::testing::Test {
 protected:
  ScriptedZ5Test() : scoped_env_(&env_) {
    tkm::ResetLibraryForTesting();
    device_.Attach(&env_);
    UseProfile(kFinalProfile);
    ctx_.Run = &run_;
  }
  ~ScriptedZ5Test() override {
    run_ = RunState();
    tkm::ResetLibraryForTesting();
  }

  void UseProfile(const StationProfile& profile) {
    ctx_.Profile = &profile;
    ctx_.StationMask = profile.station_mask;
  }
  // Opens the device as "Open Tarvik" leaves it for the later rows.
  void OpenDevice() {
    ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &ctx_.DeviceHandle), 0);
    ctx_.UsbHandle = ctx_.DeviceHandle;
  }

  FakeEnv env_;
  ScopedEnv scoped_env_;
  ScriptedZ5 device_;
  TestContext ctx_;
  RunState run_;
};

}  // namespace z5::testing_support
