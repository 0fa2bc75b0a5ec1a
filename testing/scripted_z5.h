// A scripted Z5 for the unit tests of the identity, settings and calibration rows and of the
// service utilities: a register map and a flash behind the feedback frame (Modbus function
// 76), reached by the device library through a FakeEnv endpoint. It records every register
// item it is sent and injects faults by register, so a test can produce the failures a
// healthy simulated bench never shows and assert the exact frames the station sent.
//
// Test-only; header-only so that it stays out of the station library. Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "device/z5_constants.h"
#include "platform/env.h"
#include "run/run_state.h"
#include "station/profiles.h"
#include "testing/fake_env.h"
#include "tkm/tkm.h"

namespace z5::testing_support {

class ScriptedZ5 {
 public:
  struct Item {
    bool write = false;
    int address = 0;
    int count = 0;
    std::vector<uint8_t> data;  // write data as sent (big-endian register bytes)

    uint32_t U32() const {
      return data.size() < 4 ? 0
                             : (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                                   (uint32_t{data[2]} << 8) | data[3];
    }
    uint16_t U16() const {
      return data.size() < 2 ? 0 : static_cast<uint16_t>(data[0] << 8 | data[1]);
    }
  };

  // What the device does with a frame: answer it, answer with an exception code, or drop
  // the connection without an answer.
  struct Fault {
    int exception = 0;  // Modbus exception code, 1..255
    bool drop = false;
  };

  ScriptedZ5() : flash_(FlashSize, 0xFF) {}

  // Registers: 16-bit cells, big-endian halves for 32-bit values.
  void SetU16(int address, uint16_t v) { regs_[address] = v; }
  void SetU32(int address, uint32_t v) {
    regs_[address] = static_cast<uint16_t>(v >> 16);
    regs_[address + 1] = static_cast<uint16_t>(v);
  }
  void SetFloat(int address, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    SetU32(address, v);
  }
  void SetBytes(int address, const uint8_t* bytes, int n) {
    for (int i = 0; i < n; i += 2) {
      const uint8_t lo = i + 1 < n ? bytes[i + 1] : 0;
      regs_[address + i / 2] = static_cast<uint16_t>(bytes[i] << 8 | lo);
    }
  }
  uint16_t U16(int address) const {
    auto it = regs_.find(address);
    return it == regs_.end() ? 0 : it->second;
  }
  uint32_t U32(int address) const { return uint32_t{U16(address)} << 16 | U16(address + 1); }

  // Flash: 4 MB erased to 0xFF; reads, writes and erases go through the window registers and
  // need the key of the region they touch.
  std::vector<uint8_t>& flash() { return flash_; }

  // A fault for the frame that reads or writes register `address` (the n-th such frame,
  // counting from 1; 0: every one).
  void FailOn(int address, Fault fault, int nth = 0) {
    faults_.push_back({address, nth, 0, fault});
  }
  // Called after each register write item has been stored (a device's reaction to it).
  std::function<void(const Item&)> write_hook;
  // Called on each page erase; returning a non-zero exception code refuses it.
  std::function<int(uint32_t page, uint32_t key)> erase_hook;

  const std::vector<Item>& items() const { return items_; }
  // The frames received, each as its items.
  const std::vector<std::vector<Item>>& frames() const { return frames_; }
  std::vector<Item> WritesTo(int address) const {
    std::vector<Item> out;
    for (const Item& i : items_)
      if (i.write && i.address == address) out.push_back(i);
    return out;
  }
  std::vector<uint32_t> erased_pages() const { return erased_; }
  std::vector<uint32_t> erase_keys() const { return erase_keys_; }

  // Serves connections on host:port of env (as the USB endpoint of the library).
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
        const size_t length =
            (static_cast<uint8_t>(pending_[4]) << 8) | static_cast<uint8_t>(pending_[5]);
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

  // Answers one request frame; false drops the connection.
  bool Serve(const std::string& f, std::string* reply) {
    const auto* b = reinterpret_cast<const uint8_t*>(f.data());
    std::vector<Item> frame;
    size_t pos = 8;
    while (pos + 4 <= f.size()) {
      Item item;
      item.write = b[pos] == 1;
      item.address = b[pos + 1] << 8 | b[pos + 2];
      item.count = b[pos + 3];
      pos += 4;
      if (item.write) {
        const size_t n = static_cast<size_t>(item.count) * 2;
        item.data.assign(b + pos, b + std::min(f.size(), pos + n));
        pos += n;
      }
      frame.push_back(item);
    }
    frames_.push_back(frame);
    for (const Item& i : frame) items_.push_back(i);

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

    std::string data;
    int exception = fault.exception;
    if (exception == 0) {
      for (const Item& i : frame) {
        exception = i.write ? Write(i) : Read(i, &data);
        if (exception != 0) break;
      }
    }
    std::string out(f.substr(0, 4));  // transaction and protocol identifiers echoed
    if (exception != 0) {
      out += std::string("\x00\x03", 2);
      out += f[6];
      out += static_cast<char>(0x80 | 76);
      out += static_cast<char>(exception);
    } else {
      const size_t length = 2 + data.size();
      out += static_cast<char>(length >> 8);
      out += static_cast<char>(length & 0xFF);
      out += f[6];
      out += static_cast<char>(76);
      out += data;
    }
    *reply += out;
    return true;
  }

  int Write(const Item& i) {
    for (int k = 0; k < i.count && 2 * k + 1 < static_cast<int>(i.data.size()); ++k) {
      regs_[i.address + k] = static_cast<uint16_t>(i.data[2 * k] << 8 | i.data[2 * k + 1]);
    }
    if (write_hook) write_hook(i);
    if (i.address == 61820) {  // erase the page whose address was written
      const uint32_t page = i.U32();
      const uint32_t key = U32(61800);
      erased_.push_back(page);
      erase_keys_.push_back(key);
      if (erase_hook) {
        if (int e = erase_hook(page, key)) return e;
      }
      const FlashRegion* region = FindFlashRegion(page);
      if (region == nullptr || region->key != key || page % FlashPageSize != 0) return 3;
      std::memset(flash_.data() + page, 0xFF, FlashPageSize);
    } else if (i.address == 61830) {  // address, then data
      const uint32_t address = i.U32();
      const FlashRegion* region = FindFlashRegion(address);
      if (region == nullptr || region->key != U32(61800)) return 3;
      for (size_t k = 4; k < i.data.size() && address + k - 4 < flash_.size(); ++k) {
        flash_[address + k - 4] &= i.data[k];
      }
    }
    return 0;
  }

  int Read(const Item& i, std::string* data) {
    if (i.address == 61812) {  // 32 bytes from the read pointer
      const uint32_t pointer = U32(61810);
      const FlashRegion* region = FindFlashRegion(pointer);
      if (region == nullptr || region->key != U32(61800)) return 3;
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

  std::map<int, uint16_t> regs_;
  std::vector<uint8_t> flash_;
  std::vector<FaultRule> faults_;
  std::vector<Item> items_;
  std::vector<std::vector<Item>> frames_;
  std::vector<uint32_t> erased_;
  std::vector<uint32_t> erase_keys_;
};

// A row under test against a ScriptedZ5 that plays the USB-attached device, with the FakeEnv
// installed, and the device library and the run's state reset around each test.
class ScriptedZ5Test : public ::testing::Test {
 protected:
  ScriptedZ5Test() : scoped_env_(&env_) {
    tkm::ResetLibraryForTesting();
    ResetRunState();
    device_.Attach(&env_);
    UseProfile(kFinalProfile);
  }
  ~ScriptedZ5Test() override {
    ResetRunState();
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
};

}  // namespace z5::testing_support
